/*
 * Feeds the QML pages for support tickets: a list, one ticket with its messages and reply box, and
 * a form for a new one. Every panel request goes through the `UserNotifier` that `session()`
 * returns, and its failure text passes through `formatPanelError`. The list runs its request in a
 * `PanelRefreshFrame`, while the detail and form models start coroutines in their own `TaskScope`.
 * Busy flags are set before a coroutine is spawned and cleared after its request, and `changed`
 * tells the page to read the properties again.
 */
#include "app/panel/pages/tickets.h"

#include <QPointer>

#include "app/l10n/app_localizations.h"
#include "app/panel/pages/panel_auth.h"
#include "app/panel/pages/shop.h"
#include "app/panel/user_notifier.h"
#include "app/panel/utils/panel_display_helpers.h"

namespace norvane::panel {

namespace {

std::shared_ptr<AppLocalizations> texts() { return AppLocalizations::current(); }
// May give null, so the callers below test it before they fetch.
UserNotifier* session() { return Shop::instance()->session(); }
void notify(const QString& text, StatusNotices::Tone tone = StatusNotices::Tone::neutral) {
  PanelAuth::instance()->notify(text, tone);
}
// Results start out as this error and are overwritten by the call, so a missing session takes the
// same path as a failed request.
ApiError unavailable() { return ApiError{QStringLiteral("panelApiUnavailable"), {}}; }

}  // namespace

QString ticketStatusText(std::int64_t status, std::int64_t replyStatus) {
  if (status == 1) return texts()->ticketStatusClosed();
  return replyStatus == 1 ? texts()->ticketStatusReplied() : texts()->ticketStatusPending();
}

QString ticketStatusKind(std::int64_t status, std::int64_t replyStatus) {
  if (status == 1) return QStringLiteral("closed");
  return replyStatus == 1 ? QStringLiteral("replied") : QStringLiteral("pending");
}

QString ticketPriorityText(std::int64_t level) {
  switch (level) {
    case 0:
      return texts()->ticketPriorityLow();
    case 1:
      return texts()->ticketPriorityMedium();
    case 2:
      return texts()->ticketPriorityHigh();
    default:
      return texts()->ticketStatusUnknown();
  }
}

QVariantMap ticketEntry(const Ticket& ticket) {
  // QML numbers are doubles, so the id travels as one and `setTicketId` casts it back; whole
  // numbers are exact up to 2^53.
  return {{QStringLiteral("id"), static_cast<double>(ticket.id)},
          {QStringLiteral("subject"), QString::fromStdString(ticket.subject)},
          {QStringLiteral("statusText"), ticketStatusText(ticket.status, ticket.replyStatus)},
          {QStringLiteral("statusKind"), ticketStatusKind(ticket.status, ticket.replyStatus)},
          {QStringLiteral("priority"), ticketPriorityText(ticket.level)},
          {QStringLiteral("created"), formatPanelDate(ticket.createdAt, QStringLiteral("yyyy-MM-dd HH:mm"))}};
}

// ---- the list ---------------------------------------------------------------------

TicketsModel::TicketsModel(QObject* parent) : QObject(parent) {}

bool TicketsModel::load(bool forceBlocking) {
  return frame_.runPanelRequest(
      [self = QPointer<TicketsModel>(this)]() -> QCoro::Task<std::optional<QString>> {
        UserNotifier* notifier = session();
        ApiResult<std::vector<Ticket>> tickets = std::unexpected(unavailable());
        if (notifier) tickets = co_await notifier->fetchTickets();
        // Returning the text hands the failure to the frame. The old entries stay, because
        // `tickets_` is cleared further down, after a successful fetch.
        if (!tickets) co_return formatPanelError(tickets.error().message);
        // The page may have closed during the fetch, so the model is checked after the await and
        // before its members are touched.
        if (!self) co_return std::nullopt;
        self->tickets_.clear();
        for (const Ticket& ticket : *tickets) self->tickets_.append(ticketEntry(ticket));
        emit self->changed();
        co_return std::nullopt;
      },
      forceBlocking);
}

// ---- one ticket -------------------------------------------------------------------

TicketDetailModel::TicketDetailModel(QObject* parent) : QObject(parent) {}

void TicketDetailModel::setTicketId(double id) {
  // Changes the id alone. The ticket held so far stays until `load()` has fetched the new one.
  ticketId_ = static_cast<std::int64_t>(id);
  emit changed();
}

QVariantList TicketDetailModel::messages() const {
  QVariantList out;
  // A ticket can come without a message list, which gives the same empty result as no ticket.
  if (!ticket_ || !ticket_->message) return out;
  for (const TicketMessage& m : *ticket_->message) {
    out.append(QVariantMap{{QStringLiteral("text"), QString::fromStdString(m.message)},
                           {QStringLiteral("time"), formatPanelDate(m.createdAt, QStringLiteral("MM-dd HH:mm"))},
                           {QStringLiteral("mine"), m.isMe}});
  }
  return out;
}

void TicketDetailModel::load() {
  loading_ = true;
  emit changed();
  scope_.spawn([this] { return doLoad(); });
}

QCoro::Task<> TicketDetailModel::doLoad() {
  UserNotifier* notifier = session();
  ApiResult<Ticket> ticket = std::unexpected(unavailable());
  if (notifier) ticket = co_await notifier->getTicketDetail(ticketId_);
  loading_ = false;
  if (ticket) {
    ticket_ = *ticket;
    errorText_.clear();
  } else {
    // A ticket shown before stays on screen.
    errorText_ = formatPanelError(ticket.error().message);
  }
  // `changed` comes before `loaded`, so a handler of `loaded` already finds the new messages in
  // the properties.
  emit changed();
  if (ticket) emit loaded();
}

void TicketDetailModel::reply(const QString& text) {
  const QString trimmed = text.trimmed();
  // `sending_` is set before the spawn, so a second tap is refused even while the first reply is
  // still waiting.
  if (trimmed.isEmpty() || sending_) return;
  sending_ = true;
  emit changed();
  scope_.spawn([this, trimmed] { return doReply(trimmed); });
}

QCoro::Task<> TicketDetailModel::doReply(QString text) {
  UserNotifier* notifier = session();
  ApiResult<bool> done = std::unexpected(unavailable());
  if (notifier) done = co_await notifier->replyTicket(ticketId_, text);
  if (done) {
    emit replied();
    // `doLoad()` clears `loading_` but doesn't set it; `load()` normally does that, so it is done
    // by hand here. Awaiting the reload keeps `sending_` true until the fetch that follows the
    // reply has ended.
    loading_ = true;
    emit changed();
    co_await doLoad();
  } else {
    // Without `replied` the page isn't told to clear the input, and `errorText_` is left to failed
    // fetches.
    notify(formatPanelError(done.error().message), StatusNotices::Tone::error);
  }
  sending_ = false;
  emit changed();
}

// ---- a new ticket -----------------------------------------------------------------

TicketForm::TicketForm(QObject* parent) : QObject(parent) {}

void TicketForm::submit(const QString& subject, const QString& details, int level) {
  if (submitting_) return;
  const QString s = subject.trimmed();
  const QString d = details.trimmed();
  // The subject is checked first and one field is reported at a time: with "  " and "" the page
  // hears of "subject" alone.
  if (s.isEmpty()) return emit invalid(QStringLiteral("subject"), texts()->ticketEnterSubjectShort());
  if (d.isEmpty()) return emit invalid(QStringLiteral("details"), texts()->ticketEnterDetailsPlaceholder());
  submitting_ = true;
  emit changed();
  scope_.spawn([this, s, d, level] { return doSubmit(s, d, level); });
}

QCoro::Task<> TicketForm::doSubmit(QString subject, QString details, int level) {
  UserNotifier* notifier = session();
  ApiResult<bool> done = std::unexpected(unavailable());
  // Details go before the subject here. Both are `QString`, so swapping them would still compile.
  if (notifier) done = co_await notifier->saveTicket(level, details, subject);
  submitting_ = false;
  emit changed();
  if (!done) co_return notify(formatPanelError(done.error().message), StatusNotices::Tone::error);
  notify(texts()->ticketSubmitted(), StatusNotices::Tone::success);
  emit submitted();
}

}  // namespace norvane::panel
