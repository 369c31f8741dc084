// How a sender without capacity watches for its line to be taken before it
// sleeps in the kernel (see hand_over.cc).
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>

#include "core/short_wait.h"

namespace loglib::detail {

// The watch outlasts a wake-up call (tens of microseconds on a virtual
// machine). A watch pays only while the thread it waits for has a CPU; on a
// loaded machine it often has none, and a watcher then only keeps the CPU
// from it, so the watch shortens as watches fail (down to kShortestWatch)
// and grows back as they succeed.
constexpr std::chrono::microseconds kHandoverSpin{100};
constexpr std::chrono::microseconds kShortestWatch{4};
// After kYieldAfter a watcher yields at each look, so a thread of ours that
// shares its CPU can run. On a loaded machine a yield may instead hand the
// CPU to another program for a whole time slice (hand-overs fell to under
// 1,000 lines a second beside four busy programs): a yield that took
// kSlowYield or more, during which the watched counter moved less than once
// per kLineWhileYielding, stops that side's yields for kNoYieldAfterSlowOne.
constexpr std::chrono::microseconds kYieldAfter{5};
constexpr std::chrono::microseconds kSlowYield{500};
constexpr std::chrono::microseconds kLineWhileYielding{20};
constexpr std::chrono::seconds kNoYieldAfterSlowOne{1};

// One side's watches: how long they last, halved after a watch that gave
// up and doubled after one that saw the change; and whether they may yield.
class Watcher {
  using Clock = std::chrono::steady_clock;

 public:
  // Watches the counter until it reaches want, busy turns false or the
  // watch is up.
  bool watch(const std::atomic<std::uint64_t>& counter, std::uint64_t want, const std::atomic<bool>& busy) {
    const std::int64_t us = us_.load(std::memory_order_relaxed);
    const bool seen = watchFor(counter, want, busy, std::chrono::microseconds(us));
    const std::int64_t next = seen ? std::min<std::int64_t>(us * 2, kHandoverSpin.count())
                                   : std::max<std::int64_t>(us / 2, kShortestWatch.count());
    if (next != us) us_.store(next, std::memory_order_relaxed);
    return seen;
  }

 private:
  bool watchFor(const std::atomic<std::uint64_t>& counter, std::uint64_t want, const std::atomic<bool>& busy,
                std::chrono::microseconds within) {
    const auto start = Clock::now();
    for (int i = 1;; ++i) {
      const std::uint64_t seen = counter.load(std::memory_order_acquire);
      if (seen >= want || !busy.load(std::memory_order_relaxed)) return true;
      if (i % 32 == 0) {
        const auto now = Clock::now();
        const auto waited = now - start;
        if (waited >= within) return false;
        if (waited >= kYieldAfter && now.time_since_epoch().count() >= noYieldUntil_.load(std::memory_order_relaxed)) {
          std::this_thread::yield();
          const auto took = Clock::now() - now;
          const auto moved = static_cast<std::int64_t>(counter.load(std::memory_order_acquire) - seen);
          if (took >= kSlowYield && took > moved * kLineWhileYielding) {
            noYieldUntil_.store((now + took + kNoYieldAfterSlowOne).time_since_epoch().count(),
                                std::memory_order_relaxed);
          }
        }
      }
      cpuRelax();
    }
  }

  std::atomic<std::int64_t> us_{kHandoverSpin.count()};
  std::atomic<Clock::rep> noYieldUntil_{0};  // steady clock ticks
};

}  // namespace loglib::detail
