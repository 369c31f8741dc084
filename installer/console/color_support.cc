#include "color_support.h"

#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <optional>
#include <string_view>

// The terminfo header defines many lower-case macros; it stays last and in
// this file alone.
#include <term.h>

namespace installer {

namespace {

std::string_view env(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? std::string_view() : std::string_view(v);
}

// The entry's number of colours (not positive when it has none); nullopt
// when the database has no entry for the name.
std::optional<int> terminfoColors(const char* term) {
  // setupterm sets the library's current terminal; one caller at a time.
  static std::mutex mu;
  std::lock_guard<std::mutex> lock(mu);
  int err = 0;
  // With an error-out pointer setupterm reports instead of printing and
  // exiting; err is 1 when the entry was found.
  if (setupterm(term, STDOUT_FILENO, &err) != 0 || err != 1) return std::nullopt;
  const int colors = tigetnum("colors");
  del_curterm(cur_term);
  return colors;
}

bool nameSaysColor(std::string_view term) {
  return term.find("color") != std::string_view::npos || term.find("256") != std::string_view::npos ||
         term.find("direct") != std::string_view::npos;
}

}  // namespace

bool colorSupportedByEnvironment() {
  if (!env("NO_COLOR").empty()) return false;
  const std::string_view force = env("FORCE_COLOR");
  if (!force.empty() && force != "0" && force != "false") return true;
  if (!env("COLORTERM").empty()) return true;
  if (!env("TERM_PROGRAM").empty()) return true;
  const std::string_view term = env("TERM");
  if (term.empty() || term == "dumb") return false;
  const std::optional<int> colors = terminfoColors(std::getenv("TERM"));
  if (!colors) return nameSaysColor(term);
  return *colors > 0;
}

}  // namespace installer
