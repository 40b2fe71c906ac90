// The transient notices of the app frame: messages wait in arrival order
// and are shown one at a time, each for 3 s; dismissing the shown one (or
// pressing its action) shows the next at once. The root's notice area
// binds to `current`.
#pragma once

#include <QtQml/qqmlregistration.h>

#include <QObject>
#include <QString>
#include <QTimer>
#include <chrono>
#include <deque>
#include <functional>
#include <optional>

namespace norvane {

class StatusNotices : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_UNCREATABLE("owned by AppController")
  Q_PROPERTY(bool shown READ shown NOTIFY currentChanged)
  Q_PROPERTY(QString currentId READ currentId NOTIFY currentChanged)
  Q_PROPERTY(QString currentText READ currentText NOTIFY currentChanged)
  Q_PROPERTY(QString currentActionLabel READ currentActionLabel NOTIFY currentChanged)
  // The shown message's tone: "neutral", "success" (green) or "error"
  // (the error colours).
  Q_PROPERTY(QString currentTone READ currentTone NOTIFY currentChanged)

 public:
  static constexpr std::chrono::milliseconds kDuration{3000};

  enum class Tone { neutral, success, error };

  struct ActionState {
    QString label;
    std::function<void()> action;
  };
  struct Message {
    QString id;  // a UUID (version 4) text
    QString text;
    std::chrono::milliseconds duration = kDuration;
    std::optional<ActionState> actionState;
    Tone tone = Tone::neutral;
  };

  explicit StatusNotices(QObject* parent = nullptr, std::chrono::milliseconds duration = kDuration);

  // Queues the text; logs "message: <text>".
  void message(const QString& text, std::optional<ActionState> actionState);
  Q_INVOKABLE void message(const QString& text) { message(text, std::nullopt); }
  // Queues the text in the tone.
  void message(const QString& text, Tone tone);
  // Shows the text in the tone for `duration` at once: the notice on screen
  // is dismissed and this one takes its place, ahead of any waiting.
  void replaceShown(const QString& text, Tone tone, std::chrono::milliseconds duration);
  // Removes the message (waiting or shown); a shown one makes room at once.
  Q_INVOKABLE void cancel(const QString& id);
  // Cancels the shown message, then runs its action.
  Q_INVOKABLE void runAction();

  bool shown() const { return current_.has_value(); }
  QString currentId() const { return current_ ? current_->id : QString(); }
  QString currentText() const { return current_ ? current_->text : QString(); }
  QString currentActionLabel() const;
  QString currentTone() const;
  std::size_t waitingCount() const { return waiting_.size(); }

 signals:
  void currentChanged();

 private:
  void process();
  void remove(const QString& id);

  std::deque<Message> waiting_;
  std::optional<Message> current_;
  std::chrono::milliseconds duration_;
  QTimer timer_;
};

}  // namespace norvane
