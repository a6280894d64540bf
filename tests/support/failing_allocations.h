#pragma once

// Memory running out at a chosen allocation: operator new throws std::bad_alloc at the n-th
// allocation counted from when it was armed. A test binary that uses it links
// failing_allocations.cpp, which replaces the global operator new and delete.
//
// Work that may end the process where it should fail (a std::bad_alloc out of a noexcept
// function is std::terminate) runs in a child process per try (in_child), so that one such
// allocation fails that try alone and is reported with its number.

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <new>
#include <vector>

namespace tarnel::test_support {

// The allocation, counted from when it was armed, that fails; 0 fails none.
inline std::atomic<int64_t> g_fail_at{0};
inline std::atomic<int64_t> g_allocations{0};

inline void* failing_allocate(size_t n) {
  const int64_t fail_at = g_fail_at.load(std::memory_order_relaxed);
  if (fail_at > 0 && g_allocations.fetch_add(1, std::memory_order_relaxed) + 1 == fail_at) {
    throw std::bad_alloc();
  }
  void* p = std::malloc(n == 0 ? 1 : n);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}

// From now on, the n-th allocation fails (n == 0: none fails, but all are counted).
inline void fail_allocation(int64_t n) {
  g_allocations = 0;
  g_fail_at = n > 0 ? n : INT64_MAX;
}
// Stops failing and counting; how many allocations were made since armed.
inline int64_t disarm() {
  g_fail_at = 0;
  return g_allocations.load();
}

// The exit code of a child whose body threw something other than std::bad_alloc.
inline constexpr int kThrew = 100;

// While one lives, no allocation fails or counts: for a test's own checks between the calls
// it tries.
class SuspendFailures {
 public:
  SuspendFailures() : fail_at_(g_fail_at.exchange(0)) {}
  ~SuspendFailures() { g_fail_at = fail_at_; }
  SuspendFailures(const SuspendFailures&) = delete;
  SuspendFailures& operator=(const SuspendFailures&) = delete;

 private:
  int64_t fail_at_;
};

// What one try in a child process came to.
struct ChildRun {
  int exit_code = -1;       // the body's, or -1 when the child did not exit (a signal)
  int signal = 0;           // what ended a child that did not exit
  int64_t allocations = 0;  // made while armed (as far as the child got to tell)
  bool escaped = false;     // std::bad_alloc left the body
  bool ended_cleanly() const { return exit_code == 0; }
};

// Runs body() in a child process with the n-th allocation failing (0: none); body returns 0
// when what it checked held, or a code of its own (1-99) naming what did not (kThrew for
// any other exception out of it). A
// std::bad_alloc out of body counts as escaped, not as a failure: the caller decides. The
// child never returns into the test: it ends by _exit.
template <class F>
ChildRun in_child(int64_t n, F&& body) {
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) std::abort();
  const pid_t pid = ::fork();
  if (pid < 0) std::abort();
  if (pid == 0) {
    ::close(pipe_fds[0]);
    int code = 0;
    bool escaped = false;
    fail_allocation(n);
    try {
      code = body();
    } catch (const std::bad_alloc&) {
      escaped = true;
    } catch (const std::exception& e) {
      std::fprintf(stderr, "allocation %lld: %s\n", static_cast<long long>(n), e.what());
      code = kThrew;
    }
    const int64_t made = disarm();
    const int64_t report[2] = {made, escaped ? 1 : 0};
    (void)!::write(pipe_fds[1], report, sizeof report);
    ::_exit(code);
  }
  ::close(pipe_fds[1]);
  ChildRun run;
  int64_t report[2] = {0, 0};
  if (::read(pipe_fds[0], report, sizeof report) == static_cast<ssize_t>(sizeof report)) {
    run.allocations = report[0];
    run.escaped = report[1] != 0;
  }
  ::close(pipe_fds[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
  }
  if (WIFEXITED(status)) {
    run.exit_code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    run.signal = WTERMSIG(status);
  }
  return run;
}

// The allocations to fail of work that makes `allocations` of them: every one of the first
// `first`, about `spread` spread evenly over the middle, and every one of the last `last`.
inline std::vector<int64_t> failure_points(int64_t allocations, int64_t first = 100,
                                           int64_t spread = 100, int64_t last = 150) {
  std::vector<int64_t> points;
  const int64_t head = std::min(first, allocations);
  for (int64_t n = 1; n <= head; ++n)
    points.push_back(n);
  const int64_t tail_start = std::max(head + 1, allocations - last + 1);
  const int64_t step = std::max<int64_t>(1, (tail_start - head) / std::max<int64_t>(1, spread));
  for (int64_t n = head + step; n < tail_start; n += step)
    points.push_back(n);
  for (int64_t n = tail_start; n <= allocations; ++n)
    points.push_back(n);
  return points;
}

}  // namespace tarnel::test_support
