#include "core/async_writer.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <exception>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "test_support.h"

// A failed allocation on demand: once a thread arms it, the next allocation
// through operator new on that thread fails. Every other one goes to the
// allocator the program would have used (the sanitizers' too).
namespace {
thread_local bool tFailNextAllocation = false;
std::atomic<int> gFailedAllocations{0};
}  // namespace

void* operator new(std::size_t n) {
  if (tFailNextAllocation) {
    tFailNextAllocation = false;
    gFailedAllocations.fetch_add(1);
    throw std::bad_alloc();
  }
  static auto* const next = reinterpret_cast<void* (*)(std::size_t)>(::dlsym(RTLD_NEXT, "_Znwm"));
  return next(n);
}

namespace loglib {
namespace {

using namespace std::chrono_literals;

// An inner writer that records lines and can be held shut: while closed,
// WriteEntry blocks until the gate opens (or an interrupt opens it).
class GateWriter : public EntryWriter {
 public:
  explicit GateWriter(bool open = true) : open_(open) {}
  ~GateWriter() override = default;

  utilz::Result<std::size_t> WriteEntry(const Entry& e) override {
    std::unique_lock lk(mu_);
    ++entered_;
    cv_.notify_all();
    cv_.wait(lk, [&] { return open_; });
    lines_.emplace_back(e.line);
    levels_.push_back(e.level);
    cv_.notify_all();
    if (!failWith_.ok()) return failWith_;
    return e.line.size();
  }
  void Open() {
    std::lock_guard lk(mu_);
    open_ = true;
    cv_.notify_all();
  }
  // Waits until n writes have begun.
  void AwaitEntered(int n) {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return entered_ >= n; });
  }
  void AwaitWritten(std::size_t n) {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return lines_.size() >= n; });
  }
  std::vector<std::string> Lines() {
    std::lock_guard lk(mu_);
    return lines_;
  }
  std::vector<int> Levels() {
    std::lock_guard lk(mu_);
    return levels_;
  }
  void FailWith(utilz::Error e) {
    std::lock_guard lk(mu_);
    failWith_ = std::move(e);
  }

 protected:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_;
  int entered_ = 0;
  std::vector<std::string> lines_;
  std::vector<int> levels_;
  utilz::Error failWith_;
};

class ClosableGateWriter : public GateWriter, public Closer {
 public:
  using GateWriter::GateWriter;
  utilz::Error Close() override {
    ++closes_;
    return closeErr_;
  }
  utilz::Error closeErr_;
  std::atomic<int> closes_{0};
};

// Unblocks its pending write when interrupted.
class InterruptibleWriter : public GateWriter, public Interrupter {
 public:
  using GateWriter::GateWriter;
  void Interrupt() override {
    ++interrupts_;
    Open();
  }
  std::atomic<int> interrupts_{0};
};

// Takes lines in runs and records each call's lines; held shut like GateWriter.
class BatchGateWriter : public GateWriter, public BatchEntryWriter {
 public:
  using GateWriter::GateWriter;
  utilz::Result<std::size_t> WriteEntries(const Entry* entries, std::size_t n) override {
    std::unique_lock lk(mu_);
    ++entered_;
    cv_.notify_all();
    cv_.wait(lk, [&] { return open_; });
    std::vector<std::string> call;
    std::size_t bytes = 0;
    for (std::size_t i = 0; i < n; ++i) {
      call.emplace_back(entries[i].line);
      lines_.emplace_back(entries[i].line);
      levels_.push_back(entries[i].level);
      bytes += entries[i].line.size();
    }
    calls_.push_back(std::move(call));
    cv_.notify_all();
    return bytes;
  }
  std::vector<std::vector<std::string>> Calls() {
    std::lock_guard lk(mu_);
    return calls_;
  }

 private:
  std::vector<std::vector<std::string>> calls_;
};

