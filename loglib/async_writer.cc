#include "loglib/async_writer.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace loglib {

namespace detail {

namespace {

// Items whose buffer grew beyond this are released instead of reused, so one
// huge line does not pin its memory.
constexpr std::size_t kMaxPooledBuffer = 64 * 1024;
constexpr std::size_t kMaxPooledItems = 8192;

// A flush mark's one-shot signal; guarded by the core's mutex.
struct Mark {
  bool done = false;
};

struct Item {
  int level = 3;
  std::string buf;
  std::shared_ptr<Mark> mark;  // set only on a flush mark
};

const char* kClosedText = "loglib: async writer is closed";
const char* kFullText = "async writer is full";

// A writer thread that was busy a moment ago naps instead of sleeping until
// woken: it looks at the queue by itself after kNap, then after twice as
// long each time it found nothing (up to kLongestNap), so lines that keep
// coming need no wake-up call from their senders. After kDeepAfter without
// lines it sleeps until woken and costs nothing. Flush marks, hand-overs and
// a half full queue always wake it.
constexpr std::chrono::microseconds kNap{200};
constexpr std::chrono::microseconds kLongestNap{3200};
constexpr std::chrono::milliseconds kDeepAfter{20};
// Without capacity each sender waits for its line to be taken, and the next
// line usually comes within a write's time: the writer thread and the sender
// watch for that a moment before they sleep in the kernel.
constexpr std::chrono::microseconds kHandoverSpin{10};
// One call of a batch-capable inner writer takes at most this much, so the
// progress watch sees the writer move and a stuck call holds few lines.
constexpr std::size_t kMaxGroupBytes = 256 * 1024;
constexpr std::size_t kMaxGroupLines = 1024;

inline void cpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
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

// Learns whether watching for the other thread pays: when both share one
// CPU the watch only burns the time the other needs. After a watch that saw
// nothing the next waits sleep at once, twice as many after each further miss.
class WatchGauge {
 public:
  bool worth() {
    const int skip = skip_.load(std::memory_order_relaxed);
    if (skip == 0) return true;
    skip_.store(skip - 1, std::memory_order_relaxed);  // a lost count between senders does no harm
    return false;
  }
  void saw(bool hit) {
    const int before = penalty_.load(std::memory_order_relaxed);
    const int p = hit ? 0 : std::min(std::max(1, 2 * before), 64);
    if (p == before && p == 0) return;  // the common case writes nothing
    penalty_.store(p, std::memory_order_relaxed);
    skip_.store(p, std::memory_order_relaxed);
  }

 private:
  std::atomic<int> penalty_{0};
  std::atomic<int> skip_{0};
};

// Watches an atomic counter until it reaches want or the time is up.
bool watchFor(const std::atomic<std::uint64_t>& counter, std::uint64_t want, std::chrono::microseconds within) {
  const auto until = std::chrono::steady_clock::now() + within;
  for (int i = 1;; ++i) {
    if (counter.load(std::memory_order_acquire) >= want) return true;
    if (i % 32 == 0 && std::chrono::steady_clock::now() >= until) return false;
    cpuRelax();
  }
}

}  // namespace

// The shared state of an AsyncWriter. The writer thread and background close
// tasks hold it too, so it lives until the last of them ends.
//
// The writer thread takes everything queued at once and works through it
// outside the lock, so producers and the writer meet on the lock once per
// batch rather than once per line; an inner writer that takes several lines
// per call gets each run of lines between flush marks in one call. The
// capacity bounds the lines waiting in the queue; the batch in the writer's
// hands is no longer queued. Without capacity each sender waits for its own
// line, so the senders bound the queue.
class AsyncCore : public std::enable_shared_from_this<AsyncCore> {
 public:
  AsyncCore(std::shared_ptr<EntryWriter> inner, std::size_t channelSize, bool discardOnFull)
      : inner_(std::move(inner)),
        batchInner_(dynamic_cast<BatchEntryWriter*>(inner_.get())),
        channelSize_(channelSize),
        discardOnFull_(discardOnFull) {}

  ~AsyncCore() {
    for (Item* it : q_) delete it;
    for (Item* it : free_) delete it;
  }

