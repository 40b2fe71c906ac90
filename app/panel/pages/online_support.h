// The support chat's sheet and page: `OnlineSupport` keeps at most one sheet
// open; `OnlineSupportState` is the page's state over the process-wide
// web-view session (spinner, embedded view or the fallback, reload, back and
// the browser).
#pragma once

#include <QObject>
#include <QPointer>
#include <QQmlEngine>
#include <QQuickItem>
#include <QString>

#include "app/common/task_scope.h"
#include "app/panel/online_support_session.h"

namespace norvane::panel {

// Hands a link to the system's application for it (web pages, e-mail,
// telephone only); answers whether it opened.
bool openPanelExternalUrl(const QUrl& url);

class OnlineSupport : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_SINGLETON
  Q_PROPERTY(bool open READ isOpen NOTIFY openChanged)

 public:
  using QObject::QObject;
  bool isOpen() const { return open_; }

  // Whether the sheet is to open now for the chat type and link (already
  // normalised): not with no chat or no link, nor while one is open. Sets
  // the open mark and logs the opening.
  Q_INVOKABLE bool begin(const QString& chatType, const QString& link);
  // The sheet has closed, or could not be shown (`failure` names why).
  Q_INVOKABLE void finish(const QString& failure = {});

 signals:
  void openChanged();

 private:
  bool open_ = false;
};

class OnlineSupportState : public QObject {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(QString link MEMBER link_ NOTIFY changed)
  // The centred spinner instead of the content.
  Q_PROPERTY(bool loading READ loading NOTIFY changed)
  // The web view fills the page; otherwise the fallback body.
  Q_PROPERTY(bool webViewShown READ webViewShown NOTIFY changed)
  Q_PROPERTY(QQuickItem* view READ view NOTIFY changed)
  // Why the fallback is shown: "pluginUnavailable", "network", "loadFailed"
  // or "unavailable".
  Q_PROPERTY(QString fallbackKind READ fallbackKind NOTIFY changed)
  // The view's load: the bar (running indeterminately when `progressValue`
  // is below 0) and the error banner ("network", "loadFailed" or "").
  Q_PROPERTY(bool pageLoading READ pageLoading NOTIFY changed)
  Q_PROPERTY(double progressValue READ progressValue NOTIFY changed)
  Q_PROPERTY(QString bannerKind READ bannerKind NOTIFY changed)
  Q_PROPERTY(bool canGoBack READ canGoBack NOTIFY changed)
  Q_PROPERTY(bool reloading READ reloading NOTIFY changed)

 public:
  explicit OnlineSupportState(QObject* parent = nullptr);
  ~OnlineSupportState() override;

  bool loading() const { return loading_; }
  bool webViewShown() const { return webView_ && session_.view(); }
  QQuickItem* view() const { return webViewShown() ? session_.view()->item() : nullptr; }
  QString fallbackKind() const;
  bool pageLoading() const { return session_.loading(); }
  double progressValue() const;
  QString bannerKind() const;
  bool canGoBack() const { return session_.canGoBack(); }
  bool reloading() const { return reloading_; }

  // The page is shown: a chat loaded at an earlier opening shows at once.
  Q_INVOKABLE void start();
  // The sheet's entrance has ended: the first load, once per page.
  Q_INVOKABLE void scheduleInitialLoad();
  Q_INVOKABLE void reload();
  Q_INVOKABLE void goBack();
  Q_INVOKABLE void openExternal();

 signals:
  void changed();

 private:
  QCoro::Task<> initialLoad();
  QCoro::Task<> doReload();
  QCoro::Task<> doGoBack();
  void showFallback(SupportWebError::Kind kind, const QString& error);

  OnlineSupportSession& session_;
  QString link_;
  bool loading_ = true;
  bool webView_ = false;
  bool scheduled_ = false;
  bool reloading_ = false;
  bool pluginUnavailable_ = false;
  QString fallbackError_;
  TaskScope scope_;
};

}  // namespace norvane::panel
