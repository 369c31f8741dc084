// A flush under the stall watch (stall_watch.h): it gives up once the writer
// thread takes nothing for a period, first while the mark waits for room,
// then while it waits to be written.
#include "core/stall_watch.h"

#include "core/async_core.h"

namespace loglib::detail {

bool AsyncCore::flushUnlessStalled(std::chrono::nanoseconds period) {
  init();
  std::unique_lock lk(mu_);
  if (closed_) return true;
  auto mark = std::make_shared<Mark>();
  ProgressWatch watch(consumed_, period);
  // Send phase.
  ++senders_;
  while (q_.slots.size() >= limit()) {
    if (roomCv_.wait_until(lk, watch.deadline) == std::cv_status::timeout && watch.stalled()) {
      --senders_;
      consumerCv_.notify_all();
      return false;
    }
  }
  --senders_;
  // Nobody waits to write this mark: the writer thread must.
  if (pushLocked(3, {}, mark, false).wake) consumerCv_.notify_one();
  // Wait phase.
  while (!mark->done) {
    if (doneCv_.wait_until(lk, watch.deadline) == std::cv_status::timeout && watch.stalled()) return false;
  }
  return true;
}

}  // namespace loglib::detail
