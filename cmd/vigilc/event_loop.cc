#include "cmd/vigilc/event_loop.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <ctime>

namespace vigilc {

EventLoop::~EventLoop() {
  if (epoll_ >= 0) ::close(epoll_);
}

int EventLoop::Open() {
  epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
  return epoll_ < 0 ? errno : 0;
}

int EventLoop::Watch(int fd, Waiter& w) {
  epoll_event ev{};
  ev.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
  ev.data.ptr = &w;
  return ::epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &ev) == 0 ? 0 : errno;
}

int EventLoop::Poll(const Clock::duration* timeout) {
  constexpr int kEvents = 256;
  epoll_event events[kEvents];
  int n = -1;
  if (timeout != nullptr && finePoll_) {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(*timeout).count();
    const timespec ts{static_cast<std::time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
    n = ::epoll_pwait2(epoll_, events, kEvents, &ts, nullptr);
    // A kernel before 5.11, or a filter that refuses the call: wait in whole
    // milliseconds from now on.
    if (n < 0 && (errno == ENOSYS || errno == EPERM)) finePoll_ = false;
  }
  if (timeout == nullptr || !finePoll_) {
    int ms = -1;
    if (timeout != nullptr)
      ms = static_cast<int>(
          std::min<long long>(std::chrono::ceil<std::chrono::milliseconds>(*timeout).count(), INT_MAX));
    n = ::epoll_wait(epoll_, events, kEvents, ms);
  }
  if (n < 0) return errno == EINTR ? 0 : errno;
  // Take every woken coroutine first, then resume them: a resumed coroutine
  // may close its descriptor and free its waiter.
  std::coroutine_handle<> woken[kEvents];
  int count = 0;
  for (int i = 0; i < n; ++i) {
    auto& w = *static_cast<Waiter*>(events[i].data.ptr);
    w.events |= events[i].events;
    if (w.handle) woken[count++] = std::exchange(w.handle, {});
  }
  for (int i = 0; i < count; ++i) woken[i].resume();
  return 0;
}

}  // namespace vigilc