  utilz::Result<std::size_t> enqueue(int level, std::string_view data) {
    init();
    std::unique_lock lk(mu_, std::defer_lock);
    lockSoon(lk);
    if (closed_) return utilz::Error::New(kClosedText);
    if (discardOnFull_) {
      const bool full = channelSize_ == 0 ? !(consumerIdle_ && q_.empty()) : q_.size() >= channelSize_;
      if (full) return utilz::Error::New(kFullText);
    }
    Item* it = takeFreeLocked();
    it->level = level;
    it->buf.assign(data);
    push(lk, it);
    return data.size();
  }

  void flush() {
    init();
    std::unique_lock lk(mu_);
    if (closed_) return;
    auto mark = std::make_shared<Mark>();
    Item* it = takeFreeLocked();
    it->mark = mark;
    push(lk, it);
    if (!lk.owns_lock()) lk.lock();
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
    while (q_.size() >= limit()) {
      if (roomCv_.wait_until(lk, watch.deadline) == std::cv_status::timeout && watch.stalled()) {
        --senders_;
        consumerCv_.notify_all();
        return false;
      }
    }
    --senders_;
    Item* it = takeFreeLocked();
    it->mark = mark;
    if (pushLocked(it).wake) consumerCv_.notify_one();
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
      result = lastWriteErr_;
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
    std::thread([self = shared_from_this(), done] {
      try {
        (void)self->close();
      } catch (const std::exception& e) {
        std::fprintf(stderr, "loglib: closing the async writer failed: %s\n", e.what());
      }
      std::lock_guard lk(done->mu);
      done->done = true;
      done->cv.notify_all();
    }).detach();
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
    return dropped_.load() + batchLinesLeft_.load() + (q_.size() - queuedMarks_);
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
  // Watches the writer thread's progress: stalled() is true when nothing was
  // consumed during the last period; each look starts another period.
  struct Watch {
    Watch(AsyncCore* c, std::chrono::nanoseconds p)
        : core(c), period(p), seen(c->consumed_.load()), deadline(std::chrono::steady_clock::now() + p) {}
    bool stalled() {
      const std::uint64_t now = core->consumed_.load();
      const bool same = now == seen;
      seen = now;
      deadline = std::chrono::steady_clock::now() + period;
      return same;
    }
    AsyncCore* core;
    std::chrono::nanoseconds period;
    std::uint64_t seen;
    std::chrono::steady_clock::time_point deadline;
  };

  std::size_t limit() const { return channelSize_ == 0 ? std::numeric_limits<std::size_t>::max() : channelSize_; }

  Item* takeFreeLocked() {
    if (free_.empty()) return new Item();
    Item* it = free_.back();
    free_.pop_back();
    return it;
  }

  // Readies handled items for reuse without the lock, releasing those that
  // grew too big.
  static void scrub(std::vector<Item*>& done) {
    std::size_t kept = 0;
    for (Item* it : done) {
      if (it->buf.capacity() > kMaxPooledBuffer) {
        delete it;
        continue;
      }
      it->mark.reset();
      it->buf.clear();
      done[kept++] = it;
    }
    done.resize(kept);
  }

  // Gives scrubbed items back to the pool, keeping it bounded.
  void recycleLocked(std::vector<Item*>& done) {
    const std::size_t room = kMaxPooledItems > free_.size() ? kMaxPooledItems - free_.size() : 0;
    const std::size_t n = std::min(room, done.size());
    free_.insert(free_.end(), done.begin(), done.begin() + static_cast<std::ptrdiff_t>(n));
    for (std::size_t i = n; i < done.size(); ++i) delete done[i];
    done.clear();
  }

  // Waits for room and queues the item; with no capacity, also waits until
  // the writer thread took it. Called with mu_ held; may return with it
  // released. A wake-up call goes out after the lock is released, so the
  // woken writer thread does not run into the lock.
  void push(std::unique_lock<std::mutex>& lk, Item* it) {
    if (q_.size() >= limit()) {
      ++senders_;
      roomCv_.wait(lk, [&] { return q_.size() < limit(); });
      --senders_;
    }
    const Pushed p = pushLocked(it);
    if (channelSize_ != 0 && !p.wake) return;
    lk.unlock();
    if (p.wake) consumerCv_.notify_one();
    if (channelSize_ != 0) return;
    if (senderGauge_.worth()) {
      const bool hit = watchFor(takenA_, p.ticket, kHandoverSpin);
      senderGauge_.saw(hit);
      if (hit) return;
    }
    lockSoon(lk);
    ++takeWaiters_;
    roomCv_.wait(lk, [&] { return taken_ >= p.ticket; });
    --takeWaiters_;
  }

  struct Pushed {
    std::uint64_t ticket;
    bool wake;  // the caller must wake the writer thread
  };

  Pushed pushLocked(Item* it) {
    q_.push_back(it);
    queuedMarks_ += it->mark ? 1 : 0;
    ++pushed_;
    if (channelSize_ == 0) pushedA_.store(pushed_, std::memory_order_release);  // only hand-overs are watched
    // A napping writer comes back by itself soon, so plain lines wake it only
    // once half the queue is used; flush marks and hand-overs wake it at once.
    const bool urgent = it->mark != nullptr || channelSize_ == 0 || q_.size() >= channelSize_ / 2 + 1;
    const bool wake = consumerParked_ && !wakePending_ && (deepSleep_ || urgent);
    if (wake) wakePending_ = true;  // one wake per sleep: the writer takes everything queued meanwhile
    return {pushed_, wake};
  }

  void init() {
    std::call_once(once_, [this] {
      std::thread([self = shared_from_this()] {
        try {
          self->writeLoop();
        } catch (const std::exception& e) {
          self->loopFailed(e.what());
        } catch (...) {
          self->loopFailed("unknown fault");
        }
      }).detach();
    });
  }

  // The writer thread died: refuse further lines and let Close return.
  void loopFailed(const char* what) {
    std::fprintf(stderr, "loglib: async writer thread failed: %s\n", what);
    std::lock_guard lk(mu_);
    closed_ = true;
    for (Item* it : q_) {
      if (it->mark) it->mark->done = true;
      delete it;
    }
    q_.clear();
    queuedMarks_ = 0;
    taken_ = std::numeric_limits<std::uint64_t>::max();  // releases senders waiting for the take
    takenA_.store(taken_, std::memory_order_release);
    lastWriteErr_ = utilz::Error::New(std::string("loglib: async writer thread failed: ") + what);
    consumerDone_ = true;
    doneCv_.notify_all();
    roomCv_.notify_all();
  }

  bool finished() const { return closed_ && senders_ == 0; }

  // Waits, with mu_ held, until there are lines or the end. Without capacity a
  // busy writer thread first watches the queue without the lock: its senders
  // come right back. Then it naps, and after a quiet while sleeps until woken.
  void awaitWork(std::unique_lock<std::mutex>& lk, bool busy) {
    consumerIdle_ = true;
    if (busy && channelSize_ == 0 && writerGauge_.worth()) {
      const std::uint64_t seen = pushed_;
      lk.unlock();
      writerGauge_.saw(watchFor(pushedA_, seen + 1, kHandoverSpin));
      lockSoon(lk);
    }
    const auto idleSince = std::chrono::steady_clock::now();
    auto woken = [&] { return wakePending_ || !q_.empty() || finished(); };
    auto nap = kNap;
    while (q_.empty() && !finished()) {
      consumerParked_ = true;
      deepSleep_ = !busy || std::chrono::steady_clock::now() - idleSince >= kDeepAfter;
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
    consumerIdle_ = false;
  }

  // Hands a run of lines to the inner writer in one call.
  void writeGroup(std::vector<Entry>& group, utilz::Error& last) {
    if (group.empty()) return;
    batchLinesLeft_.fetch_sub(group.size());  // in the writer's hands: no longer waiting
    try {
      last = batchInner_->WriteEntries(group.data(), group.size()).error();
    } catch (const std::exception& e) {
      last = utilz::Error::New(std::string("loglib: writer fault: ") + e.what());
    } catch (...) {
      last = utilz::Error::New("loglib: writer fault");
    }
    consumed_.fetch_add(group.size());
    group.clear();
  }

  void writeOne(const Item* it, utilz::Error& last) {
    batchLinesLeft_.fetch_sub(1);  // in the writer's hands: no longer waiting
    try {
      last = inner_->WriteEntry(Entry{it->level, it->buf}).error();
    } catch (const std::exception& e) {
      last = utilz::Error::New(std::string("loglib: writer fault: ") + e.what());
    } catch (...) {
      last = utilz::Error::New("loglib: writer fault");
    }
    consumed_.fetch_add(1);
  }

  void writeLoop() {
    utilz::Error last;
    std::vector<Item*> batch;
    std::vector<Entry> group;
    for (;;) {
      bool wakeSenders = false;
      {
        const bool busy = !batch.empty();
        scrub(batch);
        std::unique_lock lk(mu_, std::defer_lock);
        lockSoon(lk);
        recycleLocked(batch);
        if (q_.empty() && !finished()) awaitWork(lk, busy);
        if (q_.empty()) {
          lastWriteErr_ = last;
          consumerDone_ = true;
          doneCv_.notify_all();
          return;
        }
        const std::uint64_t lines = q_.size() - queuedMarks_;
        queuedMarks_ = 0;
        batch.swap(q_);
        taken_ += batch.size();
        takenA_.store(taken_, std::memory_order_release);
        batchLinesLeft_.store(lines);
        wakeSenders = senders_ > 0 || takeWaiters_ > 0;
      }
      if (wakeSenders) roomCv_.notify_all();
      std::size_t groupBytes = 0;
      for (Item* it : batch) {
        const bool drop = discard_.load();
        if (it->mark == nullptr && !drop) {
          if (batchInner_ == nullptr) {
            writeOne(it, last);
            continue;
          }
          group.push_back(Entry{it->level, it->buf});
          groupBytes += it->buf.size();
          if (groupBytes >= kMaxGroupBytes || group.size() >= kMaxGroupLines) {
            writeGroup(group, last);
            groupBytes = 0;
          }
          continue;
        }
        // Every earlier line has reached the inner writer before a mark is
        // signalled or a line is dropped.
        writeGroup(group, last);
        groupBytes = 0;
        if (it->mark) {
          std::lock_guard lk(mu_);
          it->mark->done = true;
          doneCv_.notify_all();
        } else {
          dropped_.fetch_add(1);
          batchLinesLeft_.fetch_sub(1);
        }
        consumed_.fetch_add(1);
      }
      writeGroup(group, last);
    }
  }

  const std::shared_ptr<EntryWriter> inner_;
  BatchEntryWriter* const batchInner_;  // inner_ when it takes several lines per call
  const std::size_t channelSize_;
  const bool discardOnFull_;
  std::once_flag once_;

  // The producers' lock and the writer thread's counters sit on cache lines
  // of their own, so counting a written line does not steal the lock's line.
  alignas(64) std::mutex mu_;  // guards the queue, the pool and the fields up to lastWriteErr_
  std::condition_variable consumerCv_;  // the writer thread waits for lines
  std::condition_variable roomCv_;      // senders wait for room (or, without capacity, the take)
  std::condition_variable doneCv_;      // flush marks done, writer thread finished
  std::vector<Item*> q_;  // swapped with the writer's batch whole
  std::vector<Item*> free_;
  bool closed_ = false;
  bool consumerIdle_ = false;    // the writer thread has nothing to do
  bool consumerParked_ = false;  // ... and waits on consumerCv_
  bool deepSleep_ = false;       // ... with no time limit: only a wake brings it back
  bool wakePending_ = false;
  bool consumerDone_ = false;
  int senders_ = 0;       // senders waiting for room
  int takeWaiters_ = 0;   // senders sleeping until their line is taken
  std::size_t queuedMarks_ = 0;  // flush marks in q_
  WatchGauge senderGauge_;
  WatchGauge writerGauge_;
  std::uint64_t pushed_ = 0;
  std::uint64_t taken_ = 0;
  utilz::Error lastWriteErr_;

  alignas(64) std::mutex closeMu_;  // makes close run once; later callers wait for it
  bool closeDone_ = false;
  utilz::Error closeErr_;

  // Copies of pushed_ and taken_ that the writer thread and the senders
  // watch without the lock.
  alignas(64) std::atomic<std::uint64_t> pushedA_{0};
  alignas(64) std::atomic<std::uint64_t> takenA_{0};

  alignas(64) std::atomic<std::uint64_t> consumed_{0};
  std::atomic<std::uint64_t> batchLinesLeft_{0};  // lines of the batch not yet written or dropped
  std::atomic<bool> discard_{false};
  std::atomic<std::uint64_t> dropped_{0};
};

}  // namespace detail

AsyncWriter::AsyncWriter(std::shared_ptr<EntryWriter> inner, std::size_t channelSize, bool discardOnFull)
    : core_(std::make_shared<detail::AsyncCore>(std::move(inner), channelSize, discardOnFull)) {}

AsyncWriter::~AsyncWriter() { core_->shutdown(); }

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
