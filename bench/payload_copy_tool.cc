// Copies the daemon out of a built setup the way the setup does, for
// bench/setup_payload.sh: "payload_copy_tool SETUP DAEMON DESTINATION".
// The daemon is found inside the setup's file at a page boundary (the
// payload is page-aligned), then copied from the setup's open file with the
// progress bar. Prints the peak resident size on standard error.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "files.h"
#include "installer/payload.h"
#include "utilz/posix.h"

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fputs("usage: payload_copy_tool SETUP DAEMON DESTINATION\n", stderr);
    return 2;
  }
  auto setup = std::make_shared<utilz::UniqueFd>(::open(argv[1], O_RDONLY | O_CLOEXEC));
  const utilz::UniqueFd daemon(::open(argv[2], O_RDONLY | O_CLOEXEC));
  struct stat ds {
  }, ss{};
  if (!setup->valid() || !daemon.valid() || ::fstat(daemon.get(), &ds) != 0 || ::fstat(setup->get(), &ss) != 0) {
    std::perror("open");
    return 1;
  }
  constexpr size_t kPage = 4096;
  char want[kPage], got[kPage];
  const auto head = utilz::ReadFull(daemon.get(), want, kPage);
  if (!head.ok() || head.value() != kPage) return 1;
  off_t at = -1;
  for (off_t o = 0; o + static_cast<off_t>(kPage) <= ss.st_size; o += kPage) {
    if (::pread(setup->get(), got, kPage, o) == static_cast<ssize_t>(kPage) && std::memcmp(got, want, kPage) == 0) {
      at = o;
      break;
    }
  }
  if (at < 0) {
    std::fputs("payload_copy_tool: the daemon is not inside the setup\n", stderr);
    return 1;
  }
  const installer::PayloadTree tree(
      setup, {{"zelkd", static_cast<std::uint64_t>(at), static_cast<std::uint64_t>(ds.st_size)}});
  if (utilz::Error err = installer::copyFileWithProgress(tree, "zelkd", argv[3]); !err.ok()) {
    std::fprintf(stderr, "payload_copy_tool: %s\n", err.message().c_str());
    return 1;
  }
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  std::fprintf(stderr, "maxrss_kb=%ld\n", ru.ru_maxrss);
  return 0;
}
