// The shared state of an AsyncWriter and the protocols over it, one file
// each: the queue and its writer thread (async_queue.cc), the callers'
// hand-over without capacity (hand_over.cc), the stall watch
// (stall_watch.cc) and the close watch (close_watch.cc).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/entry_writer.h"
#include "core/hand_over_watch.h"
#include "core/line_batch.h"
#include "core/short_wait.h"
#include "utilz/error.h"

namespace loglib::detail {

inline constexpr const char* kClosedText = "loglib: async writer is closed";
inline constexpr const char* kFullText = "async writer is full";

// The writer thread and background close tasks hold it too, so it lives
// until the last of them ends.
class AsyncCore : public std::enable_shared_from_this<AsyncCore> {
 public:
  AsyncCore(std::shared_ptr<EntryWriter> inner, std::size_t channelSize, bool discardOnFull)
      : inner_(std::move(inner)),
        batchInner_(dynamic_cast<BatchEntryWriter*>(inner_.get())),
        channelSize_(channelSize),
        discardOnFull_(discardOnFull),
        writerFault_(utilz::Error::New("loglib: writer fault")) {
    noteTails();  // prepare() may run before the first line
  }

  // The lock and the queue's fields, which a sender or the writer thread
  // last touched on another core: asked for together, they travel at once
  // rather than one after another as the lock and the fields are used.
  void fetchQueueLines() const {
    const char* lock = reinterpret_cast<const char*>(&mu_);
    prefetchForWrite(lock);
    prefetchForWrite(lock + 64);
    prefetchForWrite(lock + 128);
  }

  // A sender is about to build a line: the queue's lines, and where the line
  // will go, travel while it is built instead of while it is queued.
  void prepare() const {
    fetchQueueLines();
    const char* tail = bytesTail_.load(std::memory_order_relaxed);
    for (int i = 0; i < 4; ++i) prefetchForWrite(tail + 64 * i);
    prefetchForWrite(slotsTail_.load(std::memory_order_relaxed));
  }

  // The queue (async_queue.cc).
  utilz::Result<std::size_t> enqueue(int level, std::string_view data);
  void flush();
  utilz::Error close();
  void shutdown();

  // The stall and close watches (stall_watch.cc, close_watch.cc).
  bool flushUnlessStalled(std::chrono::nanoseconds period);
  void abandon();
  std::uint64_t closeWatched(std::chrono::nanoseconds period, bool flushed);

  std::uint64_t dropped() const { return dropped_.load(); }
  std::uint64_t consumed() const { return consumed_.load(); }
  const std::shared_ptr<EntryWriter>& inner() const { return inner_; }

 private:
  using Clock = std::chrono::steady_clock;

  // The writing role for one scope; taken and given back with mu_ held
  // through lk. Given back on every path, a fault included.
  class Role {
   public:
    Role(AsyncCore* core, std::unique_lock<std::mutex>& lk) : core_(core), lk_(lk) {
      core_->writing_ = true;
      core_->writingA_.store(true, std::memory_order_relaxed);
    }
    ~Role() {
      if (!lk_.owns_lock()) lk_.lock();
      core_->releaseRole();
    }
    Role(const Role&) = delete;
    Role& operator=(const Role&) = delete;

   private:
    AsyncCore* core_;
    std::unique_lock<std::mutex>& lk_;
  };

  struct Pushed {
    std::uint64_t ticket;
    bool wake;  // the caller must wake the writer thread
  };

  // With mu_ held. Lines left in the queue go to a sender waiting for them,
  // else to the writer thread.
  void releaseRole();

  void wakeWriterLocked() {
    if (!consumerParked_ || wakePending_) return;
    wakePending_ = true;
    consumerCv_.notify_one();
  }

  std::size_t limit() const { return channelSize_ == 0 ? std::numeric_limits<std::size_t>::max() : channelSize_; }

  // With capacity: waits for room and queues the line or the mark. Called
  // with mu_ held; may return with it released. A wake-up call goes out after
  // the lock is released, so the woken writer thread does not run into the
  // lock.
  inline void push(std::unique_lock<std::mutex>& lk, int level, std::string_view line, std::shared_ptr<Mark> mark);

  // Without capacity (hand_over.cc). Called with mu_ held.
  utilz::Result<std::size_t> handOver(std::unique_lock<std::mutex>& lk, int level, std::string_view line);
  // Without capacity: returns once the item with this ticket is taken,
  // writing it (and what is queued with it) when the role is free. Called
  // with mu_ held; returns with it held.
  void awaitTaken(std::unique_lock<std::mutex>& lk, std::uint64_t ticket);

  // selfServe: the sender writes the item itself should the role be free,
  // so the writer thread need not come.
  Pushed pushLocked(int level, std::string_view line, std::shared_ptr<Mark> mark, bool selfServe) {
    const bool isMark = mark != nullptr;
    Slot sl{level, -1, q_.bytes.size(), line.size()};
    if (isMark) {
      sl.mark = static_cast<int>(q_.marks.size());
      q_.marks.push_back(std::move(mark));
    } else {
      q_.bytes.append(line);
    }
    q_.slots.push_back(sl);
    noteTails();
    ++pushed_;
    // A napping writer comes back by itself soon, so plain lines wake it only
    // once half the queue is used; flush marks wake it at once.
    const bool urgent = isMark || q_.slots.size() >= channelSize_ / 2 + 1;
    const bool wake = !selfServe && consumerParked_ && !wakePending_ && (deepSleep_ || urgent);
    if (wake) wakePending_ = true;  // one wake per sleep: the writer takes everything queued meanwhile
    return {pushed_, wake};
  }

