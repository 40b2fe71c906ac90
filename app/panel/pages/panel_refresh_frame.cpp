#include "app/panel/pages/panel_refresh_frame.h"

#include "app/l10n/app_localizations.h"
#include "app/panel/pages/panel_auth.h"

namespace norvane::panel {

// What a running request reaches its frame through: cleared when the frame
// goes, so that a late end touches nothing.
struct PanelRefreshFrame::Shared {
  PanelRefreshFrame* frame = nullptr;
};

PanelRefreshFrame::PanelRefreshFrame(QObject* parent)
    : QObject(parent),
      report_([](const QString& text) { PanelAuth::instance()->notify(text, StatusNotices::Tone::error); }),
      shared_(std::make_shared<Shared>(Shared{this})) {}

PanelRefreshFrame::~PanelRefreshFrame() { shared_->frame = nullptr; }

bool PanelRefreshFrame::runPanelRequest(Request request, bool forceBlocking, const QString& key) {
  if (!keys_.isEmpty()) return false;
  const bool blocking = forceBlocking || !loadedOnce_;
  keys_.insert(key);
  ++(blocking ? blockingCount_ : backgroundCount_);
  update();
  // The request's coroutine is owned by the app-wide scope: a session call
  // runs to its end even when the page is closed meanwhile.
  PanelAuth::instance()->spawn([shared = shared_, request = std::move(request), key, blocking]() mutable {
    return run(std::move(shared), std::move(request), key, blocking);
  });
  return true;
}

QCoro::Task<> PanelRefreshFrame::run(std::shared_ptr<Shared> shared, Request request, QString key, bool blocking) {
  std::optional<QString> failure;
  try {
    failure = co_await request();
  } catch (const std::exception& error) {
    failure = QString::fromUtf8(error.what());
  }
  PanelRefreshFrame* frame = shared->frame;
  if (!frame) co_return;
  frame->keys_.remove(key);
  --(blocking ? frame->blockingCount_ : frame->backgroundCount_);
  frame->loadedOnce_ = true;
  frame->failure_ = failure ? failure->trimmed() : QString();
  if (failure && frame->failure_.isEmpty()) frame->failure_ = AppLocalizations::current()->unknown();
  if (!frame->failure_.isEmpty() && frame->report_) frame->report_(frame->failure_);
  frame->update();
  emit frame->finished(!failure);
}

void PanelRefreshFrame::update() {
  blocking_ = blockingCount_ > 0;
  refreshing_ = backgroundCount_ > 0;
  emit changed();
}

bool PanelRefreshFrame::loadAccount(bool forceBlocking, bool refreshSubscribe) {
  return runPanelRequest([refreshSubscribe] { return PanelAuth::instance()->loadAccount(refreshSubscribe); },
                         forceBlocking);
}

}  // namespace norvane::panel
