// Prints the SHA-512 of each file named on the command line, the way the
// setup computes it, for timing against other tools. With --rss, also the
// process's peak resident size after hashing, to show memory stays flat.
#include <sys/resource.h>

#include <cstdio>
#include <cstring>

#include "utilz/filehash.h"

int main(int argc, char** argv) {
  bool rss = false;
  int status = 0;
  int files = 0;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--rss") == 0) {
      rss = true;
      continue;
    }
    ++files;
    utilz::Result<utilz::Sha512Digest> d = utilz::FileSHA512(argv[i]);
    if (!d.ok()) {
      std::fprintf(stderr, "%s\n", d.error().message().c_str());
      status = 1;
      continue;
    }
    for (std::uint8_t b : d.value()) std::printf("%02x", b);
    std::printf("  %s\n", argv[i]);
  }
  if (files == 0) {
    std::fprintf(stderr, "usage: %s [--rss] FILE...\n", argv[0]);
    return 2;
  }
  if (rss) {
    rusage ru{};
    ::getrusage(RUSAGE_SELF, &ru);
    std::fprintf(stderr, "maxrss_kb=%ld\n", ru.ru_maxrss);
  }
  return status;
}
