// Editing a profile in the real Norvane over the real NorvaneCore: the
// profile card's Edit entry, the name changed, the 5 MB profile file opened
// in the editor page, a rule found with the find panel and changed, the text
// checked by the core and saved; the stored profile has the new name, its
// file holds exactly the edited text, and the core reads the new rule from it.
#include <qcoro/qcorotask.h>

#include <QElapsedTimer>
#include <QQmlEngine>

#include "app/controller/app_controller.h"
#include "app/core/core_controller.h"
#include "app/models/preferences.h"
#include "tests/app_e2e/app_fixture.h"

namespace norvane {
namespace {

using testing::AppFixture;
using testing::freePort;
using testing::waitUntil;

class ProfileEditE2eTest : public AppFixture {
 protected:
  // A profile of about 5 MB: 2,000 proxies in a select group, and a long
  // commented-out list (the core's start-up stays short).
  static QByteArray bigProfile() {
    QByteArray text = "dns:\n  enable: true\n  nameserver: [127.0.0.1]\n";
    for (int i = 0; text.size() < 4 * 1024 * 1024; ++i)
      text += "# retired: {name: old-" + QByteArray::number(i) +
              ", type: ss, server: 127.0.0.1, port: " + QByteArray::number(20000 + i % 5000) +
              ", cipher: chacha20-ietf-poly1305, password: old}\n";
    text += "proxies:\n";
    QByteArray names;
    for (int i = 0; i < 2000 || text.size() < 5 * 1024 * 1024; ++i) {
      text += QStringLiteral(
                  "  - {name: node-%1, type: ss, server: 127.0.0.1, port: %2, "
                  "cipher: chacha20-ietf-poly1305, password: \"pass-%1\"} # spare node %1\n")
                  .arg(i)
                  .arg(10000 + i % 5000)
                  .toUtf8();
      if (i < 3) names += QByteArray(i ? ", " : "") + "node-" + QByteArray::number(i);
    }
    return text + "proxy-groups:\n  - {name: Sel, type: select, proxies: [" + names + "]}\nrules:\n  - MATCH,Sel\n";
  }

