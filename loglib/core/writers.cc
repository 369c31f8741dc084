/*
 * Implements the small writers of a stack. The fd writer adds the "write" prefix to write errors.
 * The entry writers pass each line's bytes to a byte writer. The fan-out and the adapter pass
 * Close only to writers that implement Closer, so borrowed streams are never closed.
 */
#include "core/writers.h"

#include <unistd.h>

#include "utilz/posix.h"

namespace loglib::detail {

utilz::Error FdWriter::Write(std::string_view data) { return utilz::Error::Wrap("write", utilz::WriteAll(fd_, data)); }

std::shared_ptr<Writer> borrowedStdout() {
  return std::make_shared<BorrowedWriter>(std::make_shared<FdWriter>(STDOUT_FILENO));
}

std::shared_ptr<Writer> borrowedStderr() {
  return std::make_shared<BorrowedWriter>(std::make_shared<FdWriter>(STDERR_FILENO));
}

utilz::Result<std::size_t> StreamJSONWriter::WriteEntry(const Entry& entry) {
  if (utilz::Error e = w_->Write(entry.line); !e.ok()) return e;
  return entry.line.size();
}

utilz::Result<std::size_t> FanOutWriter::WriteEntry(const Entry& entry) {
  utilz::Error first;
  // Every member gets the line even after another fails. Only the first error is kept, and on
  // success the line's size is reported once, not once per member.
  for (const auto& m : members_) {
    auto r = m->WriteEntry(entry);
    if (!r.ok() && first.ok()) first = r.error();
  }
  if (!first.ok()) return first;
  return entry.line.size();
}

utilz::Error FanOutWriter::Close() {
  utilz::Error first;
  for (const auto& m : members_) {
    // Members that are not Closers, such as console writers over borrowed streams, are skipped.
    if (auto* c = dynamic_cast<Closer*>(m.get()); c != nullptr) {
      if (utilz::Error e = c->Close(); !e.ok() && first.ok()) first = e;
    }
  }
  return first;
}

utilz::Result<std::size_t> EntryAdapter::WriteEntry(const Entry& entry) {
  if (utilz::Error e = w_->Write(entry.line); !e.ok()) return e;
  return entry.line.size();
}

utilz::Error EntryAdapter::Close() {
  // An inner writer with no Close has nothing to release, and the call reports success.
  if (auto* c = dynamic_cast<Closer*>(w_.get()); c != nullptr) return c->Close();
  return {};
}

}  // namespace loglib::detail
