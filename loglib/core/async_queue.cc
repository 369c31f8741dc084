// The queue and its writer thread.
//
// Whoever writes to the inner writer holds the writing role (writing_): the
// writer thread, or without capacity a sender (hand_over.cc). The holder
// takes everything queued at once and works through it outside the lock, so
// producers and the writer meet on the lock once per batch rather than once
// per line; an inner writer that takes several lines per call gets each run
// of lines between flush marks in one call. The capacity bounds the lines
// waiting in the queue; the batch in the holder's hands is no longer queued,
// and leaves them only written or dropped: an allocation that fails while it
// is written costs no line and repeats none.
//
// A writer thread that was busy a moment ago naps instead of sleeping until
// woken: it looks at the queue by itself after kNap, then after twice as
// long each time it found nothing (up to kLongestNap), so lines that keep
// coming need no wake-up call from their senders. After kDeepAfter without
// lines it sleeps until woken and costs nothing. Flush marks and a half full
// queue always wake it.
#include <algorithm>
#include <cstdio>
#include <exception>
#include <new>
#include <string>
#include <system_error>
#include <thread>

#include "core/async_core.h"

namespace loglib::detail {

namespace {

constexpr std::chrono::microseconds kNap{200};
constexpr std::chrono::microseconds kLongestNap{3200};
constexpr std::chrono::milliseconds kDeepAfter{20};
// One call of a batch-capable inner writer takes at most this much, so the
// progress watch sees the writer move and a stuck call holds few lines.
constexpr std::size_t kMaxGroupBytes = 64 * 1024;
constexpr std::size_t kMaxGroupLines = 1024;
// Progress counts per call, so a call must end well inside the stall period
// (3 s) however slow the inner writer: runs start at one line, double while
// a full run takes under half of kRunBudget and shrink to what the last
// call's pace fits in half of it once a call takes longer. 64 KiB is under
// a second down to a disk of 70 KB/s, should one slow down within a run.
constexpr std::chrono::milliseconds kRunBudget{250};
// The first bytes of a taken batch that the writer thread asks for at once.
constexpr std::size_t kFetchAhead = 512;

}  // namespace

utilz::Result<std::size_t> AsyncCore::enqueue(int level, std::string_view data) {
  init();
  std::unique_lock lk(mu_, std::defer_lock);
  lockSoon(lk);
  if (closed_) return utilz::Error::New(kClosedText);
  if (channelSize_ == 0) return handOver(lk, level, data);
  if (discardOnFull_ && q_.slots.size() >= channelSize_) return utilz::Error::New(kFullText);
  push(lk, level, data, nullptr);
  return data.size();
}

void AsyncCore::flush() {
  init();
  std::unique_lock lk(mu_);
  if (closed_) return;
  auto mark = std::make_shared<Mark>();
  if (channelSize_ == 0) {
    awaitTaken(lk, pushLocked(3, {}, mark, true).ticket);
  } else {
    push(lk, 3, {}, mark);
    if (!lk.owns_lock()) lk.lock();
  }
  doneCv_.wait(lk, [&] { return mark->done; });
}

utilz::Error AsyncCore::close() {
  std::lock_guard once(closeMu_);
  if (closeDone_) return closeErr_;
  init();
  utilz::Error result;
  {
    std::unique_lock lk(mu_);
    closed_ = true;
    consumerCv_.notify_all();
    doneCv_.wait(lk, [&] { return consumerDone_; });
    result = threadErr_.ok() ? lastErr_ : threadErr_;
  }
  if (auto* c = dynamic_cast<Closer*>(inner_.get()); c != nullptr) {
    if (utilz::Error e = c->Close(); !e.ok()) result = e;
  }
  closeErr_ = result;
  closeDone_ = true;
  return result;
}

void AsyncCore::shutdown() {
  std::lock_guard lk(mu_);
  closed_ = true;
  consumerCv_.notify_all();
}

void AsyncCore::releaseRole() {
  writing_ = false;
  writingA_.store(false, std::memory_order_release);
  if (q_.slots.empty() && !closed_) return;
  if (takeWaiters_ > 0) roomCv_.notify_all();
  if (handWaiters_ == 0 || closed_) wakeWriterLocked();
}

inline void AsyncCore::push(std::unique_lock<std::mutex>& lk, int level, std::string_view line,
                            std::shared_ptr<Mark> mark) {
  if (q_.slots.size() >= limit()) {
    ++senders_;
    roomCv_.wait(lk, [&] { return q_.slots.size() < limit(); });
    --senders_;
  }
  if (!pushLocked(level, line, std::move(mark), false).wake) return;
  lk.unlock();
  consumerCv_.notify_one();
}

void AsyncCore::init() {
  std::call_once(once_, [this] {
    try {
      std::thread([self = shared_from_this()] {
        try {
          self->writeLoop();
        } catch (const std::exception& e) {
          self->loopFailed(e.what());
        } catch (...) {
          self->loopFailed("unknown fault");
        }
      }).detach();
    } catch (const std::system_error& e) {
      // No thread to spare: the queue refuses lines, as one whose thread died.
      loopFailed(e.what());
    }
  });
}

void AsyncCore::loopFailed(const char* what) {
  std::fprintf(stderr, "loglib: async writer thread failed: %s\n", what);
  std::unique_lock lk(mu_);
  closed_ = true;
  consumerParked_ = true;
  wakePending_ = false;
  consumerCv_.wait(lk, [&] { return !writing_; });
  consumerParked_ = false;
  for (const auto& m : q_.marks) m->done = true;
  q_.reset();
  taken_ = std::numeric_limits<std::uint64_t>::max();  // releases senders waiting for the take
  takenA_.store(taken_, std::memory_order_release);
  threadErr_ = utilz::Error::New(std::string("loglib: async writer thread failed: ") + what);
  consumerDone_ = true;
  doneCv_.notify_all();
  roomCv_.notify_all();
}

void AsyncCore::awaitWork(std::unique_lock<std::mutex>& lk, bool busy) {
  const auto idleSince = Clock::now();
  auto woken = [&] { return wakePending_ || canTake() || finished(); };
  auto nap = kNap;
  while (!canTake() && !finished()) {
    consumerParked_ = true;
    deepSleep_ = !busy || Clock::now() - idleSince >= kDeepAfter;
    if (deepSleep_) {
      consumerCv_.wait(lk, woken);
    } else {
      consumerCv_.wait_for(lk, nap, woken);
      nap = std::min(nap * 2, kLongestNap);
    }
    consumerParked_ = false;
    deepSleep_ = false;
    wakePending_ = false;
  }
}

void AsyncCore::takeAndWrite(std::unique_lock<std::mutex>& lk, int rounds) {
  for (int r = 0; r < rounds && !q_.slots.empty(); ++r) {
    std::swap(work_, q_);
    noteTails();
    // The lines were written on the sender's core: they travel while the
    // take ends and the write call starts.
    for (std::size_t at = 0; at < std::min(work_.bytes.size(), kFetchAhead); at += 64) {
      __builtin_prefetch(work_.bytes.data() + at);
    }
    taken_ += work_.slots.size();
    batchLinesLeft_.store(work_.lines(), std::memory_order_relaxed);  // read under mu_
    takenA_.store(taken_, std::memory_order_release);
    const bool wakeSenders = senders_ > 0 || takeWaiters_ > 0;
    lk.unlock();
    if (wakeSenders) roomCv_.notify_all();
    {
      // Taken means gone from the queue: the batch is emptied even if its
      // write unwinds, so no later take hands its lines out again.
      struct Emptied {
        Batch& batch;
        ~Emptied() { batch.reset(); }
      } emptied{work_};
      writeBatch(work_);
    }
    fetchQueueLines();
    lockSoon(lk);
  }
}

inline void AsyncCore::writeGroup() {
  if (group_.empty()) return;
  const std::size_t n = group_.size();
  batchLinesLeft_.fetch_sub(n);  // in the writer's hands: no longer waiting
  const auto start = Clock::now();
  lastErr_ = callInner(group_.data(), n);
  consumed_.fetch_add(n);
  fitRun(n, Clock::now() - start);
  group_.clear();
}

inline void AsyncCore::fitRun(std::size_t n, Clock::duration took) {
  if (took > kRunBudget) {
    const auto fit = static_cast<std::size_t>(n * (kRunBudget / 2) / took);
    runLines_ = std::max<std::size_t>(1, fit);
  } else if (took < kRunBudget / 2 && n >= runLines_) {
    runLines_ = std::min(runLines_ * 2, kMaxGroupLines);
  }
}

inline bool AsyncCore::addToGroup(const Entry& e) {
  try {
    group_.push_back(e);
    return true;
  } catch (const std::bad_alloc&) {
    return false;
  }
}

inline void AsyncCore::writeBatch(const Batch& batch) {
  std::size_t groupBytes = 0;
  for (const Slot& sl : batch.slots) {
    const bool drop = discard_.load();
    if (sl.mark < 0 && !drop) {
      const Entry e{sl.level, batch.line(sl)};
      if (batchInner_ == nullptr) {
        batchLinesLeft_.fetch_sub(1);  // in the writer's hands: no longer waiting
        writeLine(e);
        continue;
      }
      if (!addToGroup(e)) {
        // No memory to lengthen the run: it goes as it is and this line on
        // its own, so the batch is still written whole, once, in order.
        writeGroup();
        groupBytes = 0;
        batchLinesLeft_.fetch_sub(1);
        writeLine(e);
        continue;
      }
      groupBytes += sl.size;
      if (groupBytes >= kMaxGroupBytes || group_.size() >= runLines_) {
        writeGroup();
        groupBytes = 0;
      }
      continue;
    }
    // Every earlier line has reached the inner writer before a mark is
    // signalled or a line is dropped.
    writeGroup();
    groupBytes = 0;
    if (sl.mark >= 0) {
      std::lock_guard lk(mu_);
      batch.marks[static_cast<std::size_t>(sl.mark)]->done = true;
      doneCv_.notify_all();
    } else {
      dropped_.fetch_add(1);
      batchLinesLeft_.fetch_sub(1);
    }
    consumed_.fetch_add(1);
  }
  writeGroup();
}

void AsyncCore::writeLoop() {
  std::unique_lock lk(mu_, std::defer_lock);
  // Without capacity the senders write; the thread sleeps until called.
  const bool naps = channelSize_ != 0;
  bool busy = false;
  for (;;) {
    fetchQueueLines();
    lockSoon(lk);
    if (!canTake()) awaitWork(lk, busy);
    if (finished()) {
      consumerDone_ = true;
      doneCv_.notify_all();
      return;
    }
    {
      Role role(this, lk);
      takeAndWrite(lk, std::numeric_limits<int>::max());
    }
    lk.unlock();
    busy = naps;
  }
}

}  // namespace loglib::detail
