/*
 * Keeps one web view for the support chat alive between openings and wipes its browsing data when
 * a session reset is asked for. Loading, reloading, going back and resetting are queued one behind
 * another, so none of them sees the view half changed by another. The view's events come back
 * through a handler that updates the loading state and decides on navigations. Resets arrive
 * through a separate control object, which remembers a request made before a session exists; the
 * session registers with it on construction and then carries out what was missed.
 */
#include "app/panel/online_support_session.h"

#include <QCoreApplication>
#include <QDebug>
#include <utility>

namespace norvane::panel {

OnlineSupportSessionControl& OnlineSupportSessionControl::instance() {
  static OnlineSupportSessionControl control;
  return control;
}

// Reading also clears the flag, so a remembered reset is carried out once.
bool OnlineSupportSessionControl::takePendingReset() {
  const bool pending = pending_;
  pending_ = false;
  return pending;
}

// Callers that arrive while a reset is running wait for that same run instead of starting a second
// one. With no session registered the request is only noted, and the call returns at once.
QCoro::Task<> OnlineSupportSessionControl::reset() {
  if (!reset_) {
    pending_ = true;
    co_return;
  }
  // Held here: a reset that ends at once has forgotten itself by the time
  // the spawn returns.
  std::optional<Completer<bool>> running = running_;
  if (!running) {
    Completer<bool> done;
    // Must be set before the spawn: a reset that ends at once clears it, and setting it afterwards
    // would leave a finished run here that every later reset would take for its own.
    running_ = done;
    running = done;
    scope_.spawn([this, done] { return runReset(done); });
  }
  co_await running->wait();
}

QCoro::Task<> OnlineSupportSessionControl::runReset(Completer<bool> done) {
  try {
    co_await reset_();
  } catch (const std::exception& error) {
    // The failure is logged by its type alone and goes no further, so those waiting are released
    // as after a success.
    qWarning().noquote() << QStringLiteral("[OnlineSupport] Session reset failed: ") +
                                QString::fromUtf8(typeid(error).name());
  }
  // Forgotten before the waiters are released, so that one of them asking for another reset starts
  // a new run.
  running_.reset();
  done.complete(true);
}

namespace {

SupportWebViewFactory& installedFactory() {
  static SupportWebViewFactory factory;
  return factory;
}

void warn(const QString& text) { qWarning().noquote() << text; }

}  // namespace

OnlineSupportSession::OnlineSupportSession(SupportWebViewFactory factory, OnlineSupportSessionControl& control,
                                           QObject* parent)
    : QObject(parent), control_(control), factory_(std::move(factory)) {
  // There is no earlier change to wait for; without this the first one in the chain would wait for
  // ever.
  tail_.complete(true);
  control.registerReset([this] { return scheduleReset(); });
  // A sign-out before the chat was ever opened is carried out now.
  if (control.takePendingReset()) scope_.spawn([this] { return scheduleReset(); });
}

OnlineSupportSession::~OnlineSupportSession() {
  // The registered function and the view's handler both hold a pointer to this session, so each is
  // taken back before the members go.
  control_.registerReset({});
  scope_.cancel();
  if (view_) view_->setHandler({});
}

OnlineSupportSession& OnlineSupportSession::instance() {
  // Never destroyed: the view belongs to the QML engine's lifetime, and a
  // late reset at exit must still find its session.
  static OnlineSupportSession* session = [] {
    auto* made = new OnlineSupportSession(installedFactory());
    // The view goes before the application does: a web engine outliving it
    // ends the process badly.
    if (QCoreApplication* app = QCoreApplication::instance())
      QObject::connect(app, &QCoreApplication::aboutToQuit, made, [made] { made->dropView(); });
    return made;
  }();
  return *session;
}

// The session copies the factory when instance() first makes it, so a factory installed after that
// call does not reach it.
void OnlineSupportSession::installViewFactory(SupportWebViewFactory factory) {
  installedFactory() = std::move(factory);
}

// The address is recorded when the load is started, so this is already true while the page is
// still loading.
bool OnlineSupportSession::isPlatformReadyFor(const QUrl& url) const {
  return view_ && configured_ && loadedUrl_ == url;
}

// An absent progress or error keeps the present one, and clearError wins over a given error. The
// signal is sent only when something really changed.
void OnlineSupportSession::setState(bool loading, std::optional<int> progress, std::optional<QString> error,
                                    bool clearError) {
  const int nextProgress = progress.value_or(progress_);
  std::optional<QString> nextError = clearError ? std::nullopt : (error ? error : errorMessage_);
  if (loading == loading_ && nextProgress == progress_ && nextError == errorMessage_) return;
  loading_ = loading;
  progress_ = nextProgress;
  errorMessage_ = std::move(nextError);
  emit changed();
}

void OnlineSupportSession::dropView() {
  if (!view_) return;
  // Detached first, so that nothing the view reports while being destroyed reaches the session.
  view_->setHandler({});
  forgetView();
  emit changed();
}

// Brings everything that describes the view back to the state of having none. It sends no signal,
// which is left to the callers, and it leaves clearPending_ alone, since data still to be cleared
// outlives the view.
void OnlineSupportSession::forgetView() {
  view_.reset();
  configured_ = false;
  loadedUrl_.reset();
  loading_ = false;
  progress_ = 0;
  errorMessage_.reset();
  canGoBack_ = false;
}

bool OnlineSupportSession::clearBrowsingData(SupportWebView& view) {
  // Each step is tried even when one before it failed.
  const std::pair<const char*, std::function<bool()>> steps[] = {
      {"cache", [&view] { return view.clearCache(); }},
      {"local storage", [&view] { return view.clearLocalStorage(); }},
      {"cookies", [&view] { return view.clearCookies(); }},
  };
  bool all = true;
  for (const auto& [what, step] : steps) {
    if (step()) continue;
    all = false;
    warn(QStringLiteral("[OnlineSupport] Failed to clear WebView browsing data: ") + QLatin1String(what));
  }
  return all;
}

// The handler is removed before the blank page is loaded, so that load does not show up as the
// session's progress. The result speaks only of the clearing.
bool OnlineSupportSession::retire(SupportWebView& view) {
  const bool cleared = clearBrowsingData(view);
  view.setHandler({});
  view.load(QUrl(QStringLiteral("about:blank")));
  return cleared;
}

void OnlineSupportSession::refreshCanGoBack() {
  if (!view_ || !configured_) return;
  const bool can = view_->canGoBack();
  if (can == canGoBack_) return;
  canGoBack_ = can;
  emit changed();
}

SupportWebView::Handler OnlineSupportSession::handlerFor(SupportWebView* view) {
  // Each callback first checks that `view` is still the session's view: a
  // late event of a view given up changes nothing.
  const auto current = [this, view] { return view_.get() == view; };
  SupportWebView::Handler handler;
  handler.pageStarted = [this, current] {
    if (current()) setState(true, 0, std::nullopt, true);
  };
  handler.progress = [this, current](int raw) {
    if (current()) setState(raw < 100, normalizeSupportProgress(raw), std::nullopt);
  };
  handler.pageFinished = [this, current] {
    if (!current()) return;
    setState(false, 100, std::nullopt);
    refreshCanGoBack();
  };
  handler.resourceError = [this, current](int code, const QString& description, const QString& kind) {
    if (!current()) return;
    warn(QStringLiteral("[OnlineSupport] WebView navigation error: %1 %2")
             .arg(code)
             .arg(kind.isEmpty() ? QStringLiteral("unknown") : kind));
    // The progress stays where the load had got to.
    setState(false, std::nullopt, description);
  };
  handler.navigation = [this, current](const SupportNavigationRequest& request) {
    // A view that was given up may not navigate any more.
    if (!current()) return false;
    const SupportNavigationDecision decision = decideSupportNavigation(loadedUrl_.value_or(QUrl()), request);
    if (decision.openOutside && opener_) opener_(request.url);
    if (!decision.allowInView && !decision.openOutside)
      warn(QStringLiteral("[OnlineSupport] Refused a navigation the user did not ask for: ") + request.url.scheme() +
           QStringLiteral("://") + request.url.host());
    return decision.allowInView;
  };
  return handler;
}

// Takes the present tail as the one to wait for and puts its own in place before the first wait,
// so changes run in the order they were asked for. A change must not wait for another inChain call
// from inside itself: that one would be waiting for it to end.
QCoro::Task<> OnlineSupportSession::inChain(std::function<QCoro::Task<>()> change) {
  const Completer<bool> previous = tail_;
  Completer<bool> mine;
  tail_ = mine;
  co_await previous.wait();
  try {
    co_await change();
  } catch (...) {
    // A failed change must still release the next one, or the queue would stand still; the
    // exception goes only to its own caller.
    mine.complete(true);
    throw;
  }
  mine.complete(true);
}

QCoro::Task<SupportResult> OnlineSupportSession::ensurePlatformLoaded(QUrl url, QQmlEngine* engine) {
  SupportResult result;
  const std::function<QCoro::Task<>()> change = [this, url, engine, &result]() -> QCoro::Task<> {
    // Checked once the turn has come, because a change queued earlier may have loaded this same
    // address.
    if (isPlatformReadyFor(url)) co_return;
    if (view_ && loadedUrl_ && *loadedUrl_ != url) {
      // Another chat link: a fresh view, the old one's data cleared.
      std::unique_ptr<SupportWebView> old = std::move(view_);
      // The old view has been moved out and is still alive here, so listeners see a session
      // without a view before the old one is cleared.
      forgetView();
      emit changed();
      retire(*old);
    }
    if (!view_) {
      // Both a missing factory and one that returns nothing end in the pluginUnavailable result.
      if (factory_) view_ = factory_(engine);
      if (!view_) {
        result = std::unexpected(SupportWebError{SupportWebError::Kind::pluginUnavailable, {}, {}, {}});
        co_return;
      }
    }
    if (!configured_) {
      view_->configure();
      view_->setHandler(handlerFor(view_.get()));
      configured_ = true;
    }
    // Runs before the load, so data left from before a reset is cleared first; the flag stays set
    // when a step fails.
    if (clearPending_) clearPending_ = !clearBrowsingData(*view_);
    // An empty loadedUrl_ differs from every address, so a fresh view always loads.
    if (loadedUrl_ != url) {
      setState(true, 0, std::nullopt, true);
      view_->load(url);
      loadedUrl_ = url;
    }
  };
  co_await inChain(change);
  co_return result;
}

QCoro::Task<> OnlineSupportSession::reloadPlatform() {
  const std::function<QCoro::Task<>()> change = [this]() -> QCoro::Task<> {
    if (!view_ || !configured_) co_return;
    setState(true, 0, std::nullopt, true);
    view_->reload();
  };
  co_await inChain(change);
}

QCoro::Task<bool> OnlineSupportSession::goBackIfPossible() {
  bool wentBack = false;
  const std::function<QCoro::Task<>()> change = [this, &wentBack]() -> QCoro::Task<> {
    // Asks the view itself, since canGoBack_ is only as recent as the last refresh.
    if (!view_ || !configured_ || !view_->canGoBack()) co_return;
    view_->goBack();
    refreshCanGoBack();
    wentBack = true;
  };
  co_await inChain(change);
  co_return wentBack;
}

QCoro::Task<> OnlineSupportSession::scheduleReset() {
  const std::function<QCoro::Task<>()> change = [this] { return resetNow(); };
  co_await inChain(change);
}

QCoro::Task<> OnlineSupportSession::resetNow() {
  qInfo().noquote() << QStringLiteral("[OnlineSupport] Resetting session after logout");
  ++resets_;
  clearPending_ = true;
  // Moved out first, because forgetView() would destroy the view before its data could be cleared.
  std::unique_ptr<SupportWebView> old = std::move(view_);
  forgetView();
  emit changed();
  // Without a view the data is cleared before the next first load.
  if (old && retire(*old)) clearPending_ = false;
  // The only coroutine keyword in this function; without it there would be no task to return.
  co_return;
}

}  // namespace norvane::panel
