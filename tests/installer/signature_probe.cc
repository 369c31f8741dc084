// Runs the self-signature step with the key given on the command line, the
// log in TMPDIR: "signature_probe KEY". The step prints its own lines and
// ends the process with status 1 when the check fails.
#include <cstdio>

#include "run_log.h"
#include "signature.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fputs("usage: signature_probe BASE64-KEY\n", stderr);
    return 2;
  }
  if (!installer::initLogger("zelk-setup").ok()) return 3;
  installer::validateSignature(argv[1]);
  installer::logger().Flush();
  return 0;
}
