// What the console code writes to standard output, and the terminal
// environment it judges colour from, held still for one test.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>

#include "console/console.h"

namespace consoletest {

// Runs fn with standard output (the file descriptor, which the console
// writes to) sent to a file, and returns what was written.
template <typename Fn>
std::string captureStdout(Fn&& fn) {
  std::fflush(stdout);
  std::FILE* file = std::tmpfile();
  if (file == nullptr) throw std::runtime_error("tmpfile failed");
  const int saved = ::dup(STDOUT_FILENO);
  ::dup2(::fileno(file), STDOUT_FILENO);
  fn();
  ::dup2(saved, STDOUT_FILENO);
  ::close(saved);
  std::string out;
  std::rewind(file);
  char buf[4096];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, file)) > 0;) out.append(buf, n);
  std::fclose(file);
  return out;
}

// Holds every variable that decides colour: those given are set, the others
// removed. Restores them when it goes away; the console judges colour afresh
// both times.
class ScopedEnv {
 public:
  using Vars = std::map<std::string, std::optional<std::string>>;

  explicit ScopedEnv(const Vars& vars) {
    for (const char* name : kNames) {
      const char* old = std::getenv(name);
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
      auto it = vars.find(name);
      apply(name, it == vars.end() ? std::nullopt : it->second);
    }
    for (const auto& [name, value] : vars) {
      if (saved_.count(name) == 0) throw std::logic_error("not a colour variable: " + name);
    }
    installer::resetColorJudgement();
  }
  ~ScopedEnv() {
    for (const auto& [name, value] : saved_) apply(name, value);
    installer::resetColorJudgement();
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  static constexpr const char* kNames[] = {"NO_COLOR", "FORCE_COLOR", "COLORTERM", "TERM_PROGRAM", "TERM", "TERMINFO"};

  static void apply(const std::string& name, const std::optional<std::string>& value) {
    if (value) {
      ::setenv(name.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }

  Vars saved_;
};

// A plain colour terminal, and the same with NO_COLOR.
inline const ScopedEnv::Vars kColorOn = {{"TERM", "xterm-256color"}, {"COLORTERM", "truecolor"}};
inline const ScopedEnv::Vars kColorOff = {{"TERM", "xterm-256color"}, {"NO_COLOR", "1"}};

}  // namespace consoletest
