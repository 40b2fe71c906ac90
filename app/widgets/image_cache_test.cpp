/*
 * Runs the image widget against a local HTTP server and checks what is visible, how many requests
 * were made and what the cache stored. Each test sets the server's body, shows a widget for an
 * address on it, and waits for the outcome. The cache is one object for the whole process, so the
 * fixture points it to a fresh temporary folder before each test.
 */
#include "app/widgets/image_cache.h"

#include <QBuffer>
#include <QImage>
#include <QQuickItem>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>

#include "app/widgets/qml_test_fixture.h"

namespace norvane::widgets {
namespace {

// A loopback HTTP server answering every request with `body` (or 404 while
// `body` is empty) and counting the requests.
class PictureServer {
 public:
  PictureServer() {
    // No port is given, so the system picks a free one, which url() reads back.
    EXPECT_TRUE(server_.listen(QHostAddress::LocalHost));
    QObject::connect(&server_, &QTcpServer::newConnection, [this] {
      QTcpSocket* socket = server_.nextPendingConnection();
      QObject::connect(socket, &QTcpSocket::readyRead, socket, [this, socket] {
        // A GET has no body, so the blank line ends the request.
        if (!socket->readAll().contains("\r\n\r\n")) return;
        ++requests;
        const QByteArray status = body.isEmpty() ? "404 Not Found" : "200 OK";
        socket->write("HTTP/1.1 " + status + "\r\nContent-Length: " + QByteArray::number(body.size()) +
                      "\r\nConnection: close\r\n\r\n" + body);
        // Closes after the pending bytes are sent, so the whole body still goes out.
        socket->disconnectFromHost();
      });
    });
  }
  QString url(const char* path) const {
    return QStringLiteral("http://127.0.0.1:%1/%2").arg(server_.serverPort()).arg(QLatin1String(path));
  }
  QByteArray body;
  int requests = 0;

 private:
  QTcpServer server_;
};

QByteArray png(QColor colour) {
  QImage image(8, 8, QImage::Format_ARGB32);
  image.fill(colour);
  QByteArray bytes;
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::WriteOnly);
  // The format is named because a buffer has no file name to take it from.
  image.save(&buffer, "PNG");
  return bytes;
}

class ImageCacheTest : public QmlTest {
 protected:
  void SetUp() override {
    QmlTest::SetUp();
    ImageFileCache::instance().setDirectory(dir_.path());
  }
  QQuickItem* show(const QString& url) {
    return load(("ImageCacheWidget { url: \"" + url +
                 "\"; placeholder: Component { Rectangle { objectName: \"placeholderBox\" } } }")
                    .toUtf8());
  }
  bool showsPicture() const { return find("cachedPicture")->isVisible(); }
  // The placeholder may not exist at all, hence the null check before asking for its visibility.
  bool showsPlaceholder() const { return find("placeholderBox") && find("placeholderBox")->isVisible(); }

  QTemporaryDir dir_;
  PictureServer server_;
};

TEST_F(ImageCacheTest, NoFileAndNoDownloadKeepsThePlaceholder) {
  show(server_.url("missing.png"));
  ASSERT_TRUE(waitFor([&] { return server_.requests == 1; }));
  // The request is counted before its answer is sent; the pause lets the 404 reach the loader
  // before the checks.
  QTest::qWait(100);
  EXPECT_TRUE(showsPlaceholder());
  EXPECT_FALSE(showsPicture());
}

TEST_F(ImageCacheTest, AValidCachedFileIsShownWithoutADownload) {
  server_.body = png(Qt::red);
  show(server_.url("icon.png"));
  ASSERT_TRUE(waitFor([&] { return showsPicture(); }));
  EXPECT_EQ(server_.requests, 1);
  show(server_.url("icon.png"));
  ASSERT_TRUE(waitFor([&] { return showsPicture(); }));
  // Gives an unwanted second download time to arrive and be counted.
  QTest::qWait(100);
  EXPECT_EQ(server_.requests, 1);
}

TEST_F(ImageCacheTest, AStaleFileShowsAtOnceAndIsReplacedByTheFreshOne) {
  server_.body = png(Qt::red);
  show(server_.url("icon.png"));
  ASSERT_TRUE(waitFor([&] { return showsPicture(); }));
  // Make the stored file stale and serve a new picture.
  const auto cached = ImageFileCache::instance().lookup(server_.url("icon.png"));
  ASSERT_TRUE(cached);
  QFile meta(cached->path + ".valid");
  ASSERT_TRUE(meta.open(QIODevice::WriteOnly));
  // One second after the start of 1970, so the file is long out of date.
  meta.write("1");
  meta.close();
  server_.body = png(Qt::blue);
  show(server_.url("icon.png"));
  // The short limit tells the stored picture from a downloaded one.
  EXPECT_TRUE(showsPicture() || waitFor([&] { return showsPicture(); }, 50));
  ASSERT_TRUE(waitFor([&] { return server_.requests == 2; }));
  // The count rises before the new picture is stored and drawn, so the pixel is polled until it
  // turns blue.
  EXPECT_TRUE(waitFor([&] {
    const QImage frame = view_->grabWindow();
    return frame.pixelColor(200, 300) == QColor(Qt::blue);
  }));
}

TEST_F(ImageCacheTest, APictureOverItsSizeLimitIsNotStored) {
  // The padding alone is as large as the limit, so the PNG bytes in front push the body over it.
  server_.body = png(Qt::red) + QByteArray(ImageFileCache::kDownloadLimit.bytes, '\0');
  show(server_.url("huge.png"));
  ASSERT_TRUE(waitFor([&] { return server_.requests == 1; }));
  QTest::qWait(500);
  EXPECT_TRUE(showsPlaceholder());
  EXPECT_FALSE(ImageFileCache::instance().lookup(server_.url("huge.png")).has_value());
}

TEST_F(ImageCacheTest, AnSvgAddressIsDrawnAsAPicture) {
  // The bytes are SVG text, and the address ends in .svg, an ending the cache keeps in the file
  // name.
  server_.body =
      R"(<svg xmlns="http://www.w3.org/2000/svg" width="10" height="10"><rect width="10" height="10" fill="#00ff00"/></svg>)";
  show(server_.url("flag.svg"));
  ASSERT_TRUE(waitFor([&] { return showsPicture(); }));
  EXPECT_EQ(view_->grabWindow().pixelColor(200, 300), QColor("#00ff00"));
}

}  // namespace
}  // namespace norvane::widgets
