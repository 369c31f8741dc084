// The public face of the queue; its protocols live in async_core.h and the
// files it names.
#include "core/async_writer.h"

#include "core/async_core.h"

namespace loglib {

// Every public call forwards to an AsyncCore that this object shares with the core's own writer
// thread and close tasks, so destroying the writer only shuts the core down rather than freeing
// it.
AsyncWriter::AsyncWriter(std::shared_ptr<EntryWriter> inner, std::size_t channelSize, bool discardOnFull)
    : core_(std::make_shared<detail::AsyncCore>(std::move(inner), channelSize, discardOnFull)) {}

// shutdown marks the core closed and wakes the writer thread without waiting; unlike Close it
// neither waits for the queue nor closes the inner writer.
AsyncWriter::~AsyncWriter() { core_->shutdown(); }

void AsyncWriter::Prepare() const { core_->prepare(); }

utilz::Result<std::size_t> AsyncWriter::WriteEntry(const Entry& entry) {
  return core_->enqueue(entry.level, entry.line);
}

// Only the error is kept; the byte count returned on success is discarded.
utilz::Error AsyncWriter::Write(std::string_view data) { return core_->enqueue(3, data).error(); }

utilz::Error AsyncWriter::Flush() {
  // flush returns nothing, so Flush reports success in every case, even after the writer thread
  // failed.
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
  // flushUnlessStalled runs first; a false result makes closeWatched abandon the writer at once.
  return core_->closeWatched(period, core_->flushUnlessStalled(period));
}

std::uint64_t AsyncWriter::Dropped() const { return core_->dropped(); }
std::uint64_t AsyncWriter::Consumed() const { return core_->consumed(); }
const std::shared_ptr<EntryWriter>& AsyncWriter::Inner() const { return core_->inner(); }

}  // namespace loglib
