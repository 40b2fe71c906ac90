// The embedded web view that shows the support chat, as the chat's session
// drives it: a small interface of our own, so that nothing outside the
// view's implementation depends on a web engine. Also the rules the session
// applies to what the view reports: which navigations stay inside it, the
// progress the bar shows and the category of a load error.
#pragma once

#include <QObject>
#include <QString>
#include <QUrl>
#include <expected>
#include <functional>
#include <memory>

class QQuickItem;
class QQmlEngine;

namespace norvane::panel {

// A navigation the page asked for. `userTapped`: the user's own click, tap
// or key press on the view led to it (a page's script did not start it
// alone).
struct SupportNavigationRequest {
  QUrl url;
  bool mainFrame = true;
  bool userTapped = false;
  // A request for a new window (a link with a target, window.open): never
  // shown inside the view.
  bool newWindow = false;
};

// One web view with its own browsing data (cookies, storage, cache), gone
// with the view. Calls and callbacks happen on the UI thread.
class SupportWebView {
 public:
  // What the view reports while it loads; an empty handler is the one that
  // handles nothing (and refuses every navigation).
  struct Handler {
    std::function<void()> pageStarted;
    std::function<void(int)> progress;  // 0..100 as the engine reports it
    std::function<void()> pageFinished;
    std::function<void(int code, const QString& description, const QString& kind)> resourceError;
    // True: the navigation goes on inside the view.
    std::function<bool(const SupportNavigationRequest&)> navigation;
  };

  virtual ~SupportWebView() = default;
  // JavaScript unrestricted, a white background.
  virtual void configure() = 0;
  virtual void setHandler(Handler handler) = 0;
  virtual void load(const QUrl& url) = 0;
  virtual void reload() = 0;
  virtual bool canGoBack() const = 0;
  virtual void goBack() = 0;
  // Each answers whether the clearing was started.
  virtual bool clearCache() = 0;
  virtual bool clearLocalStorage() = 0;
  virtual bool clearCookies() = 0;
  // The item the page shows; owned by the view.
  virtual QQuickItem* item() = 0;
};

// Why a view could not be made or loaded.
struct SupportWebError {
  enum class Kind { pluginUnavailable, platform, other };
  Kind kind = Kind::other;
  QString code;      // platform errors
  QString message;   // the text shown (mapped) in the page
  QString typeName;  // for the log
};
using SupportResult = std::expected<void, SupportWebError>;

// Makes a view in the QML engine of the page that shows it; none when the
// process has no web engine.
using SupportWebViewFactory = std::function<std::unique_ptr<SupportWebView>(QQmlEngine*)>;

// What happens to a navigation: shown inside the view, and/or handed to the
// system's handler of external links.
struct SupportNavigationDecision {
  bool allowInView = false;
  bool openOutside = false;
  bool operator==(const SupportNavigationDecision&) const = default;
};

// Sub-frames and "about:blank" load inside; the chat's own origin (scheme,
// host and port of `chatLink`) stays inside the view; any other address or
// scheme is refused there and opened outside only on the user's tap.
SupportNavigationDecision decideSupportNavigation(const QUrl& chatLink, const SupportNavigationRequest& request);

// The bar's value for an engine's progress: clamped to 0..100, 1..99
// rounded to the nearest multiple of 5.
int normalizeSupportProgress(int progress);

enum class SupportErrorCategory { network, loadFailed };
SupportErrorCategory mapSupportError(const QString& raw);

}  // namespace norvane::panel
