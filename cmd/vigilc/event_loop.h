// One thread, many tasks: coroutines that wait for their descriptors on one
// epoll instance, and one alarm.
//
// A Job is a coroutine that runs on its own once started and frees itself when
// it returns; a Task<T> is a coroutine that runs when another one awaits it and
// hands back its result. Descriptors are watched edge-triggered, so every
// operation tries its system call first and waits only when that would block;
// any change on the descriptor wakes its waiter, which then tries again.
#pragma once

#include <sys/epoll.h>

#include <chrono>
#include <coroutine>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <utility>

namespace vigilc {

class [[nodiscard]] Job {
 public:
  struct promise_type {
    Job get_return_object() { return Job(std::coroutine_handle<promise_type>::from_promise(*this)); }
    std::suspend_always initial_suspend() noexcept { return {}; }
    std::suspend_never final_suspend() noexcept { return {}; }
    void return_void() {}
    void unhandled_exception() { std::terminate(); }
  };

  Job(Job&& other) noexcept : handle_(std::exchange(other.handle_, {})) {}
  Job& operator=(Job&&) = delete;
  ~Job() {
    if (handle_) handle_.destroy();
  }

  // Runs the job until it first waits; from then on it belongs to itself.
  void Start() { std::exchange(handle_, {}).resume(); }

 private:
  explicit Job(std::coroutine_handle<promise_type> h) : handle_(h) {}
  std::coroutine_handle<promise_type> handle_;
};

template <class T>
class [[nodiscard]] Task {
 public:
  struct promise_type {
    T value{};
    std::exception_ptr error;
    std::coroutine_handle<> continuation;

    Task get_return_object() { return Task(std::coroutine_handle<promise_type>::from_promise(*this)); }
    std::suspend_always initial_suspend() noexcept { return {}; }
    auto final_suspend() noexcept {
      struct Resume {
        bool await_ready() noexcept { return false; }
        std::coroutine_handle<> await_suspend(std::coroutine_handle<promise_type> h) noexcept {
          return h.promise().continuation;
        }
        void await_resume() noexcept {}
      };
      return Resume{};
    }
    void return_value(T v) { value = std::move(v); }
    void unhandled_exception() { error = std::current_exception(); }
  };

  Task(Task&& other) noexcept : handle_(std::exchange(other.handle_, {})) {}
  Task& operator=(Task&&) = delete;
  ~Task() {
    if (handle_) handle_.destroy();
  }

  bool await_ready() const noexcept { return false; }
  std::coroutine_handle<> await_suspend(std::coroutine_handle<> awaiting) noexcept {
    handle_.promise().continuation = awaiting;
    return handle_;
  }
  T await_resume() {
    if (handle_.promise().error) std::rethrow_exception(handle_.promise().error);
    return std::move(handle_.promise().value);
  }

 private:
  explicit Task(std::coroutine_handle<promise_type> h) : handle_(h) {}
  std::coroutine_handle<promise_type> handle_;
};

// The one coroutine that waits on a descriptor, and the events the loop has
// seen on it (epoll's bits), which its owner clears as it learns that they
// no longer hold.
struct Waiter {
  std::coroutine_handle<> handle;
  std::uint32_t events = 0;
};

// A suspended coroutine in a queue. The node lives in the coroutine's own
// frame (in its awaiter), so queueing never allocates.
struct Parked {
  std::coroutine_handle<> handle;
  Parked* next = nullptr;
};

class ParkedQueue {
 public:
  void Push(Parked& p) {
    p.next = nullptr;
    (head_ ? tail_->next : head_) = &p;
    tail_ = &p;
  }
  void PushFront(Parked& p) {
    p.next = head_;
    if (!head_) tail_ = &p;
    head_ = &p;
  }
  bool Empty() const { return head_ == nullptr; }
  Parked* Pop() {
    Parked* p = head_;
    if (p) head_ = p->next;
    return p;
  }

 private:
  Parked* head_ = nullptr;
  Parked* tail_ = nullptr;
};

using Clock = std::chrono::steady_clock;

// What the loop calls when its alarm goes off.
class Alarm {
 public:
  virtual void Ring() = 0;

 protected:
  ~Alarm() = default;
};

class EventLoop {
 public:
  EventLoop() = default;
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;
  ~EventLoop();

  // Makes the epoll instance; gives 0 or the error number.
  int Open();

  // Watches fd until it is closed: every change of its state wakes w's
  // coroutine, if one waits. Gives 0 or the error number.
  int Watch(int fd, Waiter& w);

  // Suspends the awaiting coroutine until w is woken.
  auto Wait(Waiter& w) {
    struct Awaiter {
      Waiter& w;
      bool await_ready() const noexcept { return false; }
      void await_suspend(std::coroutine_handle<> h) noexcept { w.handle = h; }
      void await_resume() const noexcept {}
    };
    return Awaiter{w};
  }

  // Resumes p's coroutine on the loop's next turn, not from within the caller.
  void Post(Parked& p) { posted_.Push(p); }

  // The one alarm: once the time at has come, the loop calls alarm.Ring(),
  // from the loop and once. Setting it again replaces the alarm set before.
  void SetAlarm(Clock::time_point at, Alarm& alarm) {
    alarmAt_ = at;
    alarm_ = &alarm;
  }
  void ClearAlarm() { alarm_ = nullptr; }

  // Runs posted coroutines, the alarm and the coroutines whose descriptors
  // changed until done() holds. Gives 0, or the error number when the loop
  // cannot wait.
  template <class Done>
  int Run(Done done) {
    while (!done()) {
      if (Parked* p = posted_.Pop()) {
        p->handle.resume();
        continue;
      }
      if (alarm_ == nullptr) {
        if (const int err = Poll(nullptr)) return err;
        continue;
      }
      const Clock::duration left = alarmAt_ - Clock::now();
      if (left <= Clock::duration::zero()) {
        std::exchange(alarm_, nullptr)->Ring();
        continue;
      }
      if (const int err = Poll(&left)) return err;
    }
    return 0;
  }

 private:
  // Waits until a descriptor changes, or at most *timeout when given.
  int Poll(const Clock::duration* timeout);

  int epoll_ = -1;
  ParkedQueue posted_;
  Alarm* alarm_ = nullptr;
  Clock::time_point alarmAt_;
  bool finePoll_ = true;  // epoll_pwait2 is there, which waits less than a millisecond
};

}  // namespace vigilc
