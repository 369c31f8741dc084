#include "loglib/async_writer.h"

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <deque>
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
constexpr std::size_t kMaxPooledItems = 1024;

// A flush mark's one-shot signal; guarded by the core's mutex.
struct Mark {
  bool done = false;
};

struct Item {
  int level = 3;
  std::string buf;
  std::shared_ptr<Mark> mark;  // set only on a flush mark
};

// The process-wide pool of line items.
class ItemPool {
 public:
  Item* get() {
    {
      std::lock_guard lk(mu_);
      if (!free_.empty()) {
        Item* it = free_.back();
        free_.pop_back();
        return it;
      }
    }
    return new Item();
  }
  void put(Item* it) {
    it->mark.reset();
    if (it->buf.capacity() <= kMaxPooledBuffer) {
      it->buf.clear();
      std::lock_guard lk(mu_);
      if (free_.size() < kMaxPooledItems) {
        free_.push_back(it);
        return;
      }
    }
    delete it;
  }

 private:
  std::mutex mu_;
  std::vector<Item*> free_;
};

ItemPool& pool() {
  static ItemPool* p = new ItemPool();  // never destroyed: writer threads may outlive main
  return *p;
}

const char* kClosedText = "loglib: async writer is closed";
const char* kFullText = "async writer is full";

}  // namespace

// The shared state of an AsyncWriter. The writer thread and background close
// tasks hold it too, so it lives until the last of them ends.
class AsyncCore : public std::enable_shared_from_this<AsyncCore> {
 public:
  AsyncCore(std::shared_ptr<EntryWriter> inner, std::size_t channelSize, bool discardOnFull)
      : inner_(std::move(inner)), channelSize_(channelSize), discardOnFull_(discardOnFull) {}

  ~AsyncCore() {
    for (Item* it : q_) pool().put(it);
  }

  utilz::Result<std::size_t> enqueue(int level, std::string_view data) {
    init();
    std::unique_lock lk(mu_);
    if (closed_) return utilz::Error::New(kClosedText);
    Item* it = pool().get();
    it->level = level;
    it->buf.assign(data);
    if (discardOnFull_) {
      const bool full = channelSize_ == 0 ? !(consumerWaiting_ && q_.empty()) : q_.size() >= channelSize_;
      if (full) {
        lk.unlock();
        pool().put(it);
        return utilz::Error::New(kFullText);
      }
    }
    if (!push(lk, it, std::chrono::steady_clock::time_point::max())) return utilz::Error::New(kClosedText);
    return data.size();
  }

  void flush() {
    init();
    std::unique_lock lk(mu_);
    if (closed_) return;
    auto mark = std::make_shared<Mark>();
    Item* it = pool().get();
    it->mark = mark;
    push(lk, it, std::chrono::steady_clock::time_point::max());
    cv_.wait(lk, [&] { return mark->done; });
  }

  bool flushUnlessStalled(std::chrono::nanoseconds period) {
    init();
    std::unique_lock lk(mu_);
    if (closed_) return true;
    auto mark = std::make_shared<Mark>();
    Item* it = pool().get();
    it->mark = mark;
    Watch watch(this, period);
    // Send phase.
    ++senders_;
    while (q_.size() >= limit()) {
      if (cv_.wait_until(lk, watch.deadline) == std::cv_status::timeout && watch.stalled()) {
        --senders_;
        cv_.notify_all();
        lk.unlock();
        pool().put(it);
        return false;
      }
    }
    --senders_;
    pushLocked(it);
    // Wait phase.
    while (!mark->done) {
      if (cv_.wait_until(lk, watch.deadline) == std::cv_status::timeout && watch.stalled()) return false;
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
      cv_.notify_all();
      cv_.wait(lk, [&] { return consumerDone_; });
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

  // Lines dropped so far plus the lines still queued: an abandoned writer
  // will never write those either, so a caller that stops waiting counts them.
  std::uint64_t droppedOrDoomed() {
    std::lock_guard lk(mu_);
    std::uint64_t n = dropped_.load();
    for (const Item* it : q_) n += it->mark ? 0 : 1;
    return n;
  }

  void shutdown() {
    std::lock_guard lk(mu_);
    closed_ = true;
    cv_.notify_all();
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

  // Waits for room and queues the item; with no capacity, also waits until
  // the writer thread took it. Called with mu_ held.
  bool push(std::unique_lock<std::mutex>& lk, Item* it, std::chrono::steady_clock::time_point) {
    ++senders_;
    cv_.wait(lk, [&] { return q_.size() < limit(); });
    --senders_;
    const std::uint64_t ticket = pushLocked(it);
    if (channelSize_ == 0) cv_.wait(lk, [&] { return taken_ >= ticket; });
    return true;
  }

  std::uint64_t pushLocked(Item* it) {
    q_.push_back(it);
    if (consumerWaiting_) cv_.notify_all();
    return ++pushed_;
  }

  void init() {
    std::call_once(once_, [this] {
      std::thread([self = shared_from_this()] { self->writeLoop(); }).detach();
    });
  }

  void writeLoop() {
    utilz::Error last;
    for (;;) {
      Item* it = nullptr;
      bool drop = false;
      {
        std::unique_lock lk(mu_);
        if (q_.empty() && !(closed_ && senders_ == 0)) {
          consumerWaiting_ = true;
          cv_.wait(lk, [&] { return !q_.empty() || (closed_ && senders_ == 0); });
          consumerWaiting_ = false;
        }
        if (q_.empty()) {
          lastWriteErr_ = last;
          consumerDone_ = true;
          cv_.notify_all();
          return;
        }
        it = q_.front();
        q_.pop_front();
        ++taken_;
        if (senders_ > 0 || channelSize_ == 0) cv_.notify_all();
        if (it->mark) {
          it->mark->done = true;
          cv_.notify_all();
        } else if (discard_.load()) {
          // Counted under mu_ so that dropped_ + queued lines is exact.
          dropped_.fetch_add(1);
          drop = true;
        }
      }
      if (!it->mark && !drop) {
        try {
          auto r = inner_->WriteEntry(Entry{it->level, it->buf});
          last = r.error();
        } catch (const std::exception& e) {
          last = utilz::Error::New(std::string("loglib: writer fault: ") + e.what());
        } catch (...) {
          last = utilz::Error::New("loglib: writer fault");
        }
      }
      pool().put(it);
      consumed_.fetch_add(1);
    }
  }

  const std::shared_ptr<EntryWriter> inner_;
  const std::size_t channelSize_;
  const bool discardOnFull_;
  std::once_flag once_;

  std::mutex mu_;  // guards the queue and the fields up to lastWriteErr_
  std::condition_variable cv_;
  std::deque<Item*> q_;
  bool closed_ = false;
  bool consumerWaiting_ = false;
  bool consumerDone_ = false;
  int senders_ = 0;  // senders between the closed check and their push
  std::uint64_t pushed_ = 0;
  std::uint64_t taken_ = 0;
  utilz::Error lastWriteErr_;

  std::mutex closeMu_;  // makes close run once; later callers wait for it
  bool closeDone_ = false;
  utilz::Error closeErr_;

  std::atomic<std::uint64_t> consumed_{0};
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
