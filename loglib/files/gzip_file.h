// The compression of a log file the cleaner passed over: path into path.gz.
#pragma once

#include <string>

namespace loglib::detail {

// Compresses path into path.gz (gzip, level 9) and removes path; on any
// failure the file stays and no ".gz.tmp" is left. Two compressions of one
// path never run at once in this process.
void tryGzipFile(const std::string& path);

}  // namespace loglib::detail