// Accepts one line per period.
class SlowWriter : public EntryWriter {
 public:
  explicit SlowWriter(std::chrono::milliseconds pace) : pace_(pace) {}
  utilz::Result<std::size_t> WriteEntry(const Entry& e) override {
    std::this_thread::sleep_for(pace_);
    ++written_;
    return e.line.size();
  }
  std::chrono::milliseconds pace_;
  std::atomic<int> written_{0};
};

// Takes lines in runs, at a pace per line.
class PacedBatchWriter : public EntryWriter, public BatchEntryWriter {
 public:
  explicit PacedBatchWriter(std::chrono::milliseconds perLine) : perLine_(perLine) {}
  utilz::Result<std::size_t> WriteEntry(const Entry& e) override { return WriteEntries(&e, 1); }
  utilz::Result<std::size_t> WriteEntries(const Entry* entries, std::size_t n) override {
    std::this_thread::sleep_for(perLine_ * n);
    std::size_t bytes = 0;
    for (std::size_t i = 0; i < n; ++i) bytes += entries[i].line.size();
    written_ += static_cast<int>(n);
    return bytes;
  }
  std::chrono::milliseconds perLine_;
  std::atomic<int> written_{0};
};

// A gated batch writer whose first call, once let through, makes the
// queue's next allocation on the calling thread fail: after a normal return
// (the queue then grows its run of lines) or after throwing std::bad_alloc
// (the queue then makes the fault's error). It records every line it is
// handed, whatever the outcome.
class AllocFailingWriter : public BatchGateWriter {
 public:
  enum class Fault { kRunGrowth, kFaultText };
  AllocFailingWriter(Fault fault) : BatchGateWriter(false), fault_(fault) {}
  utilz::Result<std::size_t> WriteEntries(const Entry* entries, std::size_t n) override {
    auto r = BatchGateWriter::WriteEntries(entries, n);
    if (armed_.exchange(true)) return r;
    tFailNextAllocation = true;
    if (fault_ == Fault::kFaultText) throw std::bad_alloc();
    return r;
  }
  utilz::Result<std::size_t> WriteEntry(const Entry& e) override { return WriteEntries(&e, 1); }

 private:
  const Fault fault_;
  std::atomic<bool> armed_{false};
};

// Returns once the thread sleeps (in the kernel, as a waiting sender does).
// Reads without allocating, so it never holds an allocator's lock that the
// thread may want.
void AwaitSleeping(pid_t tid) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/self/task/%d/stat", static_cast<int>(tid));
  const auto giveUp = std::chrono::steady_clock::now() + 20s;
  while (std::chrono::steady_clock::now() < giveUp) {
    char stat[512] = {};
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
      const ssize_t n = ::read(fd, stat, sizeof stat - 1);
      ::close(fd);
      const char* end = n > 0 ? std::strrchr(stat, ')') : nullptr;
      if (end != nullptr && end[1] == ' ' && end[2] == 'S') return;
    }
    ::sched_yield();
  }
  ADD_FAILURE() << "thread " << tid << " never slept";
}

// An open gate of either kind in front of a queue of some capacity.
struct StackCase {
  bool batch;
  std::size_t capacity;
  std::string name() const {
    return std::string(batch ? "batch writer" : "line writer") + ", capacity " + std::to_string(capacity);
  }
  std::shared_ptr<GateWriter> openInner() const {
    if (batch) return std::make_shared<BatchGateWriter>();
    return std::make_shared<GateWriter>();
  }
};

TEST(AsyncWriterTest, WritesLinesInOrderWithTheirLevels) {
  auto inner = std::make_shared<GateWriter>();
  AsyncWriter w(inner, 4);
  for (int i = 0; i < 20; ++i) {
    auto r = w.WriteEntry(Entry{1 + i % 5, "line" + std::to_string(i) + "\n"});
    ASSERT_OK(r.error());
    EXPECT_EQ(r.value(), std::string("line" + std::to_string(i) + "\n").size());
  }
  ASSERT_OK(w.Write("plain\n"));
  ASSERT_OK(w.Close());
  auto lines = inner->Lines();
  ASSERT_EQ(lines.size(), 21u);
  for (int i = 0; i < 20; ++i) EXPECT_EQ(lines[i], "line" + std::to_string(i) + "\n");
  EXPECT_EQ(inner->Levels()[7], 3);
  EXPECT_EQ(inner->Levels()[20], 3);  // Write queues at info level
}

