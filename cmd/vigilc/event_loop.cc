#include "cmd/vigilc/event_loop.h"

#include <unistd.h>

#include <cerrno>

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

int EventLoop::Poll() {
  constexpr int kEvents = 256;
  epoll_event events[kEvents];
  const int n = ::epoll_wait(epoll_, events, kEvents, -1);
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
