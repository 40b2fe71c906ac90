// The panel's notices as the app shows them: the notice centre's cards, the
// one-line banner's notice with its headline, and the notice opened from the
// banner in a dialog. The list is the app's one notice state: the page
// loads it, the banner follows it.
#pragma once

#include <QtQml/qqmlregistration.h>
#include <qcoro/qcorotask.h>

#include <QObject>
#include <QVariantList>
#include <optional>
#include <vector>

#include "app/common/task_scope.h"
#include "app/panel/pages/panel_refresh_frame.h"
#include "app/panel/panel_records.h"

class QQmlEngine;
class QJSEngine;

namespace norvane::panel {

// The banner's one line for a notice: the trimmed title, else the content's
// plain words (tags and Markdown marks gone, blanks collapsed), at most 80
// characters followed by "..." when cut.
QString noticeHeadline(const UserNotice& notice);

// Where the notice dialog stands in a window `windowWidth` wide whose side
// rail is `sideWidth` wide: its left margin and its greatest width.
struct NoticeDialogBox {
  double left = 24;
  double maxWidth = 0;
  bool operator==(const NoticeDialogBox&) const = default;
};
NoticeDialogBox noticeDialogBox(double windowWidth, double sideWidth);

class Notices : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_SINGLETON

  // Whether a list has arrived (false while none has, or the last load failed
  // without one).
  Q_PROPERTY(bool loaded READ loaded NOTIFY changed)
  // {id, title, date, image, blocks} per notice, in the panel's order.
  Q_PROPERTY(QVariantList cards READ cards NOTIFY changed)
  // The banner's headline; "" when the banner has nothing to show.
  Q_PROPERTY(QString bannerHeadline READ bannerHeadline NOTIFY changed)
  // The notice the dialog shows: its title and content blocks.
  Q_PROPERTY(QString openTitle READ openTitle NOTIFY openChanged)
  Q_PROPERTY(QVariantList openBlocks READ openBlocks NOTIFY openChanged)

 public:
  explicit Notices(QObject* parent = nullptr);
  static Notices* instance();
  static Notices* create(QQmlEngine*, QJSEngine*);

  bool loaded() const { return notices_.has_value(); }
  QVariantList cards() const;
  QString bannerHeadline() const;
  QString openTitle() const { return openTitle_; }
  QVariantList openBlocks() const { return openBlocks_; }

  // Loads the list through a page's frame; false when the page has a
  // request running.
  Q_INVOKABLE bool loadIn(PanelRefreshFrame* frame, bool forceBlocking);
  // Loads the list for the banner, once, when none has arrived yet.
  Q_INVOKABLE void loadForBanner();
  // The banner's notice goes to the dialog.
  Q_INVOKABLE void openBannerNotice();
  // A link tapped in a notice: an address without a scheme is taken as
  // https; only web, e-mail and telephone addresses open.
  Q_INVOKABLE bool openLink(const QString& link) const;
  // The dialog's margin and width for the window: {left, maxWidth}.
  Q_INVOKABLE QVariantMap dialogBox(double windowWidth, double sideWidth) const;

  // The list as the panel gave it (tests and the banner).
  void setNotices(std::optional<std::vector<UserNotice>> notices);

 signals:
  void changed();
  void openChanged();

 private:
  QCoro::Task<std::optional<QString>> load();
  QCoro::Task<> bannerLoad();
  std::optional<std::vector<UserNotice>> notices_;
  bool bannerLoadAsked_ = false;
  QString openTitle_;
  QVariantList openBlocks_;
  TaskScope scope_;
};

}  // namespace norvane::panel
