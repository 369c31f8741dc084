// zelk-logverify: proves chain-signed log files with the chain's key.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "loglib/chain_verify.h"
#include "utilz/format.h"

namespace {

constexpr const char* kUsage =
    "Usage: zelk-logverify (--key-file FILE | --key-dir DIR) [--anchors FILE] [--allow-missing-head]\n"
    "                      [--max-unpacked BYTES] PATH...\n"
    "\n"
    "Verifies chain-signed logs. PATH is a log folder or log files (.jsonl, .jsonl.gz).\n"
    "\n"
    "  --key-file FILE        the chain secret, as raw bytes\n"
    "  --key-dir DIR          per-segment keys: one file per segment number (DIR/0, DIR/1, ...);\n"
    "                         a segment without one keeps the key of the segment before\n"
    "  --anchors FILE         anchors kept outside the log (JSON, one per line); proves that\n"
    "                         no line was cut from the end of an anchored segment\n"
    "  --allow-missing-head   accept chains whose first segments were removed by retention\n"
    "  --max-unpacked BYTES   refuse a compressed file that unpacks to more (default 1073741824)\n"
    "\n"
    "Exit status: 0 everything verifies, 1 a fault was found, 2 usage error.\n";

// Key and anchor files are small; anything bigger is not one.
constexpr std::size_t kMaxInput = 64u << 20;

// Reads a whole file; an empty optional error text on success.
std::string readFile(const std::string& path, std::string& out) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return std::strerror(errno);
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return "not a regular file";
  }
  out.clear();
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const std::string err = std::strerror(errno);
      ::close(fd);
      return err;
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
    if (out.size() > kMaxInput) {
      ::close(fd);
      return "too large";
    }
  }
  ::close(fd);
  return {};
}

int usage(const std::string& why) {
  std::fprintf(stderr, "zelk-logverify: %s\n\n%s", why.c_str(), kUsage);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  // A closed pipe on standard output must not kill the verdict's exit status.
  ::signal(SIGPIPE, SIG_IGN);
  std::string keyFile, keyDir, anchorsFile, maxUnpacked;
  bool allowMissingHead = false;
  std::vector<std::string> paths;
  bool onlyPaths = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (onlyPaths || a.empty() || a[0] != '-' || a == "-") {
      paths.push_back(a);
      continue;
    }
    if (a == "--") {
      onlyPaths = true;
      continue;
    }
    if (a == "-h" || a == "--help") {
      std::fputs(kUsage, stdout);
      return 0;
    }
    if (a == "--allow-missing-head") {
      allowMissingHead = true;
      continue;
    }
    std::string value;
    const auto eq = a.find('=');
    if (eq != std::string::npos) {
      value = a.substr(eq + 1);
      a.resize(eq);
    } else if (a == "--key-file" || a == "--key-dir" || a == "--anchors" || a == "--max-unpacked") {
      if (i + 1 >= argc) return usage(a + " needs a value");
      value = argv[++i];
    }
    if (a == "--key-file") {
      keyFile = value;
    } else if (a == "--key-dir") {
      keyDir = value;
    } else if (a == "--anchors") {
      anchorsFile = value;
    } else if (a == "--max-unpacked") {
      maxUnpacked = value;
    } else {
      return usage("unknown option " + a);
    }
    if (value.empty()) return usage(a + " needs a value");
  }
  if (keyFile.empty() && keyDir.empty()) return usage("give the key: --key-file FILE or --key-dir DIR");
  if (paths.empty()) return usage("give at least one log folder or log file");

  loglib::VerifyOptions opt;
  opt.allowMissingHead = allowMissingHead;
  if (!maxUnpacked.empty()) {
    const auto r = std::from_chars(maxUnpacked.data(), maxUnpacked.data() + maxUnpacked.size(), opt.maxUnpacked);
    if (r.ec != std::errc() || r.ptr != maxUnpacked.data() + maxUnpacked.size()) {
      return usage("--max-unpacked takes a number of bytes");
    }
  }
  if (!keyFile.empty()) {
    if (std::string err = readFile(keyFile, opt.secret); !err.empty()) {
      return usage("key file " + keyFile + ": " + err);
    }
    if (opt.secret.empty()) return usage("key file " + keyFile + " is empty");
  }
  if (!keyDir.empty()) {
    struct stat st {};
    if (::stat(keyDir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return usage("key folder " + keyDir + " is not a folder");
    opt.keyForSegment = [keyDir](std::string_view, std::uint64_t seq) {
      std::string key;
      if (!readFile(keyDir + "/" + std::to_string(seq), key).empty()) key.clear();
      return key;
    };
  }
  if (!anchorsFile.empty()) {
    std::string text;
    if (std::string err = readFile(anchorsFile, text); !err.empty()) return usage("anchors file " + anchorsFile + ": " + err);
    auto anchors = loglib::ParseChainAnchors(text);
    if (!anchors.ok()) return usage(anchorsFile + ": " + anchors.error().message());
    opt.anchors = std::move(anchors).value();
  }

  auto r = loglib::VerifyChainLogs(paths, opt);
  if (!r.ok()) return usage(r.error().message());
  const loglib::VerifyReport& rep = r.value();
  for (const auto& f : rep.faults) std::printf("%s\n", f.Text().c_str());
  for (const auto& c : rep.chains) {
    std::string range = c.firstSeq == c.lastSeq ? utilz::Sprintf("segment %d", c.firstSeq)
                                                : utilz::Sprintf("segments %d to %d", c.firstSeq, c.lastSeq);
    std::string anchors = c.anchors > 0 ? utilz::Sprintf(", %d anchors", c.anchors) : std::string();
    const std::string verdict = !c.fault            ? std::string("verified")
                                : c.fault->line == 0 ? utilz::Sprintf("FAULT at %s", c.fault->file)
                                                     : utilz::Sprintf("FAULT at %s:%d", c.fault->file, c.fault->line);
    std::printf("%s\n", utilz::Sprintf("chain %s (%s): %s, %d lines in %d files%s: %s", c.chainID, c.service, range,
                                       c.lines, c.files, anchors, verdict)
                           .c_str());
  }
  if (rep.chains.empty()) std::printf("no chain found in %d files\n", static_cast<int>(rep.files));
  std::fflush(stdout);
  return rep.ok() ? 0 : 1;
}
