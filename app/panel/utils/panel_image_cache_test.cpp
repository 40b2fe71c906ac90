/*
 * Runs the image cache against a local test server and a temporary directory, counting the
 * server's requests to tell a disk answer from a second download. The refused links at the end
 * check that failures give no file.
 */
#include "app/panel/utils/panel_image_cache.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QTemporaryDir>

#include "app/panel/panel_server_fixture.h"

namespace norvane::panel {
namespace {

TEST(PanelImageCache, FilesAreNamedBySha256OfTheTrimmedLink) {
  EXPECT_EQ(PanelImageCache::fileNameFor(QStringLiteral(" abc ")),
            QStringLiteral("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"));
  // Letter case stays significant, since paths on a server may differ by case alone.
  EXPECT_NE(PanelImageCache::fileNameFor(QStringLiteral("http://h/a.png")),
            PanelImageCache::fileNameFor(QStringLiteral("http://h/A.png")));
}

TEST(PanelImageCache, FetchedOnceThenServedFromDisk) {
  TestPanelServer server;
  ASSERT_TRUE(server.start());
  server.control({{"routes",
                   {{"/logo.png", {{"body", "picture-bytes"}, {"content_type", "image/png"}}},
                    {"/gone.png", {{"status", 404}, {"body", "no"}}}}}});
  QTemporaryDir dir;
  QNetworkAccessManager client;
  // Without this a proxy set for the application could take the requests meant for the local
  // server.
  client.setProxy(QNetworkProxy(QNetworkProxy::NoProxy));
  // The images directory does not exist yet, so the first fetch also has to create it.
  PanelImageCache cache(&client, dir.path() + QStringLiteral("/images"));

  const QString url = server.url(QStringLiteral("/logo.png"));
  EXPECT_FALSE(cache.cachedFile(url));
  const auto first = QCoro::waitFor(cache.getFile(url));
  ASSERT_TRUE(first);
  EXPECT_EQ(QFileInfo(*first).fileName(), PanelImageCache::fileNameFor(url));
  QFile file(*first);
  ASSERT_TRUE(file.open(QIODevice::ReadOnly));
  EXPECT_EQ(file.readAll(), QByteArray("picture-bytes"));
  // The added blanks are trimmed before hashing, so both spellings share one file.
  EXPECT_EQ(QCoro::waitFor(cache.getFile(QStringLiteral("  ") + url)), first);
  EXPECT_EQ(server.requestsTo("/logo.png").size(), 1u) << "the second ask is answered from disk";

  // A refused link and a link that is no web address leave nothing behind.
  EXPECT_FALSE(QCoro::waitFor(cache.getFile(server.url(QStringLiteral("/gone.png")))));
  EXPECT_FALSE(cache.cachedFile(server.url(QStringLiteral("/gone.png"))));
  // Neither link passes the scheme and host checks, so no request is made.
  EXPECT_FALSE(QCoro::waitFor(cache.getFile(QStringLiteral("file:///etc/passwd"))));
  EXPECT_FALSE(QCoro::waitFor(cache.getFile(QString())));
}

}  // namespace
}  // namespace norvane::panel
