/*
 * Formats and finds the "YYYY-MM-DDThh-mm-ss" stamp used in log file names. nameTime scans a name
 * for the first substring that matches the shape and rewrites it into the line stamp's "YYYY-MM-DD
 * hh:mm:ss" form.
 */
#include "files/file_name_stamp.h"

#include <ctime>

#include "core/civil_time.h"
#include "core/line_stamp.h"

namespace loglib::detail {

namespace {

constexpr std::string_view kFileNameStampShape = "dddd-dd-ddTdd-dd-dd";

}  // namespace

std::string fileNameStamp(std::chrono::system_clock::time_point t, bool local) {
  // Floors to whole seconds, so every moment within one second gives the same name.
  const std::time_t secs = std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(t));
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H-%M-%S", &civilTime(secs, local));
  return stamp;
}

bool isFileNameStamp(std::string_view s) { return hasStampShape(s, kFileNameStampShape); }

std::string nameTime(std::string_view name) {
  const std::size_t n = kFileNameStampShape.size();
  // Slides a window of the stamp's length along the name; the earliest match wins.
  for (std::size_t i = 0; i + n <= name.size(); ++i) {
    if (!isFileNameStamp(name.substr(i, n))) continue;
    // Keeps the ten date characters, replaces the T with a space, and turns the dashes at offsets
    // 13 and 16 into colons.
    std::string out(name.substr(i, 10));
    out += ' ';
    out.append(name.substr(i + 11, 2)).append(":").append(name.substr(i + 14, 2)).append(":");
    out.append(name.substr(i + 17, 2));
    return out;
  }
  return {};
}

}  // namespace loglib::detail
