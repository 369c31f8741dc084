// The callers' hand-over: the queue without capacity.
//
// No line waits for a thread to be scheduled: a sender that finds the
// writing role free and nothing queued writes its line itself; one that
// finds it held leaves its line in the queue for the holder, which takes all
// such lines in one write, and waits until its line is taken (or takes the
// role itself once it is free). The writer thread then only serves flush
// marks nobody else writes and the close. A waiting sender's line is usually
// taken within a write's time, so it watches for that (hand_over_watch.h)
// before it sleeps in the kernel.
#include "core/async_core.h"

namespace loglib::detail {

utilz::Result<std::size_t> AsyncCore::handOver(std::unique_lock<std::mutex>& lk, int level, std::string_view line) {
  if (!writing_ && q_.slots.empty()) {
    // Nothing ahead of this line: it goes out straight from the caller's
    // bytes, then whatever others left meanwhile.
    Role role(this, lk);
    lk.unlock();
    writeLine(Entry{level, line});
    lockSoon(lk);
    takeAndWrite(lk, 1);
    return line.size();
  }
  if (discardOnFull_) return utilz::Error::New(kFullText);
  awaitTaken(lk, pushLocked(level, line, nullptr, true).ticket);
  return line.size();
}

void AsyncCore::awaitTaken(std::unique_lock<std::mutex>& lk, std::uint64_t ticket) {
  ++handWaiters_;
  bool watched = false;
  while (taken_ < ticket) {
    if (!writing_) {
      --handWaiters_;
      Role role(this, lk);
      takeAndWrite(lk, 2);  // the first take holds this line
      ++handWaiters_;
    } else if (!watched) {
      watched = true;
      lk.unlock();
      (void)takeWatch_.watch(takenA_, ticket, writingA_);  // rechecked
      lockSoon(lk);
    } else {
      ++takeWaiters_;
      roomCv_.wait(lk, [&] { return taken_ >= ticket || !writing_; });
      --takeWaiters_;
    }
  }
  // What the last holder left to the waiting senders may hold a mark that
  // none of them writes once their own lines are taken.
  if (--handWaiters_ == 0 && canTake()) wakeWriterLocked();
}

}  // namespace loglib::detail
