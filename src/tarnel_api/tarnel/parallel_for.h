#pragma once

// The engine's one way to spread a run of jobs over worker threads, and the thread start it
// shares with the engine's queue-fed workers.

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "tarnel_api/model/error.h"

namespace tarnel::engine {

using model::Error;
using model::Status;

// Worker threads of the engine inside their body now, and the most at once since the last
// reset_worker_thread_peak: what the worker policy bounds. A thread that has left its body may
// still be listed by the kernel for a moment after it was joined, so counting the process's
// threads would overstate it.
inline std::atomic<size_t> live_worker_threads{0};
inline std::atomic<size_t> peak_worker_threads{0};
inline void reset_worker_thread_peak() noexcept {
  peak_worker_threads.store(live_worker_threads);
}

// Starts n threads running body(i); a thread the platform cannot start is an Io error, and
// the threads already started are left in out for the caller to join.
template <class F>
[[nodiscard]] Status start_threads(size_t n, std::vector<std::jthread>& out, F body) {
  out.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    try {
      out.emplace_back(
          [body](size_t index) mutable {
            const size_t live = live_worker_threads.fetch_add(1) + 1;
            size_t peak = peak_worker_threads.load();
            while (live > peak && !peak_worker_threads.compare_exchange_weak(peak, live)) {
            }
            struct Leave {
              ~Leave() { live_worker_threads.fetch_sub(1); }
            } leave;
            body(index);
          },
          i);
    } catch (const std::system_error& e) {
      return std::unexpected(Error::io(std::string("cannot start a worker thread: ") + e.what()));
    }
  }
  return {};
}

// Whether the thread that calls parallel_for is one of its workers or only waits for them.
enum class CallerRole { Waits, Works };

// Runs job(item, worker) -> Status for the items 0 .. count - 1 on `workers` threads (at
// least one, at most one per item; the calling thread among them when it Works, as worker 0),
// and returns once all are done.
//
// Items are handed out one at a time, in increasing order, to whichever worker is free. A
// failed item stops the handout: items under way finish, no later one starts, and the result
// is the error of the lowest item that failed. An exception that leaves a job fails its item
// with on_exception(). A thread that cannot start also stops the handout (the calling thread
// then takes no item), and its Io error is the result.
template <class Job, class OnException>
[[nodiscard]] Status parallel_for(size_t count, size_t workers, CallerRole caller, Job&& job,
                                  OnException&& on_exception) {
  std::atomic<size_t> next{0};
  std::mutex failure_mutex;
  std::optional<std::pair<size_t, Error>> failure;
  auto work = [&](size_t worker) {
    for (size_t i = next.fetch_add(1); i < count; i = next.fetch_add(1)) {
      Status done;
      try {
        done = job(i, worker);
      } catch (...) {
        done = std::unexpected(on_exception());
      }
      if (!done) {
        std::lock_guard lock(failure_mutex);
        if (!failure || i < failure->first) failure.emplace(i, std::move(done.error()));
        next.store(count);
        return;
      }
    }
  };
  if (count == 0) return {};
  workers = std::clamp<size_t>(workers, 1, count);
  const size_t own = caller == CallerRole::Works ? 1 : 0;
  Status started;
  {
    std::vector<std::jthread> threads;
    started = start_threads(workers - own, threads, [&](size_t i) { work(i + own); });
    if (!started) {
      next.store(count);
    } else if (own == 1) {
      work(0);
    }
  }  // joins every worker that started
  if (!started) return started;
  if (failure) return std::unexpected(std::move(failure->second));
  return {};
}

}  // namespace tarnel::engine
