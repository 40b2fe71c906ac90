/*
 * Sends a code request through PanelAuth and runs the button's countdown on a one-second timer.
 * Control goes from send to the coroutine and back through answered, then tick counts down to
 * zero.
 */
#include "app/panel/pages/code_sender.h"

#include "app/panel/pages/panel_auth.h"

namespace norvane::panel {
namespace {

QCoro::Task<> sendAndReport(QString email, bool forgetPassword, std::function<void(std::optional<bool>)> done) {
  const std::optional<bool> sent = co_await PanelAuth::instance()->sendEmailCode(std::move(email), forgetPassword);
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
  std::function<void(std::optional<bool>)> done = [alive = alive_](std::optional<bool> sent) {
    // The callback holds the shared Alive, not the sender itself; the destructor nulls the
    // pointer, so a late answer stops here.
    if (alive->sender) alive->sender->answered(sent);
  };
  PanelAuth::instance()->spawn([email, forget = forgetPassword_, done = std::move(done)]() mutable {
    return sendAndReport(email, forget, std::move(done));
  });
}

void CodeSender::answered(std::optional<bool> answer) {
  // Reached only while the field is shown: a closed page hears nothing.
  if (answer) PanelAuth::instance()->reportCodeSent(*answer);
  const bool sent = answer.value_or(false);
  // A failed or absent answer skips the countdown, so the button is ready again at once; both
  // fields change before the one signal.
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
