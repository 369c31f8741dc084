// The single-file destination: one file named by its opening time behind a
// link at the configured path, never rotated, never signed.
#pragma once

#include <memory>
#include <string>

#include "files/rotating_file.h"
#include "loglib/loglib.h"

namespace loglib::detail {

// Creates the folder when missing, opens <stem>.<opening time, UTC><ext>
// with mode 0600 behind the link at path, and removes the older files of
// the stem. The clock names the file (the system clock when empty).
utilz::Result<std::shared_ptr<RotatingFileWriter>> openSingleFile(const std::string& path, Clock clock);

// Removes the files beside basePath that this destination named and that
// are not current: <stem>.<YYYY-MM-DD>T<hh>-<mm>-<ss><ext>, also with
// ".gz". Only names of that form go, so that a user's own file sharing the
// stem (or every <stem>.* file when there is no extension) stays.
void removeOlderFiles(const std::string& basePath, const std::string& currentPath);

}  // namespace loglib::detail
