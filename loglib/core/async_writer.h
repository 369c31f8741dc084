// AsyncWriter: the queue at the top of every writer stack.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include "core/entry_writer.h"
#include "utilz/error.h"

namespace loglib {

namespace detail {
class AsyncCore;
}  // namespace detail

// AsyncWriter queues lines for one writer thread that writes them, in order,
// to the inner writer. Logging threads only copy the line into the queue.
// The thread starts on first use. Besides Flush and Close it can be retired
// without hanging on an inner writer that stopped: see retire.
class AsyncWriter final : public EntryWriter, public Writer, public Closer {
 public:
  // channelSize 0 makes every write wait until the writer thread takes the
  // line. With discardOnFull a full queue refuses the line instead of waiting.
  AsyncWriter(std::shared_ptr<EntryWriter> inner, std::size_t channelSize, bool discardOnFull = false);
  // Stops accepting lines; the writer thread finishes the queue by itself.
  ~AsyncWriter() override;
  AsyncWriter(const AsyncWriter&) = delete;
  AsyncWriter& operator=(const AsyncWriter&) = delete;

  // Queues the line ("loglib: async writer is closed" after Close, "async
  // writer is full" when refused); write errors of the inner writer never
  // come back here.
  utilz::Result<std::size_t> WriteEntry(const Entry& entry) override;
  // Says a line is about to be built for this queue; only speeds up the
  // WriteEntry that follows.
  void Prepare() const;
  // Queues the bytes as one info line.
  utilz::Error Write(std::string_view data) override;
  // Returns when every line queued before the call has been handled; at
  // once after Close.
  utilz::Error Flush();
  // Stops accepting lines, waits for the queue to be finished, closes the
  // inner writer. Runs once; every call returns the same result: the inner
  // close error, else the last write error.
  utilz::Error Close() override;

  // Flush that gives up (false) once the writer thread takes nothing for
  // one period; true when flushed or already closed.
  bool flushUnlessStalled(std::chrono::nanoseconds period);
  // From now on queued lines are dropped and counted instead of written;
  // an inner Interrupter is interrupted.
  void abandon();
  // Close under a progress watch: abandons at once when !flushed, or after
  // one period without progress; stops waiting after a further period
  // without progress (the close goes on in the background). Returns the
  // number of dropped lines; when it stops waiting, the lines still queued
  // behind a stuck writer count as dropped too.
  std::uint64_t closeWatched(std::chrono::nanoseconds period, bool flushed);
  // closeWatched(period, flushUnlessStalled(period)).
  std::uint64_t retire(std::chrono::nanoseconds period);

  // Lines dropped because the writer was abandoned.
  std::uint64_t Dropped() const;
  // Items taken off the queue by the writer thread (lines and flush marks).
  std::uint64_t Consumed() const;
  // The inner writer.
  const std::shared_ptr<EntryWriter>& Inner() const;

 private:
  std::shared_ptr<detail::AsyncCore> core_;
};

}  // namespace loglib
