// The account's support tickets: the list, one ticket with its messages and
// the reply, and the form of a new ticket.
#pragma once

#include <QtQml/qqmlregistration.h>
#include <qcoro/qcorotask.h>

#include <QObject>
#include <QVariantList>
#include <optional>

#include "app/common/task_scope.h"
#include "app/panel/pages/panel_refresh_frame.h"
#include "app/panel/panel_records.h"

namespace norvane::panel {

// A ticket's status as the list shows it: closed wins over replied.
QString ticketStatusText(std::int64_t status, std::int64_t replyStatus);
// The chip's colour kind of the same cases: "closed", "replied", "pending".
QString ticketStatusKind(std::int64_t status, std::int64_t replyStatus);
// "Low", "Medium", "High"; "Unknown" for any other level.
QString ticketPriorityText(std::int64_t level);
// The list's entry of a ticket: {id, subject, statusText, statusKind,
// priority, created}.
QVariantMap ticketEntry(const Ticket& ticket);

class TicketsModel : public QObject {
  Q_OBJECT
  QML_ELEMENT

  Q_PROPERTY(norvane::panel::PanelRefreshFrame* frame READ frame CONSTANT)
  Q_PROPERTY(QVariantList tickets READ tickets NOTIFY changed)

 public:
  explicit TicketsModel(QObject* parent = nullptr);
  PanelRefreshFrame* frame() { return &frame_; }
  QVariantList tickets() const { return tickets_; }

  // Loads the list through the page's frame; false when another request
  // of the page runs.
  Q_INVOKABLE bool load(bool forceBlocking = false);

 signals:
  void changed();

 private:
  PanelRefreshFrame frame_;
  QVariantList tickets_;
};

class TicketDetailModel : public QObject {
  Q_OBJECT
  QML_ELEMENT

  Q_PROPERTY(double ticketId READ ticketId WRITE setTicketId NOTIFY changed)
  Q_PROPERTY(bool loading READ loading NOTIFY changed)
  Q_PROPERTY(bool hasTicket READ hasTicket NOTIFY changed)
  // The subject; "" without a ticket.
  Q_PROPERTY(QString subject READ subject NOTIFY changed)
  // Whether the ticket takes replies (status 0).
  Q_PROPERTY(bool open READ open NOTIFY changed)
  // The last failed fetch as the user reads it; "" without one.
  Q_PROPERTY(QString errorText READ errorText NOTIFY changed)
  // {text, time, mine} per message, in the panel's order.
  Q_PROPERTY(QVariantList messages READ messages NOTIFY changed)
  Q_PROPERTY(bool sending READ sending NOTIFY changed)

 public:
  explicit TicketDetailModel(QObject* parent = nullptr);
  double ticketId() const { return static_cast<double>(ticketId_); }
  void setTicketId(double id);
  bool loading() const { return loading_; }
  bool hasTicket() const { return ticket_.has_value(); }
  QString subject() const { return ticket_ ? QString::fromStdString(ticket_->subject) : QString(); }
  bool open() const { return ticket_ && ticket_->status == 0; }
  QString errorText() const { return errorText_; }
  QVariantList messages() const;
  bool sending() const { return sending_; }

  Q_INVOKABLE void load();
  // Sends the trimmed text; nothing for blank text or while one is sent.
  Q_INVOKABLE void reply(const QString& text);

 signals:
  void changed();
  // A fetch brought the ticket: the newest message is to be shown.
  void loaded();
  // The reply reached the panel: the input is to be cleared.
  void replied();

 private:
  QCoro::Task<> doLoad();
  QCoro::Task<> doReply(QString text);
  std::int64_t ticketId_ = 0;
  bool loading_ = true;
  std::optional<Ticket> ticket_;
  QString errorText_;
  bool sending_ = false;
  TaskScope scope_;
};

class TicketForm : public QObject {
  Q_OBJECT
  QML_ELEMENT

  Q_PROPERTY(bool submitting READ submitting NOTIFY changed)

 public:
  explicit TicketForm(QObject* parent = nullptr);
  bool submitting() const { return submitting_; }

  // Checks the two texts (blank ones are refused with the field's message
  // through `invalid`), then sends the ticket with both trimmed.
  Q_INVOKABLE void submit(const QString& subject, const QString& details, int level);

 signals:
  void changed();
  // "subject" or "details", and the message the field shows.
  void invalid(const QString& field, const QString& message);
  void submitted();

 private:
  QCoro::Task<> doSubmit(QString subject, QString details, int level);
  bool submitting_ = false;
  TaskScope scope_;
};

}  // namespace norvane::panel
