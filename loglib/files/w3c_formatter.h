// The W3C extended log format: log files of access lines with a header of
// directives at the top of every file.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "core/entry_writer.h"
#include "core/json_line.h"
#include "files/rotating_file.h"

namespace loglib::detail {

// Bytes below 0x20 and 0x7F.
bool isW3CControlByte(unsigned char b);
// Control bytes as \r, \n, \t or \xhh; everything else unchanged.
std::string w3cControlEscape(std::string_view s);
// "-" for empty; else query-component escaped, with "/" kept.
std::string w3cFieldOrDash(std::string_view s);
// "-" for empty; else control-escaped, quotes doubled, in double quotes.
std::string w3cString(std::string_view s);

// The W3C line for a parsed JSON line at the moment now: a comment line when
// it has a message, else a data line of the twenty fields. Ends in CR LF.
std::string w3cLine(const ParsedLine& p, std::chrono::system_clock::time_point now);
// Writes w3cLine for the present moment in one write.
utilz::Result<std::size_t> w3cFormatter(Writer& w, const ParsedLine& p);

// The four header lines that start every file, dated now (UTC).
std::string w3cHeader(std::string_view logName, std::chrono::system_clock::time_point now);

// Writes each JSON line as its W3C line to the file writer; closing closes
// the file writer.
class W3CWriter final : public EntryWriter, public Closer {
 public:
  explicit W3CWriter(std::shared_ptr<RotatingFileWriter> file) : file_(std::move(file)) {}
  utilz::Result<std::size_t> WriteEntry(const Entry& entry) override;
  utilz::Error Close() override { return file_->Close(); }

 private:
  std::shared_ptr<RotatingFileWriter> file_;
};

// The rotating file writer of a W3C log, with the header written at the top
// of every file it starts, first file included; opened unpublished (see
// RotatingFileWriter::OpenUnpublished).
utilz::Result<std::shared_ptr<RotatingFileWriter>> getW3CFileWriter(RotatingFileOptions options,
                                                                    const std::string& logName);

}  // namespace loglib::detail
