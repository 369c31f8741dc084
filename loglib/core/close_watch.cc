// The close watch: closing without hanging on a stuck inner writer.
//
// The close runs in a task of its own so that its caller can stop waiting.
// The caller waits under the stall watch (stall_watch.h): after a period
// without progress it abandons the writer (queued lines are dropped and
// counted, an inner Interrupter is cut loose); after a further period
// without progress it stops waiting and leaves the close to finish in the
// background once the inner writer returns.
#include <condition_variable>
#include <cstdio>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>

#include "core/async_core.h"
#include "core/stall_watch.h"

namespace loglib::detail {

void AsyncCore::abandon() {
  discard_.store(true);
  if (auto* i = dynamic_cast<Interrupter*>(inner_.get()); i != nullptr) i->Interrupt();
}

std::uint64_t AsyncCore::closeWatched(std::chrono::nanoseconds period, bool flushed) {
  init();
  bool abandoned = !flushed;
  if (abandoned) abandon();
  struct Done {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
  };
  auto done = std::make_shared<Done>();
  // The close goes on in the background when the watch gives up; it ends
  // once the inner writer returns.
  auto closer = [self = shared_from_this(), done] {
    try {
      // Kept in closeErr_ for a later Close to return.
      (void)self->close();  // kept
    } catch (const std::exception& e) {
      std::fprintf(stderr, "loglib: closing the async writer failed: %s\n", e.what());
    }
    std::lock_guard lk(done->mu);
    done->done = true;
    done->cv.notify_all();
  };
  try {
    std::thread(closer).detach();
  } catch (const std::system_error&) {
    closer();  // no thread to spare: the close runs here, unwatched
  }
  ProgressWatch watch(consumed_, period);
  std::unique_lock lk(done->mu);
  for (;;) {
    if (done->cv.wait_until(lk, watch.deadline, [&] { return done->done; })) return dropped_.load();
    if (!watch.stalled()) continue;
    if (abandoned) return droppedOrDoomed();
    abandon();
    abandoned = true;
  }
}

std::uint64_t AsyncCore::droppedOrDoomed() {
  std::lock_guard lk(mu_);
  return dropped_.load() + batchLinesLeft_.load() + q_.lines();
}

}  // namespace loglib::detail
