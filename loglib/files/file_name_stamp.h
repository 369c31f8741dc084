// The opening time in a log file's name, "YYYY-MM-DDThh-mm-ss": the file
// writer names each file by it, the cleaner orders and ages files by it, the
// single-file destination knows its own files by it.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace loglib::detail {

// "YYYY-MM-DDThh-mm-ss" of the second the moment falls in.
std::string fileNameStamp(std::chrono::system_clock::time_point t, bool local);

// Whether s is exactly such a stamp.
bool isFileNameStamp(std::string_view s);

// "YYYY-MM-DD hh:mm:ss" (the line stamp's seconds) from the first stamp in
// the name; empty when there is none.
std::string nameTime(std::string_view name);

}  // namespace loglib::detail
