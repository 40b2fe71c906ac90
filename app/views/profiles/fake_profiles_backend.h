// A stand-in for the app's services in the profiles page's tests: a stored
// list, updates that answer after a given time with a given error, and a
// record of every message, notice, save and operation.
#pragma once

#include <qcoro/qcorotimer.h>

#include <QStringList>
#include <chrono>
#include <functional>
#include <map>
#include <vector>

#include "app/common/app_error.h"
#include "app/providers/app_store.h"
#include "app/views/config/engine_settings.h"
#include "app/views/editor/editor_document.h"
#include "app/views/profiles/profile_actions.h"
#include "app/widgets/qml_test_fixture.h"

// The usage line under a subscription comes from the dashboard's module.
void qml_register_types_Norvane_Dashboard();

namespace norvane::profiles {

class FakeProfilesBackend : public ProfilesBackend {
 public:
  struct Update {
    std::chrono::milliseconds after{0};
    std::optional<QString> error;  // none: the update succeeds
  };

  std::vector<Profile> list;
  std::map<std::string, Update> updates;  // by profile id
  std::vector<Profile> stores;            // every setProfile, in order
  QStringList messages, notices, warnings, updated, deleted, addedUrls, previewed;
  QString previewYaml;  // what a preview shows
  int addFromFile = 0, addFromQrCode = 0;
  std::vector<bool> loading;
  QString file;                       // the profile's file
  std::optional<QString> chosenPath;  // the save dialog's answer
  std::optional<QString> saveError;
  std::vector<std::pair<QString, QByteArray>> saves;
  QString clipboard;
  std::optional<bool> answer;         // how message dialogs are answered
  std::function<void()> whileSaving;  // runs while the save dialog is open

  std::vector<Profile> profiles() override { return list; }
  void setProfile(const Profile& profile) override {
    stores.push_back(profile);
    for (auto& p : list) {
      if (p.id == profile.id) {
        p = profile;
        return;
      }
    }
    list.push_back(profile);
  }
  void setProfiles(const std::vector<Profile>& profiles) override { list = profiles; }
  QCoro::Task<Outcome<void>> updateProfile(Profile profile) override {
    auto answered = co_await answerUpdate(profile.id);
    if (!answered) co_return answered;
    profile.isUpdating = false;
    profile.lastUpdateDate = QDateTime::currentDateTime();
    setProfile(profile);
    co_return Outcome<void>{};
  }
  // As the app's sync: the flag cleared and the time set on the profile as
  // stored when the answer comes.
  QCoro::Task<Outcome<void>> syncProfile(Profile profile) override {
    auto answered = co_await answerUpdate(profile.id);
    if (!answered) co_return answered;
    if (auto now = getProfile(list, profile.id)) {
      now->isUpdating = false;
      now->lastUpdateDate = QDateTime::currentDateTime();
      setProfile(*now);
    }
    co_return answered;
  }
  // Records a download of `id` and answers as `updates` says, after its time.
  QCoro::Task<Outcome<void>> answerUpdate(std::string id) {
    updated.append(QString::fromStdString(id));
    const Update answer = updates[id];
    co_await QCoro::sleepFor(answer.after);
    if (answer.error) co_return std::unexpected(*answer.error);
    co_return Outcome<void>{};
  }
  // As the app's runner: the warning line, then a notice (silent or busy)
  // or a message; the busy indicator around the step.
  QCoro::Task<bool> safeRun(OperationStep step, SafeRunOptions options) override {
    if (options.needLoading) loading.push_back(true);
    const auto result = co_await step();
    if (options.needLoading) loading.push_back(false);
    if (result) co_return true;
    warnings.append(options.title + QStringLiteral("===> ") + result.error().describe());
    if (options.silence || options.needLoading) {
      if (!result.error().quiet()) notices.append(result.error().text());
    } else {
      messages.append(result.error().text());
    }
    co_return false;
  }
  QCoro::Task<std::optional<bool>> showMessage(QString text) override {
    messages.append(text);
    co_return answer;
  }
  void showNotifier(const QString& text) override { notices.append(text); }
  QString profilePath(const std::string&) override { return file; }
  Outcome<std::optional<QString>> saveFile(const QString& name, const QByteArray& bytes) override {
    if (whileSaving) whileSaving();
    if (saveError) return std::unexpected(*saveError);
    if (!chosenPath) return std::optional<QString>();
    saves.emplace_back(name, bytes);
    return chosenPath;
  }
  void copyText(const QString& text) override { clipboard = text; }
  void deleteProfile(const std::string& id) override {
    deleted.append(QString::fromStdString(id));
    std::erase_if(list, [&](const Profile& p) { return p.id == id; });
  }
  void addProfileFormURL(const QString& url) override { addedUrls.append(url); }
  void addProfileFormFile() override { ++addFromFile; }
  void addProfileFormQrCode() override { ++addFromQrCode; }
  QCoro::Task<QString> validateConfig(QString text) override {
    checkedTexts.append(text);
    co_return refusal;
  }
  QCoro::Task<QString> previewText(std::string id) override {
    previewed.append(QString::fromStdString(id));
    co_return previewYaml;
  }
  QCoro::Task<Outcome<Profile>> saveProfileFile(Profile profile, QByteArray bytes) override {
    if (!refusal.isEmpty()) co_return std::unexpected(refusal);
    writtenFiles.push_back(bytes);
    profile.lastUpdateDate = QDateTime::currentDateTime();
    co_return profile;
  }
  void setProfileAndAutoApply(const Profile& profile) override {
    applied.push_back(profile);
    setProfile(profile);
  }
  Outcome<std::optional<PickedFile>> pickFile() override { return picked; }

  QString refusal;  // the core's answer to every check
  QStringList checkedTexts;
  std::vector<QByteArray> writtenFiles;
  std::vector<Profile> applied;
  Outcome<std::optional<PickedFile>> picked = std::optional<PickedFile>();
};

// A headless window with the modules the profiles page uses.
class ProfilesQmlTest : public widgets::QmlTest {
 protected:
  static void SetUpTestSuite() {
    QmlTest::SetUpTestSuite();
    AppStore::registerQmlTypes();
    ProfileActions::registerQmlTypes();
    editor::EditorDocument::registerQmlTypes();
    // The override page's rules and scripts pages.
    config::EngineSettings::registerQmlTypes();
    static void (*const volatile keep)() = &qml_register_types_Norvane_Dashboard;
    (void)keep;
  }
};

}  // namespace norvane::profiles
