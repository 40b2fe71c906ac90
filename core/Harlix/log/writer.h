// The one thread that writes log lines to their output, so that logging never
// waits for the output on the caller's thread (a worker). Callers queue a line
// and return; a full queue drops the line and counts it, and the count is
// written in a line of its own once the writer has caught up.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "Harlix/log/printer.h"

namespace harlix::log {

inline constexpr std::size_t kLineQueueCapacity = 4096;

class LineWriter {
 public:
  // Receives formatted lines, many at a time, in the order they were queued;
  // called by one thread at a time.
  using Sink = std::function<void(std::string_view text)>;

  // Starts the writer thread. `colour` as for FormatLine.
  LineWriter(Sink sink, bool colour, std::size_t capacity = kLineQueueCapacity);
  // Writes what is still queued, then ends the thread.
  ~LineWriter();
  LineWriter(const LineWriter&) = delete;
  LineWriter& operator=(const LineWriter&) = delete;

  // Queues a line logged now and returns at once; false when the queue is
  // full and the line was dropped (and counted).
  bool Push(PrintLevel level, std::string msg);
  // Writes every line queued so far on the calling thread before returning
  // (it blocks: for the end of a process and for tests).
  void Flush();
  // Flush, then write a line logged now that is never dropped (the last line
  // of a process that is about to end).
  void FlushWith(PrintLevel level, std::string msg);

 private:
  struct Line {
    std::chrono::system_clock::time_point time;
    PrintLevel level;
    std::string msg;
  };

  void Run();
  // Takes the queue and the drop count and writes them, then `last` when given.
  void WriteQueued(const Line* last);

  const Sink sink_;
  const bool colour_;
  const std::size_t capacity_;

  std::mutex mu_;  // guards the fields below; never held while writing
  std::condition_variable wake_;
  std::vector<Line> queue_;
  std::size_t dropped_ = 0;
  bool idle_ = false;  // the writer waits for a line: the next Push wakes it
  bool stop_ = false;

  // Held while a batch is taken and written, so batches reach the sink whole
  // and in queue order whichever thread writes them.
  std::mutex out_mu_;
  std::vector<Line> batch_;  // swapped with queue_, so both keep their capacity
  std::thread thread_;
};

}  // namespace harlix::log
