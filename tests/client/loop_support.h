// Running the command's event loop from a test.
#pragma once

#include <gtest/gtest.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <ctime>
#include <utility>

#include "cmd/vigilc/event_loop.h"

namespace vigilc_test {

// Runs task in a job of its own: out takes its result, and done tells that it
// has ended.
template <class T>
vigilc::Job Drive(vigilc::Task<T> task, T& out, bool& done) {
  out = co_await task;
  done = true;
}

// Runs loop until done() holds, or for limit: whether time ran out.
template <class Done>
bool RunsOutOfTime(vigilc::EventLoop& loop, Done done, std::chrono::milliseconds limit) {
  const int timer = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
  const itimerspec at{{}, {static_cast<std::time_t>(limit.count() / 1000), (limit.count() % 1000) * 1'000'000}};
  EXPECT_EQ(timerfd_settime(timer, 0, &at, nullptr), 0);
  vigilc::Waiter w;  // wakes the loop, and nobody else
  EXPECT_EQ(loop.Watch(timer, w), 0);
  bool late = false;
  EXPECT_EQ(loop.Run([&] {
    std::uint64_t expired;
    late = read(timer, &expired, sizeof expired) == sizeof expired;
    return late || done();
  }),
            0);
  close(timer);
  return late;
}

}  // namespace vigilc_test
