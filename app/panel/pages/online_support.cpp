/*
 * Guards the support chat's sheet with one open mark and turns the shared web-view session into
 * the states the page shows. The sheet's caller pairs each successful begin() with a finish(). On
 * the page, start() subscribes to the session and adopts a chat that is already loaded; the
 * scheduled first load then ends in the web view or in a fallback. A reload reuses the session's
 * view when there is one and otherwise runs the first load again. Results land in the page's own
 * flags, and one changed signal covers them and the session's values alike.
 */
#include "app/panel/pages/online_support.h"

#include <QDebug>
#include <QDesktopServices>

#include "app/panel/app_config.h"
#include "app/panel/openable_url.h"

namespace norvane::panel {

namespace {

void warn(const QString& text) { qWarning().noquote() << text; }

}  // namespace

// The address opened is the one openablePanelUrl returns, not the argument; without one the
// desktop is not asked and the answer is false.
bool openPanelExternalUrl(const QUrl& url) {
  const std::optional<QUrl> openable = openablePanelUrl(url.toString());
  return openable && QDesktopServices::openUrl(*openable);
}

// ---- the sheet ------------------------------------------------------------------

bool OnlineSupport::begin(const QString& chatType, const QString& link) {
  const ChatType type = chatTypeFromString(chatType);
  const QString normalized = AppConfig::normalizeChatLink(type, link);
  // A refused call leaves the mark and the log untouched. After a true answer, further calls are
  // refused until finish() clears the mark.
  if (type == ChatType::none || normalized.isEmpty() || open_) return false;
  open_ = true;
  emit openChanged();
  const QUrl url(normalized);
  // Just the host is logged, so the link's path and query stay out of the log. A link without a
  // host is logged as "invalid" but still opens the sheet.
  const QString host = url.isValid() && !url.host().isEmpty() ? url.host() : QStringLiteral("invalid");
  qInfo().noquote()
      << QStringLiteral("[OnlineSupport] Open type=%1 platform=macOS host=%2").arg(chatTypeText(type), host);
  return true;
}

void OnlineSupport::finish(const QString& failure) {
  if (!failure.isEmpty()) warn(QStringLiteral("[OnlineSupport] Failed to open route: ") + failure);
  // The failure above is logged even with no sheet open, while the signal is sent just when the
  // mark really changes.
  if (!open_) return;
  open_ = false;
  emit openChanged();
}

// ---- the page -------------------------------------------------------------------

OnlineSupportState::OnlineSupportState(QObject* parent) : QObject(parent), session_(OnlineSupportSession::instance()) {
  // The session outlives the page, so it gets a free function that holds no pointer to this
  // object.
  session_.setExternalOpener(&openPanelExternalUrl);
}

OnlineSupportState::~OnlineSupportState() { scope_.cancel(); }

// The plugin flag is tested first because showFallback() stores an error text for that case too.
// "unavailable" is what remains when no error text was kept.
QString OnlineSupportState::fallbackKind() const {
  if (pluginUnavailable_) return QStringLiteral("pluginUnavailable");
  if (!fallbackError_.trimmed().isEmpty())
    return mapSupportError(fallbackError_) == SupportErrorCategory::network ? QStringLiteral("network")
                                                                            : QStringLiteral("loadFailed");
  return QStringLiteral("unavailable");
}

double OnlineSupportState::progressValue() const {
  const int progress = session_.progress();
  // 45 gives 0.45; 0 and 100 both give -1, the indeterminate bar.
  return progress >= 1 && progress <= 99 ? progress / 100.0 : -1;
}

QString OnlineSupportState::bannerKind() const {
  // This is the session's error about the view's load, separate from fallbackError_, which tells
  // why there is no view.
  const std::optional<QString>& error = session_.errorMessage();
  if (!error || error->isEmpty()) return {};
  return mapSupportError(*error) == SupportErrorCategory::network ? QStringLiteral("network")
                                                                  : QStringLiteral("loadFailed");
}

void OnlineSupportState::start() {
  // The unique connection keeps a second start() from delivering each session change twice.
  connect(&session_, &OnlineSupportSession::changed, this, &OnlineSupportState::changed, Qt::UniqueConnection);
  // The chat loaded during an earlier opening: shown without a spinner or reload.
  if (session_.isPlatformReadyFor(QUrl(link_))) {
    webView_ = true;
    loading_ = false;
    emit changed();
  }
}

void OnlineSupportState::scheduleInitialLoad() {
  // The mark is never reset, so later attempts have to come through reload().
  if (scheduled_) return;
  scheduled_ = true;
  scope_.spawn([this] { return initialLoad(); });
}

void OnlineSupportState::showFallback(SupportWebError::Kind kind, const QString& error) {
  pluginUnavailable_ = kind == SupportWebError::Kind::pluginUnavailable;
  fallbackError_ = error;
  webView_ = false;
  loading_ = false;
  emit changed();
}

QCoro::Task<> OnlineSupportState::initialLoad() {
  if (link_.trimmed().isEmpty()) {
    showFallback(SupportWebError::Kind::other, QStringLiteral("Support chat link is empty."));
    co_return;
  }
  // The page may be destroyed while the load is suspended, so no member may be touched after the
  // wait until this pointer has been checked.
  QPointer<OnlineSupportState> self(this);
  const SupportResult loaded = co_await session_.ensurePlatformLoaded(QUrl(link_.trimmed()), qmlEngine(this));
  if (!self) co_return;
  if (loaded) {
    webView_ = true;
    loading_ = false;
    pluginUnavailable_ = false;
    fallbackError_.clear();
    emit changed();
    co_return;
  }
  const SupportWebError& error = loaded.error();
  switch (error.kind) {
    case SupportWebError::Kind::pluginUnavailable:
      warn(QStringLiteral("[OnlineSupport] WebView plugin is unavailable"));
      showFallback(error.kind,
                   QStringLiteral("WebView plugin is not registered in the current process. Fully restart the app "
                                  "(do not hot restart)."));
      break;
    case SupportWebError::Kind::platform:
      warn(QStringLiteral("[OnlineSupport] Platform initialization failed: ") + error.code);
      // The code stands in for an empty message so that fallbackKind() still finds an error text.
      showFallback(error.kind, error.message.isEmpty() ? error.code : error.message);
      break;
    case SupportWebError::Kind::other:
      warn(QStringLiteral("[OnlineSupport] Initialization failed: ") + error.typeName);
      showFallback(error.kind, error.message);
      break;
  }
}

void OnlineSupportState::reload() {
  if (reloading_) return;
  reloading_ = true;
  emit changed();
  scope_.spawn([this] { return doReload(); });
}

QCoro::Task<> OnlineSupportState::doReload() {
  QPointer<OnlineSupportState> self(this);
  // Without a view there is nothing to reload, so a page on its fallback gets a fresh first load.
  if (webView_ && session_.view()) {
    co_await session_.reloadPlatform();
  } else {
    co_await initialLoad();
  }
  // initialLoad() also returns normally when the page has gone, so the check is repeated here.
  if (!self) co_return;
  reloading_ = false;
  emit changed();
}

void OnlineSupportState::goBack() {
  scope_.spawn([this] { return doGoBack(); });
}

QCoro::Task<> OnlineSupportState::doGoBack() { co_await session_.goBackIfPossible(); }

void OnlineSupportState::openExternal() {
  if (!openPanelExternalUrl(QUrl(link_)))
    warn(QStringLiteral("[OnlineSupport] Failed to open support in external browser"));
}

}  // namespace norvane::panel
