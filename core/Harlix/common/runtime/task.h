// The engine's task type and clock. A task is a coroutine; awaiting one runs
// it to completion in the awaiting task. Start independent tasks through a
// TaskGroup (task_group.h).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>

namespace harlix {

template <class T = void>
using Task = boost::asio::awaitable<T>;

using Clock = std::chrono::steady_clock;
using TimePoint = Clock::time_point;
using Duration = Clock::duration;

// The zero time point means "no deadline".
inline constexpr TimePoint kNoDeadline{};

}  // namespace harlix
