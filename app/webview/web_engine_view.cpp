#include "app/webview/web_engine_view.h"

#if NORVANE_WEBENGINE

#include <QtWebEngineQuick/qtwebenginequickglobal.h>
#include <unistd.h>

#include <QColor>
#include <QElapsedTimer>
#include <QEvent>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPointer>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTouchEvent>
#include <QWebEngineCookieStore>
#include <QtWebEngineQuick/QQuickWebEngineProfile>
#include <iterator>

#include "app/panel/online_support_session.h"

namespace norvane::webview {

namespace {

using panel::SupportNavigationRequest;
using panel::SupportWebView;

// How long a click, tap or key press on the view stays the user's for the
// page to act on: the span for which the browser engine itself lets a page
// use a user's activation (to open a window, say), well beyond the time a
// slow machine takes from the tap to the navigation it leads to. Within it,
// the tap is taken by the first navigation of the page that follows.
constexpr qint64 kUserActivationMs = 5000;

// The view's QML: its signals reach the bridge (the C++ object below).
constexpr char kViewQml[] = R"(
import QtQuick
import QtWebEngine
WebEngineView {
    objectName: "supportWebEngineView"
    required property QtObject bridge
    profile: WebEngineProfile {}
    // A view whose bridge is gone (given up, being deleted) loads nothing more.
    onNavigationRequested: request => {
        if (!bridge || !bridge.navigate(request.url, request.isMainFrame, false))
            request.reject();
    }
    onNewWindowRequested: request => {
        if (bridge)
            bridge.navigate(request.requestedUrl, true, true);
    }
    onLoadingChanged: info => {
        if (bridge)
            bridge.loadingChanged(info.status, info.errorCode, info.errorString, info.errorDomain);
    }
    onLoadProgressChanged: {
        if (bridge)
            bridge.progressChanged(loadProgress);
    }
}
)";

// The name of a load error's domain, by QWebEngineLoadingInfo::ErrorDomain.
QString errorDomainName(int domain) {
  static constexpr const char* kNames[] = {"",     "internal", "connection", "certificate",
                                           "http", "ftp",      "dns",        "httpStatus"};
  return domain > 0 && domain < static_cast<int>(std::size(kNames)) ? QString::fromLatin1(kNames[domain]) : QString();
}

class EngineWebView : public QObject, public SupportWebView {
  Q_OBJECT
 public:
  explicit EngineWebView(QQmlEngine* engine) {
    QQmlComponent component(engine);
    component.setData(QByteArray(kViewQml), QUrl(QStringLiteral("qrc:/norvane/support_web_view.qml")));
    QObject* made = component.createWithInitialProperties(
        {{QStringLiteral("bridge"), QVariant::fromValue(static_cast<QObject*>(this))}});
    item_ = qobject_cast<QQuickItem*>(made);
    if (!item_) {
      qWarning().noquote() << "[OnlineSupport] WebView could not be made:" << component.errorString();
      delete made;
      return;
    }
    QQmlEngine::setObjectOwnership(item_, QQmlEngine::CppOwnership);
    // The engine's end takes the view with it, while the application (and
    // the web engine's process-wide state) still exists.
    item_->setParent(engine);
    connect(item_, &QQuickItem::windowChanged, this, &EngineWebView::watchWindow);
  }
  ~EngineWebView() override {
    if (!item_) return;
    item_->setProperty("bridge", QVariant::fromValue<QObject*>(nullptr));
    item_->setParentItem(nullptr);
    item_->deleteLater();
  }
  bool valid() const { return !item_.isNull(); }

  void configure() override {
    if (!item_) return;
    item_->setProperty("backgroundColor", QColor(Qt::white));
    if (QObject* settings = item_->property("settings").value<QObject*>()) {
      settings->setProperty("javascriptEnabled", true);
      settings->setProperty("javascriptCanOpenWindows", true);
    }
  }
  void setHandler(Handler handler) override { handler_ = std::move(handler); }
  void load(const QUrl& url) override {
    if (item_) item_->setProperty("url", url);
  }
  void reload() override {
    if (item_) QMetaObject::invokeMethod(item_, "reload");
  }
  bool canGoBack() const override { return item_ && item_->property("canGoBack").toBool(); }
  void goBack() override {
    if (item_) QMetaObject::invokeMethod(item_, "goBack");
  }
  bool clearCache() override {
    QQuickWebEngineProfile* store = profile();
    if (!store) return false;
    store->clearHttpCache();
    return true;
  }
  bool clearLocalStorage() override {
    // The page's own origin: the chat keeps its visitor there. Every other
    // origin's storage lives in the view's memory-only store and goes with it.
    return item_ &&
           QMetaObject::invokeMethod(
               item_.data(), "runJavaScript",
               Q_ARG(QString, QStringLiteral("try { localStorage.clear(); sessionStorage.clear(); } catch (e) {}")));
  }
  bool clearCookies() override {
    QQuickWebEngineProfile* store = profile();
    if (!store || !store->cookieStore()) return false;
    store->cookieStore()->deleteAllCookies();
    return true;
  }
  QQuickItem* item() override { return item_; }

