// zelk-logverify: proves chain-signed log files with the chain's key.
#include <signal.h>

#include <cstdio>

#include "logverify_cli.h"

int main(int argc, char** argv) {
  // A closed pipe on standard output must not kill the verdict's exit status.
  ::signal(SIGPIPE, SIG_IGN);
  return zelk::LogVerifyMain(argc, argv, stdout, stderr);
}
