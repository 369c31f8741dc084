// The stall watch: whether the writer thread still moves.
//
// Retiring a writer must not hang on an inner writer that stopped, yet must
// never give up on one that is slow but moving: so the watch looks at the
// count of items the writer thread has taken off the queue once per period,
// and only a period in which the count did not move is a stall. Flushing
// (flushUnlessStalled) and closing (closeWatched) wait under such a watch.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

namespace loglib::detail {

// stalled() is true when nothing was consumed during the last period; each
// look starts another period.
struct ProgressWatch {
  using Clock = std::chrono::steady_clock;

  ProgressWatch(const std::atomic<std::uint64_t>& c, std::chrono::nanoseconds p)
      : consumed(c), period(p), seen(c.load()), deadline(Clock::now() + p) {}
  bool stalled() {
    const std::uint64_t now = consumed.load();
    const bool same = now == seen;
    seen = now;
    deadline = Clock::now() + period;
    return same;
  }

  const std::atomic<std::uint64_t>& consumed;
  std::chrono::nanoseconds period;
  std::uint64_t seen;
  Clock::time_point deadline;
};

}  // namespace loglib::detail