// Flushes run among the writers; a watched flush never mistakes the busy
// writer for a stuck one.
TEST(AsyncWriterTest, ConcurrentWritersKeepEachThreadsOrder) {
  for (const StackCase& c : {StackCase{false, 8}, StackCase{true, 8}, StackCase{false, 0}, StackCase{true, 0}}) {
    SCOPED_TRACE(c.name());
    std::shared_ptr<GateWriter> inner = c.openInner();
    AsyncWriter w(inner, c.capacity);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&w, t] {
        for (int i = 0; i < 500; ++i) {
          ASSERT_OK(w.WriteEntry(Entry{3, std::to_string(t) + ":" + std::to_string(i)}).error());
          if (i % 100 == 0) {
            ASSERT_OK(w.Flush());
          }
        }
      });
    }
    threads.emplace_back([&w] {
      for (int i = 0; i < 50; ++i) EXPECT_TRUE(w.flushUnlessStalled(5s));
    });
    for (auto& th : threads) th.join();
    ASSERT_OK(w.Close());
    int next[4] = {0, 0, 0, 0};
    auto lines = inner->Lines();
    ASSERT_EQ(lines.size(), 2000u);
    for (const auto& l : lines) {
      const int t = l[0] - '0';
      EXPECT_EQ(l.substr(2), std::to_string(next[t]++));
    }
  }
}

// Without capacity a line that finds the writer idle is written on the
// caller's own thread: it never waits for another thread to be scheduled.
TEST(AsyncWriterTest, WithoutCapacityAnIdleWriterTakesTheLineOnTheCallersThread) {
  class ThreadNotingWriter : public EntryWriter {
   public:
    utilz::Result<std::size_t> WriteEntry(const Entry& e) override {
      threads_.push_back(std::this_thread::get_id());
      return e.line.size();
    }
    std::vector<std::thread::id> threads_;
  };
  auto inner = std::make_shared<ThreadNotingWriter>();
  AsyncWriter w(inner, 0);
  for (int i = 0; i < 3; ++i) ASSERT_OK(w.Write("x\n"));
  ASSERT_OK(w.Close());
  EXPECT_EQ(inner->threads_, std::vector<std::thread::id>(3, std::this_thread::get_id()));
}

TEST(AsyncWriterTest, WriteAfterCloseIsRefused) {
  auto inner = std::make_shared<GateWriter>();
  AsyncWriter w(inner, 4);
  ASSERT_OK(w.Close());
  auto r = w.WriteEntry(Entry{3, "late\n"});
  EXPECT_EQ(r.error().message(), "loglib: async writer is closed");
  EXPECT_EQ(w.Write("late\n").message(), "loglib: async writer is closed");
  EXPECT_TRUE(inner->Lines().empty());
}

// With room for one line and the writer stuck on the first, the second line
// waits in the queue and the third is refused, without counting as dropped.
TEST(AsyncWriterTest, DiscardOnFullRefusesWhenTheQueueIsFull) {
  auto inner = std::make_shared<GateWriter>(false);
  AsyncWriter w(inner, 1, true);
  ASSERT_OK(w.WriteEntry(Entry{3, "1\n"}).error());
  inner->AwaitEntered(1);
  ASSERT_OK(w.WriteEntry(Entry{3, "2\n"}).error());
  auto third = w.WriteEntry(Entry{3, "3\n"});
  EXPECT_EQ(third.error().message(), "async writer is full");
  EXPECT_EQ(w.Dropped(), 0u);
  inner->Open();
  ASSERT_OK(w.Close());
  EXPECT_EQ(inner->Lines(), (std::vector<std::string>{"1\n", "2\n"}));
}

