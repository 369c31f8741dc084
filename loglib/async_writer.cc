#include "loglib/async_writer.h"

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <deque>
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
constexpr std::size_t kMaxPooledItems = 4096;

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

// How long a busy writer thread waits for more lines before it sleeps until
// woken: bounds the delay of a line, saves a wake-up per line under load.
constexpr std::chrono::microseconds kNap{200};

}  // namespace

// The shared state of an AsyncWriter. The writer thread and background close
// tasks hold it too, so it lives until the last of them ends.
//
// The writer thread takes everything queued at once and works through it
// outside the lock, so producers and the writer meet on the lock once per
// batch rather than once per line. The capacity bounds the lines waiting in
// the queue; the batch in the writer's hands is no longer queued.
class AsyncCore : public std::enable_shared_from_this<AsyncCore> {
 public:
  AsyncCore(std::shared_ptr<EntryWriter> inner, std::size_t channelSize, bool discardOnFull)
      : inner_(std::move(inner)), channelSize_(channelSize), discardOnFull_(discardOnFull) {}

  ~AsyncCore() {
    for (Item* it : q_) delete it;
    for (Item* it : free_) delete it;
  }

  utilz::Result<std::size_t> enqueue(int level, std::string_view data) {
    init();
    std::unique_lock lk(mu_);
    if (closed_) return utilz::Error::New(kClosedText);
    if (discardOnFull_) {
      const bool full = channelSize_ == 0 ? !(consumerWaiting_ && q_.empty()) : q_.size() >= channelSize_;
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
    pushLocked(it);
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
    std::uint64_t n = dropped_.load() + batchLinesLeft_.load();
    for (const Item* it : q_) n += it->mark ? 0 : 1;
    return n;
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

  std::size_t limit() const { return channelSize_ == 0 ? 1 : channelSize_; }

  Item* takeFreeLocked() {
    if (free_.empty()) return new Item();
    Item* it = free_.back();
    free_.pop_back();
    return it;
  }

  // Gives items back to the pool, or releases those that grew too big.
  void recycleLocked(std::vector<Item*>& done) {
    for (Item* it : done) {
      it->mark.reset();
      if (it->buf.capacity() <= kMaxPooledBuffer && free_.size() < kMaxPooledItems) {
        it->buf.clear();
        free_.push_back(it);
      } else {
        delete it;
      }
    }
    done.clear();
  }

  // Waits for room and queues the item; with no capacity, also waits until
  // the writer thread took it. Called with mu_ held.
  void push(std::unique_lock<std::mutex>& lk, Item* it) {
    ++senders_;
    roomCv_.wait(lk, [&] { return q_.size() < limit(); });
    --senders_;
    const std::uint64_t ticket = pushLocked(it);
    if (channelSize_ == 0) roomCv_.wait(lk, [&] { return taken_ >= ticket; });
  }

  std::uint64_t pushLocked(Item* it) {
    q_.push_back(it);
    // A napping writer comes back by itself soon, so plain lines wake it only
    // once half the queue is used; flush marks and handovers wake it at once.
    const bool urgent = it->mark != nullptr || channelSize_ == 0 || q_.size() >= (limit() + 1) / 2;
    if (consumerWaiting_ && !wakePending_ && (!napping_ || urgent)) {
      wakePending_ = true;  // one wake per sleep: the writer takes everything queued meanwhile
      consumerCv_.notify_one();
    }
    return ++pushed_;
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
    taken_ = std::numeric_limits<std::uint64_t>::max();  // releases senders waiting for the take
    lastWriteErr_ = utilz::Error::New(std::string("loglib: async writer thread failed: ") + what);
    consumerDone_ = true;
    doneCv_.notify_all();
    roomCv_.notify_all();
  }

  void writeLoop() {
    utilz::Error last;
    std::vector<Item*> batch;
    for (;;) {
      {
        std::unique_lock lk(mu_);
        const bool busy = !batch.empty();
        recycleLocked(batch);
        if (q_.empty() && !(closed_ && senders_ == 0)) {
          consumerWaiting_ = true;
          if (busy) {
            // Busy: nap briefly so that lines gather without a wake-up each.
            napping_ = true;
            consumerCv_.wait_for(lk, kNap, [&] { return wakePending_ || (closed_ && senders_ == 0); });
            napping_ = false;
          }
          consumerCv_.wait(lk, [&] { return !q_.empty() || (closed_ && senders_ == 0); });
          consumerWaiting_ = false;
          wakePending_ = false;
        }
        if (q_.empty()) {
          lastWriteErr_ = last;
          consumerDone_ = true;
          doneCv_.notify_all();
          return;
        }
        std::uint64_t lines = 0;
        for (Item* it : q_) lines += it->mark ? 0 : 1;
        batch.assign(q_.begin(), q_.end());
        q_.clear();
        taken_ += batch.size();
        batchLinesLeft_.store(lines);
        if (senders_ > 0 || channelSize_ == 0) roomCv_.notify_all();
      }
      for (Item* it : batch) {
        if (it->mark) {
          std::lock_guard lk(mu_);
          it->mark->done = true;
          doneCv_.notify_all();
        } else if (discard_.load()) {
          dropped_.fetch_add(1);
          batchLinesLeft_.fetch_sub(1);
        } else {
          batchLinesLeft_.fetch_sub(1);  // in the writer's hands: no longer waiting
          try {
            auto r = inner_->WriteEntry(Entry{it->level, it->buf});
            last = r.error();
          } catch (const std::exception& e) {
            last = utilz::Error::New(std::string("loglib: writer fault: ") + e.what());
          } catch (...) {
            last = utilz::Error::New("loglib: writer fault");
          }
        }
        consumed_.fetch_add(1);
      }
    }
  }

  const std::shared_ptr<EntryWriter> inner_;
  const std::size_t channelSize_;
  const bool discardOnFull_;
  std::once_flag once_;

  // The producers' lock and the writer thread's counters sit on cache lines
  // of their own, so counting a written line does not steal the lock's line.
  alignas(64) std::mutex mu_;  // guards the queue, the pool and the fields up to lastWriteErr_
  std::condition_variable consumerCv_;  // the writer thread waits for lines
  std::condition_variable roomCv_;      // senders wait for room (or, without capacity, the take)
  std::condition_variable doneCv_;      // flush marks done, writer thread finished
  std::deque<Item*> q_;
  std::vector<Item*> free_;
  bool closed_ = false;
  bool consumerWaiting_ = false;
  bool wakePending_ = false;
  bool napping_ = false;
  bool consumerDone_ = false;
  int senders_ = 0;  // senders waiting for room
  std::uint64_t pushed_ = 0;
  std::uint64_t taken_ = 0;
  utilz::Error lastWriteErr_;

  alignas(64) std::mutex closeMu_;  // makes close run once; later callers wait for it
  bool closeDone_ = false;
  utilz::Error closeErr_;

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
