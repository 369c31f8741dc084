// Waits of a few instructions between the queue's threads, shorter than a
// sleep in the kernel and the wake-up after it.
#pragma once

#include <mutex>

namespace loglib::detail {

inline void cpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

// Asks for a cache line in the state a store needs. A hint only: it never
// faults, whatever the address.
inline void prefetchForWrite(const void* p) {
  if (p == nullptr) return;
#if defined(__x86_64__)
  asm volatile("prefetchw %0" : : "m"(*static_cast<const char*>(p)));
#else
  __builtin_prefetch(p, 1, 3);
#endif
}

// Senders and the writer thread hold the lock for a few instructions, so a
// short wait for it beats sleeping in the kernel and being woken.
inline void lockSoon(std::unique_lock<std::mutex>& lk) {
  for (int i = 0; i < 100; ++i) {
    if (lk.try_lock()) return;
    cpuRelax();
  }
  lk.lock();
}

}  // namespace loglib::detail
