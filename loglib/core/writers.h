// The small writers of a writer stack: the standard streams, the borrowed
// wrapper, the discarding sink, the plain JSON line writer and the fan-out.
#pragma once

#include <memory>
#include <string_view>
#include <vector>

#include "core/entry_writer.h"

namespace loglib::detail {

// Passes an interrupt on to a wrapped writer that can take one, so a
// caller's stuck writer is reached through the line writers around it.
template <typename T>
void interrupt(T* w) {
  if (auto* i = dynamic_cast<Interrupter*>(w); i != nullptr) i->Interrupt();
}

// Writes to a file descriptor it does not own (standard output or error).
class FdWriter final : public Writer {
 public:
  explicit FdWriter(int fd) : fd_(fd) {}
  utilz::Error Write(std::string_view data) override;

 private:
  int fd_;
};

// Forwards to a stream the library must never close: it has no Close, so
// retiring a writer stack leaves the stream open.
class BorrowedWriter final : public Writer {
 public:
  explicit BorrowedWriter(std::shared_ptr<Writer> w) : w_(std::move(w)) {}
  utilz::Error Write(std::string_view data) override { return w_->Write(data); }

 private:
  std::shared_ptr<Writer> w_;
};

// Drops everything.
class DiscardWriter final : public Writer {
 public:
  utilz::Error Write(std::string_view) override { return {}; }
};

// The standard streams, each wrapped in a BorrowedWriter.
std::shared_ptr<Writer> borrowedStdout();
std::shared_ptr<Writer> borrowedStderr();

// Writes each JSON line unchanged, in one write. Never closes its stream.
class StreamJSONWriter final : public EntryWriter, public Interrupter {
 public:
  explicit StreamJSONWriter(std::shared_ptr<Writer> w) : w_(std::move(w)) {}
  utilz::Result<std::size_t> WriteEntry(const Entry& entry) override;
  void Interrupt() override { interrupt(w_.get()); }

 private:
  std::shared_ptr<Writer> w_;
};

// Passes every line to each member in order and reports the first error;
// closing closes every member that can be closed.
class FanOutWriter final : public EntryWriter, public Closer, public Interrupter {
 public:
  explicit FanOutWriter(std::vector<std::shared_ptr<EntryWriter>> members) : members_(std::move(members)) {}
  utilz::Result<std::size_t> WriteEntry(const Entry& entry) override;
  utilz::Error Close() override;
  void Interrupt() override {
    for (const auto& m : members_) interrupt(m.get());
  }

 private:
  std::vector<std::shared_ptr<EntryWriter>> members_;
};

// Adapts a byte writer (a file) to an entry writer, and passes Close on.
class EntryAdapter final : public EntryWriter, public Closer, public Interrupter {
 public:
  explicit EntryAdapter(std::shared_ptr<Writer> w) : w_(std::move(w)) {}
  utilz::Result<std::size_t> WriteEntry(const Entry& entry) override;
  utilz::Error Close() override;
  void Interrupt() override { interrupt(w_.get()); }

 private:
  std::shared_ptr<Writer> w_;
};

}  // namespace loglib::detail
