// The edit-profile form over a stand-in for the app's services: the fields'
// first values and checks, Save with and without pending file content, a
// new URL downloaded after the view has closed, and the editor's text.
#include "app/views/profiles/profile_edit_form.h"

#include <QJSEngine>
#include <QTemporaryDir>

#include "app/views/profiles/fake_profiles_backend.h"

namespace norvane::profiles {
namespace {

using namespace std::chrono_literals;

// Drives a real form against a fake backend that records what reaches it. The fixture offers a
// subscription with id 1, a local profile with id 2 and one temporary file. A test picks an id,
// sets the fake's replies, acts, lets the event loop run and then reads the records.
class ProfileEditFormTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir_.isValid());
    backend_->file = dir_.filePath(QStringLiteral("profile.yaml"));
    QFile file(backend_->file);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    // 12 bytes with the newline, the size that the file description is expected to show.
    file.write("proxies: []\n");
    // Closed before a form reads the file, so that buffered bytes have been written out.
    file.close();
    Profile subscription = Profile::normal(std::string("sub"), "https://host/sub.yaml");
    subscription.id = "1";
    subscription.autoUpdate = true;
    // The 30 odd seconds show that the form cuts to whole minutes and that a save stores the shown
    // value.
    subscription.autoUpdateDuration = std::chrono::duration_cast<std::chrono::microseconds>(90min + 30s);
    Profile local = Profile::normal(std::string("local"));
    local.id = "2";
    backend_->list = {subscription, local};
    // The form finds its backend through this singleton, so it has to be set before setProfileId
    // is called.
    ProfileActions::instance()->setBackend(backend_);
  }
  // The singleton outlives the fixture, so this test's backend must not stay in it.
  void TearDown() override { ProfileActions::instance()->setBackend(nullptr); }

  // Save with the texts; answers whether the view closes (none: not yet told).
  std::optional<bool> save(const QString& label, const QString& url, bool autoUpdate, const QString& interval) {
    // Receives the callback's argument. Until onDone is called, closes is undefined, which isBool
    // below tells apart from false.
    QJSValue holder = engine_.newObject();
    // form_ serves as the owner too, so the callback is not dropped for a dead owner. The script
    // is a factory that ties holder to the function it returns.
    form_.save(
        label, url, autoUpdate, interval, &form_,
        engine_.evaluate(QStringLiteral("(function (h) { return function (c) { h.closes = c; }; })")).call({holder}));
    // Lets waiting coroutines finish, yet stays well short of the 300 ms that a download waits, so
    // a test can still look at the state before it.
    QTest::qWait(20);
    const QJSValue value = holder.property(QStringLiteral("closes"));
    return value.isBool() ? std::optional<bool>(value.toBool()) : std::nullopt;
  }

  QTemporaryDir dir_;
  std::shared_ptr<FakeProfilesBackend> backend_ = std::make_shared<FakeProfilesBackend>();
  QJSEngine engine_;
  ProfileEditForm form_;
};

TEST_F(ProfileEditFormTest, FirstValuesAndSaveWithTheSameUrlStoresAndAppliesAtOnce) {
  form_.setProfileId(QStringLiteral("1"));
  EXPECT_EQ(form_.label(), QStringLiteral("sub"));
  EXPECT_TRUE(form_.isSubscription());
  EXPECT_EQ(form_.interval(), QStringLiteral("90")) << "whole minutes, the seconds dropped";
  EXPECT_TRUE(form_.hasFile());
  EXPECT_TRUE(form_.fileDesc().startsWith(QStringLiteral("12B  ·  "))) << form_.fileDesc().toStdString();

  // Passing the form's own URL back selects the path without a download.
  EXPECT_EQ(save(QStringLiteral("renamed"), form_.url(), false, form_.interval()), true);
  ASSERT_EQ(backend_->applied.size(), 1u);
  const Profile& stored = backend_->applied.front();
  EXPECT_EQ(stored.label, std::optional<std::string>("renamed"));
  EXPECT_FALSE(stored.autoUpdate);
  EXPECT_EQ(stored.autoUpdateDuration, std::chrono::microseconds(90min)) << "exactly 90 minutes";
  EXPECT_TRUE(backend_->updated.isEmpty()) << "no download for the same URL";
}

TEST_F(ProfileEditFormTest, ANewUrlClosesAtOnceAndDownloadsAfterwards) {
  form_.setProfileId(QStringLiteral("1"));
  EXPECT_EQ(save(QStringLiteral("sub"), QStringLiteral("https://host/new.yaml"), true, QStringLiteral("60")), true);
  EXPECT_TRUE(backend_->applied.empty()) << "nothing stored before the download";
  EXPECT_TRUE(backend_->updated.isEmpty()) << "the download waits 300 ms";
  // Polled for up to two seconds instead of a fixed wait. The new URL in the list shows that the
  // edited profile arrived with the download.
  ASSERT_TRUE(QTest::qWaitFor([&] { return backend_->list.front().url == "https://host/new.yaml"; }, 2000));
  EXPECT_EQ(backend_->list.front().autoUpdateDuration, std::chrono::microseconds(60min));
}