// The first caller finds the writer idle and writes its line itself, stuck
// in the inner writer; the second leaves its line to it and waits until the
// line is taken.
TEST(AsyncWriterTest, WithoutCapacityAWriteWaitsUntilTheLineIsTaken) {
  auto inner = std::make_shared<GateWriter>(false);
  AsyncWriter w(inner, 0);
  std::thread first([&] { ASSERT_OK(w.WriteEntry(Entry{3, "1\n"}).error()); });
  inner->AwaitEntered(1);
  std::atomic<bool> returned{false};
  std::thread second([&] {
    ASSERT_OK(w.WriteEntry(Entry{3, "2\n"}).error());
    returned = true;
  });
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(returned.load());
  inner->Open();
  first.join();
  second.join();
  EXPECT_TRUE(returned.load());
  ASSERT_OK(w.Close());
  EXPECT_EQ(inner->Lines(), (std::vector<std::string>{"1\n", "2\n"}));
}

TEST(AsyncWriterTest, FlushReturnsAfterEveryEarlierLineWasWritten) {
  for (const StackCase& c : {StackCase{false, 1000}, StackCase{true, 1000}, StackCase{false, 0}, StackCase{true, 0}}) {
    SCOPED_TRACE(c.name());
    std::shared_ptr<GateWriter> inner = c.openInner();
    AsyncWriter w(inner, c.capacity);
    for (int i = 0; i < 500; ++i) ASSERT_OK(w.Write("x\n"));
    ASSERT_OK(w.Flush());
    EXPECT_EQ(inner->Lines().size(), 500u);
    for (int i = 0; i < 300; ++i) ASSERT_OK(w.Write("y\n"));
    ASSERT_OK(w.Flush());
    EXPECT_EQ(inner->Lines().size(), 800u);
    ASSERT_OK(w.Close());
    ASSERT_OK(w.Flush());  // at once after Close
    EXPECT_TRUE(w.flushUnlessStalled(10ms));
  }
}

TEST(AsyncWriterTest, CloseRunsOnceAndEveryCallGetsItsResult) {
  auto inner = std::make_shared<ClosableGateWriter>(false);
  inner->closeErr_ = utilz::Error::New("inner close failed");
  AsyncWriter w(inner, 4);
  ASSERT_OK(w.Write("1\n"));
  inner->AwaitEntered(1);
  utilz::Error first, second;
  std::thread t1([&] { first = w.Close(); });
  std::thread t2([&] { second = w.Close(); });
  std::this_thread::sleep_for(20ms);
  inner->Open();
  t1.join();
  t2.join();
  EXPECT_EQ(first.message(), "inner close failed");
  EXPECT_EQ(second.message(), "inner close failed");
  EXPECT_EQ(w.Close().message(), "inner close failed");
  EXPECT_EQ(inner->closes_.load(), 1);
}

TEST(AsyncWriterTest, CloseReportsTheLastWriteErrorUnlessTheInnerCloseFails) {
  {
    SCOPED_TRACE("inner writer without close");
    auto inner = std::make_shared<GateWriter>();
    inner->FailWith(utilz::Error::New("disk full"));
    AsyncWriter w(inner, 4);
    ASSERT_OK(w.Write("1\n"));
    EXPECT_EQ(w.Close().message(), "disk full");
  }
  {
    SCOPED_TRACE("inner close fails too");
    auto inner = std::make_shared<ClosableGateWriter>();
    inner->FailWith(utilz::Error::New("disk full"));
    inner->closeErr_ = utilz::Error::New("close failed");
    AsyncWriter w(inner, 4);
    ASSERT_OK(w.Write("1\n"));
    EXPECT_EQ(w.Close().message(), "close failed");
  }
  {
    SCOPED_TRACE("a later write succeeded");
    auto inner = std::make_shared<ClosableGateWriter>();
    inner->FailWith(utilz::Error::New("disk full"));
    AsyncWriter w(inner, 4);
    ASSERT_OK(w.Write("1\n"));
    ASSERT_OK(w.Flush());
    inner->FailWith(utilz::Error());
    ASSERT_OK(w.Write("2\n"));
    EXPECT_OK(w.Close());
  }
}