  Q_INVOKABLE bool navigate(const QUrl& url, bool mainFrame, bool newWindow) {
    if (!handler_.navigation) return false;
    // The page's own frames load without the user; only a navigation of the
    // page or a new window takes the tap.
    const bool tapped = (mainFrame || newWindow) && takeTap();
    return handler_.navigation(SupportNavigationRequest{url, mainFrame, tapped, newWindow});
  }
  Q_INVOKABLE void loadingChanged(int status, int code, const QString& text, int domain) {
    switch (status) {
      case 0:  // started
        if (handler_.pageStarted) handler_.pageStarted();
        break;
      case 3:  // failed
        if (handler_.resourceError) handler_.resourceError(code, text, errorDomainName(domain));
        break;
      default:  // succeeded or stopped
        if (handler_.pageFinished) handler_.pageFinished();
        break;
    }
  }
  Q_INVOKABLE void progressChanged(int progress) {
    if (handler_.progress) handler_.progress(progress);
  }

 protected:
  // The user's clicks, taps and key presses on the view, seen at its window.
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (item_ && watched == window_ && item_->isVisible()) {
      switch (event->type()) {
        case QEvent::MouseButtonRelease:
          if (inside(static_cast<QMouseEvent*>(event)->scenePosition())) tap();
          break;
        case QEvent::TouchEnd: {
          const auto* touch = static_cast<QTouchEvent*>(event);
          if (!touch->points().isEmpty() && inside(touch->points().first().scenePosition())) tap();
          break;
        }
        case QEvent::KeyPress:
          if (focused()) tap();
          break;
        default:
          break;
      }
    }
    return QObject::eventFilter(watched, event);
  }

 private:
  QQuickWebEngineProfile* profile() const {
    return item_ ? item_->property("profile").value<QQuickWebEngineProfile*>() : nullptr;
  }
  void watchWindow(QQuickWindow* window) {
    if (window_) window_->removeEventFilter(this);
    window_ = window;
    if (window_) window_->installEventFilter(this);
  }
  bool inside(const QPointF& scene) const { return item_ && item_->contains(item_->mapFromScene(scene)); }
  bool focused() const {
    for (QQuickItem* at = window_ ? window_->activeFocusItem() : nullptr; at; at = at->parentItem())
      if (at == item_) return true;
    return false;
  }
  void tap() { tapped_.start(); }
  // The user's latest tap, when still unused and within its span: the one
  // navigation it led to takes it, so a page cannot go on to others on the
  // strength of that tap.
  bool takeTap() {
    const bool fresh = tapped_.isValid() && tapped_.elapsed() < kUserActivationMs;
    tapped_.invalidate();
    return fresh;
  }

  QPointer<QQuickItem> item_;
  QPointer<QQuickWindow> window_;
  QElapsedTimer tapped_;
  Handler handler_;
};

}  // namespace

void prepareProcess() {
  // Chromium refuses to start its sandbox for root and ends the process;
  // without the sandbox the view still runs.
  if (geteuid() == 0) {
    QByteArray flags = qgetenv("QTWEBENGINE_CHROMIUM_FLAGS");
    if (!flags.contains("--no-sandbox")) qputenv("QTWEBENGINE_CHROMIUM_FLAGS", flags + " --no-sandbox");
  }
  QtWebEngineQuick::initialize();
  panel::OnlineSupportSession::installViewFactory([](QQmlEngine* engine) -> std::unique_ptr<SupportWebView> {
    if (!engine) return nullptr;
    auto view = std::make_unique<EngineWebView>(engine);
    if (!view->valid()) return nullptr;
    return view;
  });
}

}  // namespace norvane::webview

#include "web_engine_view.moc"

#else

namespace norvane::webview {

void prepareProcess() {}

}  // namespace norvane::webview

#endif