  // Where the next line will go; prepare() reads it without the lock.
  void noteTails() {
    bytesTail_.store(q_.bytes.data() + q_.bytes.size(), std::memory_order_relaxed);
    slotsTail_.store(q_.slots.data() + q_.slots.size(), std::memory_order_relaxed);
  }

  void init();
  // The writer thread died: refuse further lines and let Close return once
  // a sender that writes is done.
  void loopFailed(const char* what);

  bool canTake() const { return !writing_ && !q_.slots.empty(); }
  bool finished() const { return closed_ && senders_ == 0 && !writing_ && q_.slots.empty(); }

  // Waits, with mu_ held, until there are lines to take or the end. A writer
  // thread that was busy naps first; after a quiet while it sleeps until
  // woken.
  void awaitWork(std::unique_lock<std::mutex>& lk, bool busy);
  // With the role and mu_ held: takes everything queued and writes it
  // outside the lock, up to rounds times or until nothing is queued.
  void takeAndWrite(std::unique_lock<std::mutex>& lk, int rounds);
  utilz::Error callInner(const Entry* entries, std::size_t n) {
    try {
      if (n == 1 && batchInner_ == nullptr) return inner_->WriteEntry(entries[0]).error();
      return batchInner_->WriteEntries(entries, n).error();
    } catch (const std::exception& e) {
      return faultError(e.what());
    } catch (...) {
      return writerFault_;
    }
  }
  // The inner writer's fault as an error; without its text when even that
  // cannot be allocated, so nothing unwinds out of the batch's write.
  utilz::Error faultError(const char* what) const noexcept {
    try {
      return utilz::Error::New(std::string("loglib: writer fault: ") + what);
    } catch (...) {
      return writerFault_;
    }
  }
  // One line, with the role held: a sender's own, never queued, or one of a
  // batch for an inner writer that takes a line per call.
  void writeLine(const Entry& e) {
    if (discard_.load()) {
      dropped_.fetch_add(1);
    } else {
      lastErr_ = callInner(&e, 1);
    }
    consumed_.fetch_add(1);
  }
  // The senders' and the writer thread's paths: inline, and defined in
  // async_queue.cc, the one file that calls them.
  // Hands a run of lines to the inner writer in one call.
  inline void writeGroup();
  inline void fitRun(std::size_t n, Clock::duration took);
  // False when the run cannot grow for want of memory.
  inline bool addToGroup(const Entry& e);
  inline void writeBatch(const Batch& batch);
  void writeLoop();

  // Lines dropped so far plus the lines not yet handled: an abandoned writer
  // will never write those either, so a caller that stops waiting counts them.
  std::uint64_t droppedOrDoomed();

  const std::shared_ptr<EntryWriter> inner_;
  BatchEntryWriter* const batchInner_;  // inner_ when it takes several lines per call
  const std::size_t channelSize_;
  const bool discardOnFull_;
  const utilz::Error writerFault_;  // made beforehand: a fault may come when memory is short
  std::once_flag once_;

  // The producers' lock and the writer thread's counters sit on cache lines
  // of their own, so counting a written line does not steal the lock's line.
  alignas(64) std::mutex mu_;  // guards the queue and the fields up to threadErr_
  Batch q_;                    // swapped with the role holder's batch whole
  std::atomic<const char*> bytesTail_{nullptr};
  std::atomic<const Slot*> slotsTail_{nullptr};
  bool closed_ = false;
  bool writing_ = false;         // someone holds the writing role
  bool consumerParked_ = false;  // the writer thread waits on consumerCv_
  bool deepSleep_ = false;       // ... with no time limit: only a wake brings it back
  bool wakePending_ = false;
  bool consumerDone_ = false;
  int senders_ = 0;      // senders waiting for room
  int handWaiters_ = 0;  // senders waiting for their line to be taken
  int takeWaiters_ = 0;  // ... sleeping until then
  std::uint64_t pushed_ = 0;
  std::uint64_t taken_ = 0;
  utilz::Error threadErr_;
  std::condition_variable consumerCv_;  // the writer thread waits for lines
  std::condition_variable roomCv_;      // senders wait for room (or, without capacity, the take)
  std::condition_variable doneCv_;      // flush marks done, writer thread finished

  // The role holder's.
  Batch work_;
  std::vector<Entry> group_;
  std::size_t runLines_ = 1;
  utilz::Error lastErr_;  // read by close once the writer thread is done

  alignas(64) std::mutex closeMu_;  // makes close run once; later callers wait for it
  bool closeDone_ = false;
  utilz::Error closeErr_;

  // Copies of taken_ and writing_ that waiting senders watch without the lock.
  alignas(64) std::atomic<std::uint64_t> takenA_{0};
  std::atomic<bool> writingA_{false};
  Watcher takeWatch_;

  alignas(64) std::atomic<std::uint64_t> consumed_{0};
  std::atomic<std::uint64_t> batchLinesLeft_{0};  // lines of the batch not yet written or dropped
  std::atomic<bool> discard_{false};
  std::atomic<std::uint64_t> dropped_{0};
};

}  // namespace loglib::detail