TEST(AsyncWriterTest, FlushUnlessStalledGivesUpOnAStuckWriter) {
  auto inner = std::make_shared<GateWriter>(false);
  AsyncWriter w(inner, 4);
  ASSERT_OK(w.Write("1\n"));
  ASSERT_OK(w.Write("2\n"));
  EXPECT_FALSE(w.flushUnlessStalled(100ms));
  inner->Open();
  EXPECT_TRUE(w.flushUnlessStalled(5s));
  ASSERT_OK(w.Close());
  EXPECT_EQ(inner->Lines().size(), 2u);
}

// The send phase counts too: a full queue in front of a stuck writer.
TEST(AsyncWriterTest, FlushUnlessStalledGivesUpWhenTheMarkCannotBeQueued) {
  auto inner = std::make_shared<GateWriter>(false);
  AsyncWriter w(inner, 1);
  ASSERT_OK(w.Write("1\n"));
  inner->AwaitEntered(1);
  ASSERT_OK(w.Write("2\n"));
  EXPECT_FALSE(w.flushUnlessStalled(100ms));
  inner->Open();
  ASSERT_OK(w.Close());
  EXPECT_EQ(inner->Lines().size(), 2u);
}

TEST(AsyncWriterTest, CloseWatchedWithoutFlushDropsTheQueuedLines) {
  auto inner = std::make_shared<InterruptibleWriter>(false);
  AsyncWriter w(inner, 10);
  for (int i = 0; i < 5; ++i) ASSERT_OK(w.Write("x\n"));
  inner->AwaitEntered(1);
  // The interrupt releases the line in progress; the other four are dropped.
  EXPECT_EQ(w.closeWatched(2s, false), 4u);
  EXPECT_EQ(inner->interrupts_.load(), 1);
  EXPECT_EQ(inner->Lines().size(), 1u);
  EXPECT_EQ(w.Write("y\n").message(), "loglib: async writer is closed");
}

// A writer that stays stuck after the interrupt: the watch abandons it after
// one quiet period and stops waiting after another; the close finishes in
// the background once the writer returns.
TEST(AsyncWriterTest, RetireStopsWaitingForAWriterThatNeverReturns) {
  auto inner = std::make_shared<ClosableGateWriter>(false);
  AsyncWriter w(inner, 10);
  for (int i = 0; i < 3; ++i) ASSERT_OK(w.Write("x\n"));
  inner->AwaitEntered(1);
  // The two lines behind the stuck one count as dropped.
  EXPECT_EQ(w.retire(100ms), 2u);
  EXPECT_EQ(inner->closes_.load(), 0);
  inner->Open();
  EXPECT_EQ(w.Close().message(), "");
  EXPECT_EQ(w.Dropped(), 2u);
  EXPECT_EQ(inner->closes_.load(), 1);
}

// Progress resets the watch: a writer that takes a line every 50 ms is
// never abandoned with a 400 ms period, though the whole queue takes longer.
TEST(AsyncWriterTest, ASlowButMovingWriterIsNeverAbandoned) {
  auto inner = std::make_shared<SlowWriter>(50ms);
  AsyncWriter w(inner, 100);
  for (int i = 0; i < 20; ++i) ASSERT_OK(w.Write("x\n"));
  EXPECT_EQ(w.retire(400ms), 0u);
  EXPECT_EQ(inner->written_.load(), 20);
  EXPECT_EQ(w.Dropped(), 0u);
}

