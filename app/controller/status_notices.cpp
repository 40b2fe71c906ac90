/*
 * Keeps a queue of messages and at most one on screen. New ones join at the back, a replacement at
 * the front, and process() moves the front one to the screen when that is free and starts its
 * timer. The timer, a cancel and a pressed action all end in remove(), which frees the screen and
 * calls process() again.
 */
#include "app/controller/status_notices.h"

#include <QUuid>

#include "app/applog/diagnostic_log.h"

namespace norvane {

StatusNotices::StatusNotices(QObject* parent, std::chrono::milliseconds duration)
    : QObject(parent), duration_(duration) {
  timer_.setSingleShot(true);
  connect(&timer_, &QTimer::timeout, this, [this] {
    if (current_) remove(current_->id);
  });
}

void StatusNotices::message(const QString& text, std::optional<ActionState> actionState) {
  waiting_.push_back(
      Message{QUuid::createUuid().toString(QUuid::WithoutBraces), text, duration_, std::move(actionState)});
  CommonPrint::instance().log(QStringLiteral("message: ") + text);
  process();
}

void StatusNotices::message(const QString& text, Tone tone) {
  waiting_.push_back(Message{QUuid::createUuid().toString(QUuid::WithoutBraces), text, duration_, std::nullopt, tone});
  CommonPrint::instance().log(QStringLiteral("message: ") + text);
  process();
}

void StatusNotices::replaceShown(const QString& text, Tone tone, std::chrono::milliseconds duration) {
  waiting_.push_front(Message{QUuid::createUuid().toString(QUuid::WithoutBraces), text, duration, std::nullopt, tone});
  CommonPrint::instance().log(QStringLiteral("message: ") + text);
  // The old notice is cleared without a signal; process() then shows the new one and emits once,
  // so bindings go straight from one to the other.
  if (current_) {
    timer_.stop();
    current_.reset();
  }
  process();
}

QString StatusNotices::currentTone() const {
  switch (current_ ? current_->tone : Tone::neutral) {
    case Tone::success:
      return QStringLiteral("success");
    case Tone::error:
      return QStringLiteral("error");
    case Tone::neutral:
      break;
  }
  return QStringLiteral("neutral");
}

void StatusNotices::process() {
  // Does nothing while a notice is up, so a newly queued message cannot cut it short.
  if (current_ || waiting_.empty()) return;
  current_ = std::move(waiting_.front());
  waiting_.pop_front();
  timer_.start(current_->duration);
  emit currentChanged();
}

void StatusNotices::remove(const QString& id) {
  if (!current_ || current_->id != id) return;
  timer_.stop();
  // `id` may refer to the shown message's own text, as in the timer's call, so it must not be read
  // after this.
  current_.reset();
  emit currentChanged();
  process();
}

void StatusNotices::cancel(const QString& id) {
  // A message is either waiting or shown, so both places are tried; an unknown id changes nothing.
  std::erase_if(waiting_, [&id](const Message& message) { return message.id == id; });
  remove(id);
}

void StatusNotices::runAction() {
  if (!current_ || !current_->actionState) return;
  // Copied because cancel() destroys the shown message together with its action. Running it last
  // lets an action that posts a notice find the queue already moved on.
  const auto action = current_->actionState->action;
  cancel(current_->id);
  if (action) action();
}

QString StatusNotices::currentActionLabel() const {
  return current_ && current_->actionState ? current_->actionState->label : QString();
}

}  // namespace norvane