TEST_F(ProfileEditFormTest, UploadedContentIsCheckedWrittenAndTurnsAutoUpdateOffWhenConfirmed) {
  form_.setProfileId(QStringLiteral("1"));
  // 13 bytes, one more than the stored file, so the description reveals which content it measured.
  backend_->picked = std::optional<PickedFile>(PickedFile{QStringLiteral("a.yaml"), QByteArray("proxies: [x]\n")});
  form_.upload();
  QTest::qWait(10);
  EXPECT_TRUE(form_.hasPendingFile());
  EXPECT_TRUE(form_.fileDesc().startsWith(QStringLiteral("13B  ·  "))) << "the new size";
  // The first call comes after the upload and still reads the file, because pending bytes from a
  // pick are not editor text.
  EXPECT_EQ(form_.editorContent(), QStringLiteral("proxies: []\n")) << "the editor opens on the stored file";

  // The reply to the question about auto update; true means switch it off.
  backend_->answer = true;
  // Auto update goes in as true, so the false found in applied can only come from the dialog's
  // answer.
  EXPECT_EQ(save(QStringLiteral("sub"), form_.url(), true, QStringLiteral("90")), true);
  EXPECT_EQ(backend_->messages,
            QStringList{QStringLiteral("The profile has been modified. Do you want to disable auto update?")});
  ASSERT_EQ(backend_->writtenFiles.size(), 1u);
  EXPECT_EQ(backend_->writtenFiles.front(), QByteArray("proxies: [x]\n"));
  ASSERT_EQ(backend_->applied.size(), 1u);
  EXPECT_FALSE(backend_->applied.front().autoUpdate);
}

TEST_F(ProfileEditFormTest, RefusedContentIsANoticeAndTheViewStays) {
  form_.setProfileId(QStringLiteral("2"));
  EXPECT_FALSE(form_.isSubscription());
  form_.acceptEditorText(QStringLiteral("broken"));
  EXPECT_EQ(form_.editorContent(), QStringLiteral("broken")) << "the editor reopens on the accepted text";
  // Accepting made no check of its own; the text is refused only when Save has it written.
  backend_->refusal = QStringLiteral("yaml: line 1: bad");
  EXPECT_EQ(save(QStringLiteral("local"), QString(), false, QStringLiteral("0")), false);
  EXPECT_TRUE(backend_->applied.empty());
  EXPECT_EQ(backend_->notices, QStringList{QStringLiteral("yaml: line 1: bad")});
  EXPECT_TRUE(backend_->messages.isEmpty()) << "a file profile is not asked about auto update";
}

TEST_F(ProfileEditFormTest, EditorTextPassesOnlyWhenTheCoreAccepts) {
  form_.setProfileId(QStringLiteral("2"));
  QJSValue counter = engine_.newObject();
  QJSValue onPassed =
      engine_.evaluate(QStringLiteral("(function (h) { return function () { h.n = (h.n || 0) + 1; }; })"))
          .call({counter});
  backend_->refusal = QStringLiteral("bad");
  form_.checkEditorText(QStringLiteral("a: ["), &form_, onPassed);
  QTest::qWait(10);
  EXPECT_EQ(backend_->messages, QStringList{QStringLiteral("bad")}) << "the refusal in a message dialog";
  // checkEditorText takes an empty refusal as acceptance.
  backend_->refusal.clear();
  form_.checkEditorText(QStringLiteral("a: 1"), &form_, onPassed);
  QTest::qWait(10);
  // Two checks, one call: the refused text did not reach onPassed. A count would also reveal a
  // callback made twice.
  EXPECT_EQ(counter.property(QStringLiteral("n")).toInt(), 1);
  EXPECT_EQ(backend_->checkedTexts, (QStringList{QStringLiteral("a: ["), QStringLiteral("a: 1")}));
}

// One row of the table below: the check to run, its input and the exact message, which is empty
// when the text passes.
struct CheckCase {
  const char* field;
  const char* text;
  const char* error;
};

TEST_F(ProfileEditFormTest, FieldChecks) {
  // A single space passes as a name because only empty text is refused, and "1.5" fails as an
  // interval because it is not whole.
  const std::vector<CheckCase> cases{
      {"name", "", "Please input the profile name"},
      {"name", " ", ""},
      {"url", "", "Please input the profile URL"},
      {"url", "HTTP://host/a", "Please input a valid profile URL"},
      {"url", "ftp://host/a", ""},
      {"interval", "", "Please enter the auto update interval time"},
      {"interval", "ten", "Please input a valid interval time format"},
      {"interval", "1.5", "Please input a valid interval time format"},
      {"interval", "0", ""},
      {"interval", "-5", ""},
  };
  for (const CheckCase& c : cases) {
    const QString text = QString::fromUtf8(c.text);
    const QString field = QString::fromUtf8(c.field);
    // A field other than "name" or "url" falls through to the interval check, so a misspelled one
    // would run the wrong check.
    const QString error = field == QLatin1String("name")  ? form_.nameError(text)
                          : field == QLatin1String("url") ? form_.urlError(text)
                                                          : form_.intervalError(text);
    // EXPECT lets the remaining rows run after a failure, and the message tells which row it was.
    EXPECT_EQ(error, QString::fromUtf8(c.error)) << c.field << " \"" << c.text << "\"";
  }
}

}  // namespace
}  // namespace norvane::profiles