// Progress counts per call, so a writer that takes runs of lines gets runs
// short enough to end within the period however slow it is: one that takes
// a line a second under a 3 s period, and one that crawls.
TEST(AsyncWriterTest, ASlowButMovingRunTakingWriterIsNeverAbandoned) {
  const struct {
    const char* name;
    std::chrono::milliseconds perLine;
    std::chrono::milliseconds period;
    int lines;
  } cases[] = {
      {"a line a second", 1000ms, 3000ms, 4},
      {"a crawl", 10ms, 500ms, 100},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto inner = std::make_shared<PacedBatchWriter>(c.perLine);
    AsyncWriter w(inner, 1000);
    for (int i = 0; i < c.lines; ++i) ASSERT_OK(w.Write("x\n"));
    EXPECT_TRUE(w.flushUnlessStalled(c.period));
    EXPECT_EQ(inner->written_.load(), c.lines);
    EXPECT_EQ(w.retire(c.period), 0u);
    EXPECT_EQ(w.Dropped(), 0u);
  }
}

TEST(AsyncWriterTest, AbandonedWriterCountsInsteadOfWriting) {
  auto inner = std::make_shared<GateWriter>();
  AsyncWriter w(inner, 10);
  ASSERT_OK(w.Write("kept\n"));
  ASSERT_OK(w.Flush());
  w.abandon();
  for (int i = 0; i < 3; ++i) ASSERT_OK(w.Write("x\n"));
  ASSERT_OK(w.Flush());
  EXPECT_EQ(w.Dropped(), 3u);
  EXPECT_EQ(inner->Lines(), std::vector<std::string>{"kept\n"});
  EXPECT_OK(w.Close());
}

// The lines that gathered while the writer was busy reach a batch-capable
// writer in one call, and a flush mark ends the run.
TEST(AsyncWriterTest, QueuedLinesReachABatchWriterInOneCallUpToAFlushMark) {
  auto inner = std::make_shared<BatchGateWriter>(false);
  AsyncWriter w(inner, 100);
  ASSERT_OK(w.Write("1\n"));
  inner->AwaitEntered(1);  // the writer thread holds "1"; the rest queue up
  ASSERT_OK(w.Write("2\n"));
  ASSERT_OK(w.Write("3\n"));
  EXPECT_FALSE(w.flushUnlessStalled(20ms));  // gives up, but its mark stays queued
  ASSERT_OK(w.WriteEntry(Entry{5, "4\n"}).error());
  ASSERT_OK(w.Write("5\n"));
  inner->Open();
  ASSERT_OK(w.Close());
  EXPECT_EQ(inner->Calls(), (std::vector<std::vector<std::string>>{{"1\n"}, {"2\n", "3\n"}, {"4\n", "5\n"}}));
  EXPECT_EQ(inner->Levels(), (std::vector<int>{3, 3, 3, 5, 3}));
}

// A call that never returns holds its run; the lines behind it count as
// dropped when the watch stops waiting.
TEST(AsyncWriterTest, RetireCountsTheLinesBehindAStuckBatchCall) {
  auto inner = std::make_shared<BatchGateWriter>(false);
  AsyncWriter w(inner, 10);
  ASSERT_OK(w.Write("1\n"));
  inner->AwaitEntered(1);
  for (int i = 0; i < 3; ++i) ASSERT_OK(w.Write("x\n"));
  EXPECT_EQ(w.retire(100ms), 3u);
  inner->Open();
  EXPECT_OK(w.Close());
  EXPECT_EQ(w.Dropped(), 3u);
  EXPECT_EQ(inner->Calls(), (std::vector<std::vector<std::string>>{{"1\n"}}));
}

