// The send-code button's state: a press asks the panel for an e-mail code,
// and a code sent starts a 60 s countdown during which the button is off.
// Belongs to its field: when the page goes, its timer stops and a late
// answer is dropped.
#pragma once

#include <QtQml/qqmlregistration.h>

#include <QObject>
#include <QTimer>
#include <memory>
#include <optional>

namespace norvane::panel {

class CodeSender : public QObject {
  Q_OBJECT
  QML_ELEMENT

  Q_PROPERTY(int secondsLeft READ secondsLeft NOTIFY changed)
  Q_PROPERTY(bool sending READ sending NOTIFY changed)
  Q_PROPERTY(bool ready READ ready NOTIFY changed)
  // The recovery page asks for a password-reset code.
  Q_PROPERTY(bool forgetPassword MEMBER forgetPassword_ NOTIFY changed)

 public:
  static constexpr int kCountdown = 60;

  explicit CodeSender(QObject* parent = nullptr);
  ~CodeSender() override;

  int secondsLeft() const { return secondsLeft_; }
  bool sending() const { return sending_; }
  bool ready() const { return secondsLeft_ == 0 && !sending_; }

  Q_INVOKABLE void send(const QString& email);

 signals:
  void changed();

 private:
  struct Alive {
    CodeSender* sender;
  };
  void answered(std::optional<bool> answer);
  void tick();

  int secondsLeft_ = 0;
  bool sending_ = false;
  bool forgetPassword_ = false;
  QTimer timer_;
  std::shared_ptr<Alive> alive_;
};

}  // namespace norvane::panel