  void clickEntry(const QString& label) {
    QQuickItem* entry = waitForText(QStringLiteral("entryLabel"), label, 5000);
    ASSERT_TRUE(entry) << shownNames().toStdString();
    clickSettled(entry);
  }
  void typeText(const QString& text) {
    for (const QChar c : text) QTest::keyClick(window(), c.toLatin1());
  }
};

TEST_F(ProfileEditE2eTest, NameAndFileEditedThroughTheEditorReachTheStoreAndTheCore) {
  const quint16 mixed = freePort();
  const QByteArray original = bigProfile();
  ASSERT_TRUE(testing::writeFile(dataDir() + QStringLiteral("/profiles/p.yaml"), original));
  writeSettings([&](Config& config) {
    makeProfilePCurrent(config, mixed);
    config.themeProps.themeMode = ThemeMode::light;
  });
  startApp();

  showPage(QStringLiteral("railEntry_profiles"), PageLabel::profiles);
  clickNamed(QStringLiteral("profileMenuButton"));
  clickEntry(QStringLiteral("Edit"));
  ASSERT_TRUE(waitForItem(QStringLiteral("editProfileView"))) << shownNames().toStdString();
  EXPECT_FALSE(waitForItem(QStringLiteral("editUrl"), 300)) << "a file profile has no URL row";
  ASSERT_TRUE(waitForItem(QStringLiteral("editFileDesc")));
  EXPECT_TRUE(textOf(QStringLiteral("editFileDesc")).startsWith(QStringLiteral("5MB")))
      << textOf(QStringLiteral("editFileDesc")).toStdString();

  // The name: selected and typed over.
  QQuickItem* name = items(QStringLiteral("editName")).first()->findChild<QQuickItem*>(QStringLiteral("input"));
  click(name);
  QTest::keyClick(window(), Qt::Key_A, Qt::ControlModifier);
  typeText(QStringLiteral("renamed"));
  shoot(QStringLiteral("edit-profile-light"));

  // The file in the editor page.
  QElapsedTimer opening;
  opening.start();
  clickNamed(QStringLiteral("editFileChip"));
  ASSERT_TRUE(waitUntil([&] { return items(QStringLiteral("editorLine")).size() > 10; }, 5000))
      << shownNames().toStdString();
  std::printf("the 5 MB profile shown in the editor after %lld ms\n", static_cast<long long>(opening.elapsed()));
  EXPECT_FALSE(items(QStringLiteral("editorSaveButton")).first()->isEnabled()) << "nothing changed yet";

  // Found with the find panel: the rule at the end of the file.
  clickNamed(QStringLiteral("editorMenuButton"));
  clickEntry(QStringLiteral("Search"));
  ASSERT_TRUE(waitForItem(QStringLiteral("findInput")));
  QTest::qWait(400);  // the menu's exit
  typeText(QStringLiteral("MATCH,Sel"));
  ASSERT_TRUE(waitForText(QStringLiteral("matchCounter"), QStringLiteral("1/1"), 5000))
      << textOf(QStringLiteral("matchCounter")).toStdString();
  shoot(QStringLiteral("editor-find-light"));
  setDark(true);
  shoot(QStringLiteral("editor-find-dark"));
  const QSize wide = window()->size();
  // The narrowest window that keeps the rail (and the pages opened over it).
  window()->resize(640, wide.height());
  QTest::qWait(300);
  shoot(QStringLiteral("editor-find-narrow-dark"));
  setDark(false);
  shoot(QStringLiteral("editor-find-narrow-light"));
  window()->resize(wide);
  QTest::qWait(300);

  // The found line edited as a user does: shown again (the resizes moved
  // the view), clicked, its end, "Sel" replaced.
  clickNamed(QStringLiteral("nextMatchButton"));
  QTest::qWait(200);
  QQuickItem* found = nullptr;
  // (Rows the list keeps for reuse stay "visible", culled: the one in the
  // window is the one on screen.)
  const QRectF windowArea(QPointF(0, 0), window()->size());
  for (QQuickItem* line : items(QStringLiteral("editorLine")))
    if (line->property("text").toString() == QStringLiteral("  - MATCH,Sel") &&
        windowArea.contains(line->mapToScene(QPointF(20, line->height() / 2))))
      found = line;
  ASSERT_TRUE(found) << "the match is in view";
  // Near the start of the line: the row is as wide as the longest line.
  QTest::mouseClick(window(), Qt::LeftButton, {}, found->mapToScene(QPointF(20, found->height() / 4)).toPoint());
  QTest::keyClick(window(), Qt::Key_End);
  for (int i = 0; i < 3; ++i) QTest::keyClick(window(), Qt::Key_Backspace);
  typeText(QStringLiteral("DIRECT"));
  EXPECT_TRUE(waitForText(QStringLiteral("matchCounter"), QStringLiteral("none"), 3000)) << "the match is gone";
  ASSERT_TRUE(items(QStringLiteral("editorSaveButton")).first()->isEnabled());
  // Closing the editor of a long file makes no rows of it on the way out
  // (each would fail to find the torn-down editor and log an error).
  QStringList editorErrors;
  QObject::connect(qmlEngine(items(QStringLiteral("editorPage")).first()), &QQmlEngine::warnings, window(),
                   [&](const QList<QQmlError>& warnings) {
                     for (const QQmlError& error : warnings)
                       if (editorErrors.size() < 5) editorErrors << error.toString();
                   });
  QElapsedTimer closing;
  closing.start();
  clickNamed(QStringLiteral("editorSaveButton"));
  // The core checks the text; the editor closes with it.
  ASSERT_TRUE(waitUntil([&] { return items(QStringLiteral("editorPage")).isEmpty(); }, 10000))
      << "told: " << allTold().toStdString();
  std::printf("the editor closed after %lld ms\n", static_cast<long long>(closing.elapsed()));
  EXPECT_TRUE(editorErrors.isEmpty()) << editorErrors.join(QLatin1Char('\n')).toStdString();
  EXPECT_TRUE(allTold().isEmpty()) << allTold().toStdString();

  clickNamed(QStringLiteral("editSaveButton"));
  ASSERT_TRUE(waitUntil([&] { return items(QStringLiteral("editProfileView")).isEmpty(); }, 10000))
      << "told: " << allTold().toStdString();

  QByteArray edited = original;
  edited.replace("  - MATCH,Sel\n", "  - MATCH,DIRECT\n");
  const QString file = dataDir() + QStringLiteral("/profiles/p.yaml");
  ASSERT_TRUE(waitUntil([&] { return testing::readFile(file) == edited; }, 10000)) << "written without loss";
  ASSERT_TRUE(waitUntil(
      [&] {
        const auto stored = Preferences(settingsPath()).getConfig();
        return stored && *stored && !(*stored)->profiles.empty() &&
               (*stored)->profiles.front().label == std::optional<std::string>("renamed");
      },
      10000))
      << "the new name stored";

  // The core reads the edited rule from the profile's file.
  auto config = QCoro::waitFor(AppController::instance()->env().core->getConfig("p"));
  ASSERT_TRUE(config.has_value()) << config.error();
  // The engine names the rules "rule" in its JSON form.
  const Json rules = config->json.value("rule", Json::array());
  EXPECT_EQ(rules, Json::array({"MATCH,DIRECT"})) << config->json.dump().substr(0, 200);
}

}  // namespace
}  // namespace norvane
