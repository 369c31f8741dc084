#include "core/async_writer.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

namespace loglib {

namespace detail {

namespace {

// A batch whose byte store grew beyond this releases it instead of keeping
// it for reuse, so a burst of huge lines does not pin its memory.
constexpr std::size_t kMaxKeptBytes = 2 * 1024 * 1024;

// A flush mark's one-shot signal; guarded by the core's mutex.
struct Mark {
  bool done = false;
};

// Queued lines lie back to back in one byte store, so a sender appends
// where the last line ended and the writer thread reads the store front to
// back and hands runs of it to the file as few long pieces.
struct Slot {
  int level = 3;
  int mark = -1;  // a flush mark: its index in Batch::marks; else a line
  std::size_t offset = 0;
  std::size_t size = 0;
};

struct Batch {
  std::string bytes;
  std::vector<Slot> slots;
  std::vector<std::shared_ptr<Mark>> marks;

  std::size_t lines() const { return slots.size() - marks.size(); }
  std::string_view line(const Slot& sl) const { return {bytes.data() + sl.offset, sl.size}; }
  // Empties the batch for reuse, releasing a byte store that grew too big.
  void reset() {
    if (bytes.capacity() > kMaxKeptBytes) {
      std::string().swap(bytes);
    } else {
      bytes.clear();
    }
    slots.clear();
    marks.clear();
  }
};

const char* kClosedText = "loglib: async writer is closed";
const char* kFullText = "async writer is full";

// A writer thread that was busy a moment ago naps instead of sleeping until
// woken: it looks at the queue by itself after kNap, then after twice as
// long each time it found nothing (up to kLongestNap), so lines that keep
// coming need no wake-up call from their senders. After kDeepAfter without
// lines it sleeps until woken and costs nothing. Flush marks and a half full
// queue always wake it.
constexpr std::chrono::microseconds kNap{200};
constexpr std::chrono::microseconds kLongestNap{3200};
constexpr std::chrono::milliseconds kDeepAfter{20};
// Without capacity a sender that finds another one writing leaves its line
// to it and waits until the line is taken, usually within a write's time: it
// watches for that before it sleeps in the kernel. The watch outlasts a
// wake-up call (tens of microseconds on a virtual machine). A watch pays only
// while the thread it waits for has a CPU; on a loaded machine it often has
// none, and a watcher then only keeps the CPU from it, so the watch shortens
// as watches fail (down to kShortestWatch) and grows back as they succeed.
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
void lockSoon(std::unique_lock<std::mutex>& lk) {
  for (int i = 0; i < 100; ++i) {
    if (lk.try_lock()) return;
    cpuRelax();
  }
  lk.lock();
}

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

}  // namespace

// The shared state of an AsyncWriter. The writer thread and background close
// tasks hold it too, so it lives until the last of them ends.
//
// Whoever writes to the inner writer holds the writing role (writing_): the
// writer thread, or without capacity a sender. The holder takes everything
// queued at once and works through it outside the lock, so producers and the
// writer meet on the lock once per batch rather than once per line; an inner
// writer that takes several lines per call gets each run of lines between
// flush marks in one call. The capacity bounds the lines waiting in the
// queue; the batch in the holder's hands is no longer queued.
//
// Without capacity no line waits for a thread to be scheduled: a sender that
// finds the role free and nothing queued writes its line itself; one that
// finds it held leaves its line in the queue for the holder, which takes all
// such lines in one write, and waits until its line is taken (or takes the
// role itself once it is free). The writer thread then only serves flush
// marks nobody else writes and the close.
class AsyncCore : public std::enable_shared_from_this<AsyncCore> {
 public:
  AsyncCore(std::shared_ptr<EntryWriter> inner, std::size_t channelSize, bool discardOnFull)
      : inner_(std::move(inner)),
        batchInner_(dynamic_cast<BatchEntryWriter*>(inner_.get())),
        channelSize_(channelSize),
        discardOnFull_(discardOnFull) {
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

  utilz::Result<std::size_t> enqueue(int level, std::string_view data) {
    init();
    std::unique_lock lk(mu_, std::defer_lock);
    lockSoon(lk);
    if (closed_) return utilz::Error::New(kClosedText);
    if (channelSize_ == 0) return handOver(lk, level, data);
    if (discardOnFull_ && q_.slots.size() >= channelSize_) return utilz::Error::New(kFullText);
    push(lk, level, data, nullptr);
    return data.size();
  }

  void flush() {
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

  bool flushUnlessStalled(std::chrono::nanoseconds period) {
    init();
    std::unique_lock lk(mu_);
    if (closed_) return true;
    auto mark = std::make_shared<Mark>();
    Watch watch(this, period);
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

  utilz::Error close() {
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

  void abandon() {
    discard_.store(true);
    if (auto* i = dynamic_cast<Interrupter*>(inner_.get()); i != nullptr) i->Interrupt();
  }

  std::uint64_t closeWatched(std::chrono::nanoseconds period, bool flushed) {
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
    Watch watch(this, period);
    std::unique_lock lk(done->mu);
    for (;;) {
      if (done->cv.wait_until(lk, watch.deadline, [&] { return done->done; })) return dropped_.load();
      if (!watch.stalled()) continue;
      if (abandoned) return droppedOrDoomed();
      abandon();
      abandoned = true;
    }
  }

  // Lines dropped so far plus the lines not yet handled: an abandoned writer
  // will never write those either, so a caller that stops waiting counts them.
  std::uint64_t droppedOrDoomed() {
    std::lock_guard lk(mu_);
    return dropped_.load() + batchLinesLeft_.load() + q_.lines();
  }

  void shutdown() {
    std::lock_guard lk(mu_);
    closed_ = true;
    consumerCv_.notify_all();
  }

  std::uint64_t dropped() const { return dropped_.load(); }
  std::uint64_t consumed() const { return consumed_.load(); }
  const std::shared_ptr<EntryWriter>& inner() const { return inner_; }

 private:
  using Clock = std::chrono::steady_clock;

  // Watches the writer's progress: stalled() is true when nothing was
  // consumed during the last period; each look starts another period.
  struct Watch {
    Watch(AsyncCore* c, std::chrono::nanoseconds p)
        : core(c), period(p), seen(c->consumed_.load()), deadline(Clock::now() + p) {}
    bool stalled() {
      const std::uint64_t now = core->consumed_.load();
      const bool same = now == seen;
      seen = now;
      deadline = Clock::now() + period;
      return same;
    }
    AsyncCore* core;
    std::chrono::nanoseconds period;
    std::uint64_t seen;
    Clock::time_point deadline;
  };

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

  // With mu_ held. Lines left in the queue go to a sender waiting for them,
  // else to the writer thread.
  void releaseRole() {
    writing_ = false;
    writingA_.store(false, std::memory_order_release);
    if (q_.slots.empty() && !closed_) return;
    if (takeWaiters_ > 0) roomCv_.notify_all();
    if (handWaiters_ == 0 || closed_) wakeWriterLocked();
  }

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
  void push(std::unique_lock<std::mutex>& lk, int level, std::string_view line, std::shared_ptr<Mark> mark) {
    if (q_.slots.size() >= limit()) {
      ++senders_;
      roomCv_.wait(lk, [&] { return q_.slots.size() < limit(); });
      --senders_;
    }
    if (!pushLocked(level, line, std::move(mark), false).wake) return;
    lk.unlock();
    consumerCv_.notify_one();
  }

  // Without capacity. Called with mu_ held.
  utilz::Result<std::size_t> handOver(std::unique_lock<std::mutex>& lk, int level, std::string_view line) {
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

  // Without capacity: returns once the item with this ticket is taken,
  // writing it (and what is queued with it) when the role is free. Called
  // with mu_ held; returns with it held.
  void awaitTaken(std::unique_lock<std::mutex>& lk, std::uint64_t ticket) {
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

  struct Pushed {
    std::uint64_t ticket;
    bool wake;  // the caller must wake the writer thread
  };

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

  void init() {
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

  // The writer thread died: refuse further lines and let Close return once
  // a sender that writes is done.
  void loopFailed(const char* what) {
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

  bool canTake() const { return !writing_ && !q_.slots.empty(); }
  bool finished() const { return closed_ && senders_ == 0 && !writing_ && q_.slots.empty(); }

  // Waits, with mu_ held, until there are lines to take or the end. A writer
  // thread that was busy naps first; after a quiet while it sleeps until
  // woken.
  void awaitWork(std::unique_lock<std::mutex>& lk, bool busy) {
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

  // With the role and mu_ held: takes everything queued and writes it
  // outside the lock, up to rounds times or until nothing is queued.
  void takeAndWrite(std::unique_lock<std::mutex>& lk, int rounds) {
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
      writeBatch(work_);
      work_.reset();
      fetchQueueLines();
      lockSoon(lk);
    }
  }

  utilz::Error callInner(const Entry* entries, std::size_t n) {
    try {
      if (n == 1 && batchInner_ == nullptr) return inner_->WriteEntry(entries[0]).error();
      return batchInner_->WriteEntries(entries, n).error();
    } catch (const std::exception& e) {
      return utilz::Error::New(std::string("loglib: writer fault: ") + e.what());
    } catch (...) {
      return utilz::Error::New("loglib: writer fault");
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

  // Hands a run of lines to the inner writer in one call.
  void writeGroup() {
    if (group_.empty()) return;
    const std::size_t n = group_.size();
    batchLinesLeft_.fetch_sub(n);  // in the writer's hands: no longer waiting
    const auto start = Clock::now();
    lastErr_ = callInner(group_.data(), n);
    consumed_.fetch_add(n);
    fitRun(n, Clock::now() - start);
    group_.clear();
  }

  void fitRun(std::size_t n, Clock::duration took) {
    if (took > kRunBudget) {
      const auto fit = static_cast<std::size_t>(n * (kRunBudget / 2) / took);
      runLines_ = std::max<std::size_t>(1, fit);
    } else if (took < kRunBudget / 2 && n >= runLines_) {
      runLines_ = std::min(runLines_ * 2, kMaxGroupLines);
    }
  }

  void writeBatch(const Batch& batch) {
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
        group_.push_back(e);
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

  void writeLoop() {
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

  const std::shared_ptr<EntryWriter> inner_;
  BatchEntryWriter* const batchInner_;  // inner_ when it takes several lines per call
  const std::size_t channelSize_;
  const bool discardOnFull_;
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

}  // namespace detail

AsyncWriter::AsyncWriter(std::shared_ptr<EntryWriter> inner, std::size_t channelSize, bool discardOnFull)
    : core_(std::make_shared<detail::AsyncCore>(std::move(inner), channelSize, discardOnFull)) {}

AsyncWriter::~AsyncWriter() { core_->shutdown(); }

void AsyncWriter::Prepare() const { core_->prepare(); }

utilz::Result<std::size_t> AsyncWriter::WriteEntry(const Entry& entry) {
  return core_->enqueue(entry.level, entry.line);
}

utilz::Error AsyncWriter::Write(std::string_view data) { return core_->enqueue(3, data).error(); }

utilz::Error AsyncWriter::Flush() {
  core_->flush();
  return {};
}

utilz::Error AsyncWriter::Close() { return core_->close(); }

bool AsyncWriter::flushUnlessStalled(std::chrono::nanoseconds period) { return core_->flushUnlessStalled(period); }

void AsyncWriter::abandon() { core_->abandon(); }

std::uint64_t AsyncWriter::closeWatched(std::chrono::nanoseconds period, bool flushed) {
  return core_->closeWatched(period, flushed);
}

std::uint64_t AsyncWriter::retire(std::chrono::nanoseconds period) {
  return core_->closeWatched(period, core_->flushUnlessStalled(period));
}

std::uint64_t AsyncWriter::Dropped() const { return core_->dropped(); }
std::uint64_t AsyncWriter::Consumed() const { return core_->consumed(); }
const std::shared_ptr<EntryWriter>& AsyncWriter::Inner() const { return core_->inner(); }

}  // namespace loglib