// Large lines do not keep their buffers, and reused buffers carry nothing
// over from an earlier, longer line.
TEST(AsyncWriterTest, ReusedBuffersHoldOnlyTheirOwnLine) {
  auto inner = std::make_shared<GateWriter>();
  AsyncWriter w(inner, 2);
  const std::string big(100000, 'b');
  for (int i = 0; i < 50; ++i) {
    ASSERT_OK(w.Write(i % 2 == 0 ? std::string_view(big) : std::string_view("s\n")));
  }
  ASSERT_OK(w.Close());
  auto lines = inner->Lines();
  ASSERT_EQ(lines.size(), 50u);
  for (int i = 0; i < 50; ++i) EXPECT_EQ(lines[i].size(), i % 2 == 0 ? big.size() : 2u);
}

// Dropping the writer without Close still writes what was queued.
TEST(AsyncWriterTest, DestructionLetsTheQueueDrain) {
  auto inner = std::make_shared<GateWriter>();
  {
    AsyncWriter w(inner, 10);
    for (int i = 0; i < 5; ++i) ASSERT_OK(w.Write("x\n"));
  }
  inner->AwaitWritten(5);
  EXPECT_EQ(inner->Lines().size(), 5u);
}

// An allocation that fails while the queue writes a batch, on the writer
// thread or on a caller that holds the writing role: the lines it held are
// written (or would be counted as dropped), each once and in order, no call
// of the queue throws, and the queue goes on.
TEST(AsyncWriterTest, AFailedAllocationInABatchWriteLosesNoLineAndRepeatsNone) {
  using Fault = AllocFailingWriter::Fault;
  for (const std::size_t capacity : {16u, 0u}) {
    for (const Fault fault : {Fault::kRunGrowth, Fault::kFaultText}) {
      SCOPED_TRACE(std::string(capacity == 0 ? "a caller's hand-over" : "the writer thread") +
                   (fault == Fault::kRunGrowth ? ", growing the run" : ", making the fault's error"));
      const int failedBefore = gFailedAllocations.load();
      auto inner = std::make_shared<AllocFailingWriter>(fault);
      AsyncWriter w(inner, capacity);
      std::vector<std::string> want = {"0\n", "1\n", "2\n", "3\n"};
      // Each sender reports what its call gave, a fault thrown included.
      auto send = [&w](std::string_view line) {
        std::string what;
        try {
          utilz::Error e = w.Write(line);
          tFailNextAllocation = false;  // this test's own allocations never fail
          if (!e.ok()) what = e.message();
        } catch (const std::exception& e) {
          tFailNextAllocation = false;
          what = std::string("threw ") + e.what();
        }
        return what;
      };
      std::vector<std::string> results(want.size());
      std::vector<std::thread> senders;
      if (capacity == 0) {
        // The first sender holds the role in the shut inner writer; the
        // others queue their lines behind it, in order, and sleep.
        senders.emplace_back([&] { results[0] = send(want[0]); });
        inner->AwaitEntered(1);
        for (std::size_t i = 1; i < want.size(); ++i) {
          std::atomic<pid_t> tid{0};
          senders.emplace_back([&, i] {
            tid = ::gettid();
            results[i] = send(want[i]);
          });
          while (tid.load() == 0) ::sched_yield();
          AwaitSleeping(tid.load());
        }
      } else {
        results[0] = send(want[0]);
        inner->AwaitEntered(1);  // the writer thread holds "0"; the rest queue up
        for (std::size_t i = 1; i < want.size(); ++i) results[i] = send(want[i]);
      }
      inner->Open();
      for (std::thread& t : senders) t.join();
      EXPECT_EQ(results, std::vector<std::string>(want.size())) << "every call queued its line";
      EXPECT_EQ(send("4\n"), "") << "the queue goes on";
      want.push_back("4\n");
      EXPECT_OK(w.Close());
      EXPECT_EQ(gFailedAllocations.load() - failedBefore, 1) << "the allocation that was meant to fail";
      EXPECT_EQ(inner->Lines(), want);
      EXPECT_EQ(w.Dropped(), 0u);
    }
  }
}

}  // namespace
}  // namespace loglib
