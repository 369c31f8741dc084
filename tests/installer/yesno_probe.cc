// Asks one question (the first argument) and prints the answer; the exit
// status is 0 whatever the answer, so a test sees the run was not cut short.
// With YESNO_PROBE_PIDFILE set, writes its process id there first, so a test
// can signal it while it waits.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "console/yesno.h"

int main(int argc, char** argv) {
  if (const char* pidFile = std::getenv("YESNO_PROBE_PIDFILE")) {
    if (std::FILE* f = std::fopen(pidFile, "w")) {
      std::fprintf(f, "%d\n", static_cast<int>(::getpid()));
      std::fclose(f);
    }
  }
  const bool yes = installer::yesNo(argc > 1 ? argv[1] : "▶ Proceed?");
  std::printf("answer: %s\n", yes ? "yes" : "no");
  return 0;
}
