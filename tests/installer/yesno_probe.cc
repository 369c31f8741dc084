// Asks one question (the first argument) and prints the answer; the exit
// status is 0 whatever the answer, so a test sees the run was not cut short.
#include <cstdio>

#include "installer/yesno.h"

int main(int argc, char** argv) {
  const bool yes = installer::yesNo(argc > 1 ? argv[1] : "▶ Proceed?");
  std::printf("answer: %s\n", yes ? "yes" : "no");
  return 0;
}
