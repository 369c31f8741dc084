// The console line: a JSON line rewritten for people, with or without colour.
#pragma once

#include <memory>
#include <string>

#include "core/entry_writer.h"
#include "core/json_line.h"
#include "core/writers.h"

namespace loglib::detail {

// The console form of a parsed line, ending in a line feed.
std::string formatConsoleLine(const ParsedLine& p, bool color);

// Writes console lines to its sink, one write per line. Closing closes the
// sink when it can be closed (never a borrowed stream).
class ConsoleWriter final : public EntryWriter, public Closer, public Interrupter {
 public:
  ConsoleWriter(std::shared_ptr<Writer> sink, bool color) : sink_(std::move(sink)), color_(color) {}
  utilz::Result<std::size_t> WriteEntry(const Entry& entry) override;
  utilz::Error Close() override;
  void Interrupt() override { interrupt(sink_.get()); }

 private:
  std::shared_ptr<Writer> sink_;
  bool color_;
};

}  // namespace loglib::detail
