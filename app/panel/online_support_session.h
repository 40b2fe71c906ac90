// The support chat's process-wide web-view session and the control through
// which a sign-out resets it: a reset asked for before any session exists is
// remembered and carried out by the first session when it is made, so the
// chat's browsing data is cleared before its first load.
#pragma once

#include <qcoro/qcorotask.h>

#include <QMetaObject>
#include <QObject>
#include <QString>
#include <functional>
#include <memory>
#include <optional>

#include "app/common/task_scope.h"
#include "app/core/completer.h"
#include "app/panel/support_web_view.h"

namespace norvane::panel {

class OnlineSupportSessionControl {
 public:
  using Reset = std::function<QCoro::Task<>()>;
  static OnlineSupportSessionControl& instance();

  // A sign-out: the record's reset when a record registered one (one
  // running reset shared by every caller; a failure is only logged), else
  // the pending flag for the next record.
  QCoro::Task<> reset();
  void registerReset(Reset reset) { reset_ = std::move(reset); }
  // Reads and clears the pending flag.
  bool takePendingReset();
  bool pendingReset() const { return pending_; }

 private:
  QCoro::Task<> runReset(Completer<bool> done);

  Reset reset_;
  bool pending_ = false;
  std::optional<Completer<bool>> running_;
  TaskScope scope_;
};

// The chat's web-view session: one per process, outliving the support page,
// so that the chat stays loaded between openings of its sheet. Every change
// of the view runs one after another (a queue), and callbacks of a view the
// session has given up are ignored. Reset at every sign-out.
class OnlineSupportSession : public QObject {
  Q_OBJECT
 public:
  explicit OnlineSupportSession(SupportWebViewFactory factory,
                                OnlineSupportSessionControl& control = OnlineSupportSessionControl::instance(),
                                QObject* parent = nullptr);
  ~OnlineSupportSession() override;

  // The process-wide session, made on first use with the installed factory.
  static OnlineSupportSession& instance();
  // The app's web engine, installed at start (none: no embedded view).
  static void installViewFactory(SupportWebViewFactory factory);
  // Where a link the user tapped in the chat opens (the system's handler of
  // panel links); answers whether it opened.
  void setExternalOpener(std::function<bool(const QUrl&)> opener) { opener_ = std::move(opener); }

  // The view shows `url` already (an earlier opening loaded it).
  bool isPlatformReadyFor(const QUrl& url) const;
  // Makes the view show `url`, in `engine` when a view must be made.
  QCoro::Task<SupportResult> ensurePlatformLoaded(QUrl url, QQmlEngine* engine);
  QCoro::Task<> reloadPlatform();
  // Answers whether it went back.
  QCoro::Task<bool> goBackIfPossible();
  // The sign-out reset; one at a time, after any change already queued.
  QCoro::Task<> scheduleReset();

  SupportWebView* view() const { return view_.get(); }
  bool loading() const { return loading_; }
  int progress() const { return progress_; }
  const std::optional<QString>& errorMessage() const { return errorMessage_; }
  bool canGoBack() const { return canGoBack_; }
  bool clearPending() const { return clearPending_; }
  int resets() const { return resets_; }

 signals:
  void changed();

 private:
  // Runs `change` once every change queued before it has ended, whatever
  // their outcome.
  QCoro::Task<> inChain(std::function<QCoro::Task<>()> change);
  QCoro::Task<> resetNow();
  // Loading, progress and message together; notifies on a real change.
  void setState(bool loading, std::optional<int> progress, std::optional<QString> error, bool clearError = false);
  void forgetView();
  // Lets the view go at once, its data unchanged (the application ends).
  void dropView();
  // Clears a view's data, detaches it and blanks it; true when the clearing
  // succeeded.
  static bool retire(SupportWebView& view);
  static bool clearBrowsingData(SupportWebView& view);
  SupportWebView::Handler handlerFor(SupportWebView* view);
  void refreshCanGoBack();

  OnlineSupportSessionControl& control_;
  SupportWebViewFactory factory_;
  std::function<bool(const QUrl&)> opener_;
  std::unique_ptr<SupportWebView> view_;
  bool configured_ = false;
  std::optional<QUrl> loadedUrl_;
  bool loading_ = false;
  int progress_ = 0;
  std::optional<QString> errorMessage_;
  bool canGoBack_ = false;
  bool clearPending_ = false;
  Completer<bool> tail_;
  int resets_ = 0;
  TaskScope scope_;
};

}  // namespace norvane::panel
