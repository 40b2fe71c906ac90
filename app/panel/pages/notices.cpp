/*
 * Holds the panel's notices once for the whole app and turns them into cards, a banner headline
 * and dialog contents for QML. load fetches the list through the current session, and both loadIn
 * and the banner go through it. An unset list means nothing has loaded yet, while an empty one
 * means there is nothing to show; readers return early on the unset one.
 */
#include "app/panel/pages/notices.h"

#include <QDesktopServices>
#include <QJSEngine>
#include <QPointer>
#include <QRegularExpression>

#include "app/panel/openable_url.h"
#include "app/panel/pages/shop.h"
#include "app/panel/user_notifier.h"
#include "app/panel/utils/panel_display_helpers.h"

namespace norvane::panel {

QString noticeHeadline(const UserNotice& notice) {
  QString text = QString::fromStdString(notice.title).trimmed();
  if (text.isEmpty()) {
    static const QRegularExpression tag(QStringLiteral("<[^>]*>"));
    static const QRegularExpression marks(QStringLiteral("[#>*_`\\[\\]()\\-]"));
    static const QRegularExpression blanks(QStringLiteral("\\s+"));
    text = QString::fromStdString(notice.content);
    // Tags go first, since the next pattern removes ">" and would leave tag names behind as text.
    // With the marks and blanks gone, "# Sale *now*" ends as "Sale now".
    text.replace(tag, QStringLiteral(" "));
    text.replace(marks, QStringLiteral(" "));
    text.replace(blanks, QStringLiteral(" "));
    text = text.trimmed();
  }
  // A text of 100 characters becomes at most 80 plus the dots.
  if (text.size() > 80) return text.left(80).trimmed() + QStringLiteral("...");
  return text;
}

NoticeDialogBox noticeDialogBox(double windowWidth, double sideWidth) {
  // With a side width of 240, a 1200 window gives left 264 and width 760, cut from 912; a 600
  // window gives 24 and 552.
  if (windowWidth >= 900) return {sideWidth + 24, std::clamp(windowWidth - sideWidth - 48, 280.0, 760.0)};
  return {24, std::clamp(windowWidth - 48, 280.0, 560.0)};
}

Notices::Notices(QObject* parent) : QObject(parent) {}

Notices* Notices::instance() {
  static Notices* notices = new Notices;
  return notices;
}

Notices* Notices::create(QQmlEngine*, QJSEngine*) {
  Notices* notices = instance();
  // Without this, a QML engine could delete the object that C++ still uses.
  QJSEngine::setObjectOwnership(notices, QJSEngine::CppOwnership);
  return notices;
}

QVariantList Notices::cards() const {
  QVariantList out;
  if (!notices_) return out;
  for (const UserNotice& n : *notices_) {
    out.append(QVariantMap{
        {QStringLiteral("id"), static_cast<double>(n.id)},
        {QStringLiteral("title"), QString::fromStdString(n.title)},
        {QStringLiteral("date"), formatPanelDate(n.createdAt, QStringLiteral("yyyy-MM-dd"))},
        {QStringLiteral("image"), QString::fromStdString(n.imgUrl.value_or(std::string())).trimmed()},
        {QStringLiteral("blocks"), richBlocksForQml(noticeBlocks(n.content))},
    });
  }
  return out;
}

QString Notices::bannerHeadline() const {
  if (!notices_) return {};
  const UserNotice* notice = latestMarqueeNotice(*notices_);
  return notice ? noticeHeadline(*notice) : QString();
}

void Notices::setNotices(std::optional<std::vector<UserNotice>> notices) {
  notices_ = std::move(notices);
  emit changed();
}

QCoro::Task<std::optional<QString>> Notices::load() {
  UserNotifier* session = Shop::instance()->session();
  // Without a panel client the list is empty.
  if (!session) {
    setNotices(std::vector<UserNotice>{});
    co_return std::nullopt;
  }
  const ApiResult<PanelClient> ready = co_await session->getReadyApi();
  if (!ready || !ready->api) {
    setNotices(std::vector<UserNotice>{});
    co_return std::nullopt;
  }
  const ApiResult<std::vector<UserNotice>> notices = co_await ready->api->getNotice();
  // A failed fetch leaves the earlier list in place and returns the error text; the paths above
  // without a client empty the list and report no error.
  if (!notices) co_return formatPanelError(notices.error().message);
  setNotices(*notices);
  co_return std::nullopt;
}

bool Notices::loadIn(PanelRefreshFrame* frame, bool forceBlocking) {
  if (!frame) return false;
  return frame->runPanelRequest([this] { return load(); }, forceBlocking);
}

void Notices::loadForBanner() {
  if (bannerLoadAsked_ || notices_) return;
  // Set before the spawn so that repeated calls start one load. bannerLoad clears it afterwards,
  // and a failed first load leaves notices_ unset, so a later call can try again.
  bannerLoadAsked_ = true;
  scope_.spawn([this] { return bannerLoad(); });
}

QCoro::Task<> Notices::bannerLoad() {
  // The banner reports nothing: a failed load only keeps it hidden.
  co_await load();
  bannerLoadAsked_ = false;
}

void Notices::openBannerNotice() {
  if (!notices_) return;
  const UserNotice* notice = latestMarqueeNotice(*notices_);
  if (!notice) return;
  // Title and blocks are stored apart from the list, so a later reload leaves the open notice
  // unchanged.
  openTitle_ = QString::fromStdString(notice->title);
  openBlocks_ = richBlocksForQml(noticeBlocks(notice->content));
  emit openChanged();
}

bool Notices::openLink(const QString& link) const {
  const std::optional<QUrl> url = openablePanelLink(link, true);
  return url && QDesktopServices::openUrl(*url);
}

QVariantMap Notices::dialogBox(double windowWidth, double sideWidth) const {
  const NoticeDialogBox box = noticeDialogBox(windowWidth, sideWidth);
  return {{QStringLiteral("left"), box.left}, {QStringLiteral("maxWidth"), box.maxWidth}};
}

}  // namespace norvane::panel
