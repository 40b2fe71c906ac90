#include "Harlix/log/writer.h"

#include <utility>

#include "Harlix/common/errors/format.h"

namespace harlix::log {

LineWriter::LineWriter(Sink sink, bool colour, std::size_t capacity)
    : sink_(std::move(sink)), colour_(colour), capacity_(capacity) {
  thread_ = std::thread([this] { Run(); });
}

LineWriter::~LineWriter() {
  {
    std::lock_guard lk(mu_);
    stop_ = true;
  }
  wake_.notify_one();
  thread_.join();
}

bool LineWriter::Push(PrintLevel level, std::string msg) {
  const auto now = std::chrono::system_clock::now();
  bool wake = false;
  {
    std::lock_guard lk(mu_);
    if (queue_.size() >= capacity_) {
      ++dropped_;
      return false;
    }
    queue_.push_back(Line{now, level, std::move(msg)});
    wake = std::exchange(idle_, false);
  }
  // Only an idle writer needs the wake-up; a busy one comes back for more.
  if (wake) wake_.notify_one();
  return true;
}

void LineWriter::Flush() { WriteQueued(nullptr); }

void LineWriter::FlushWith(PrintLevel level, std::string msg) {
  const Line last{std::chrono::system_clock::now(), level, std::move(msg)};
  WriteQueued(&last);
}

void LineWriter::Run() {
  for (;;) {
    {
      std::unique_lock lk(mu_);
      while (queue_.empty() && dropped_ == 0 && !stop_) {
        idle_ = true;
        wake_.wait(lk);
      }
      idle_ = false;
      if (stop_ && queue_.empty() && dropped_ == 0) return;
    }
    WriteQueued(nullptr);
  }
}

void LineWriter::WriteQueued(const Line* last) {
  std::lock_guard out(out_mu_);
  std::size_t dropped;
  {
    std::lock_guard lk(mu_);
    batch_.swap(queue_);
    dropped = std::exchange(dropped_, 0);
  }
  // Lines are dropped only while the queue is full, so every dropped line
  // came after every line of this batch: the count follows the batch.
  std::string text;
  for (const Line& l : batch_) text += FormatLine(l.time, l.level, l.msg, colour_);
  batch_.clear();
  if (dropped > 0) {
    text += FormatLine(std::chrono::system_clock::now(), PrintLevel::kWarning,
                       Sprintf("log: %d lines dropped", dropped), colour_);
  }
  if (last) text += FormatLine(last->time, last->level, last->msg, colour_);
  if (!text.empty()) sink_(text);
}

}  // namespace harlix::log
