#include "app/panel/pages/code_sender.h"

#include "app/panel/pages/panel_auth.h"

namespace norvane::panel {
namespace {

QCoro::Task<> sendAndReport(QString email, bool forgetPassword, std::function<void(bool)> done) {
  const bool sent = co_await PanelAuth::instance()->sendEmailCode(std::move(email), forgetPassword);
  done(sent);
}

}  // namespace

CodeSender::CodeSender(QObject* parent) : QObject(parent), alive_(std::make_shared<Alive>(Alive{this})) {
  timer_.setInterval(1000);
  connect(&timer_, &QTimer::timeout, this, &CodeSender::tick);
}

CodeSender::~CodeSender() { alive_->sender = nullptr; }

void CodeSender::send(const QString& email) {
  if (!ready()) return;
  sending_ = true;
  emit changed();
  std::function<void(bool)> done = [alive = alive_](bool sent) {
    if (alive->sender) alive->sender->answered(sent);
  };
  PanelAuth::instance()->spawn([email, forget = forgetPassword_, done = std::move(done)]() mutable {
    return sendAndReport(email, forget, std::move(done));
  });
}

void CodeSender::answered(bool sent) {
  sending_ = false;
  if (sent) {
    secondsLeft_ = kCountdown;
    timer_.start();
  }
  emit changed();
}

void CodeSender::tick() {
  if (secondsLeft_ <= 0) {
    timer_.stop();
    return;
  }
  if (--secondsLeft_ == 0) timer_.stop();
  emit changed();
}

}  // namespace norvane::panel
