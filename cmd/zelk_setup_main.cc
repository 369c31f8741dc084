#include <csignal>

#include "cmd/cmd.h"

int main(int argc, char** argv) {
  // A reader that goes away (a pager, "| head") must not kill the run
  // midway through a copy: console writes fail quietly instead. Commands the
  // setup starts get the default back.
  std::signal(SIGPIPE, SIG_IGN);
  cmd::Execute(argc, argv);
  return 0;
}
