/*
 * Turns zelk-logverify's command line into verify options, runs the chain verifier and prints its
 * report. LogVerifyMain fixes the order: parseArgs, which passes valued options to takeOption;
 * then help or version; then optionsFrom, which checks --max-unpacked, reads keys through takeKeys
 * and parses anchors; last VerifyChainLogs and printReport. Any failure before the report becomes
 * a usage complaint with status 2, and the report's own verdict gives 0 or 1. Key and anchor files
 * are read by readFile, which refuses anything but a regular file and anything over 64 MiB.
 */
#include "logverify_cli.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <string>
#include <vector>

#include "loglib/chain_verify.h"
#include "utilz/format.h"
#include "utilz/posix.h"
#include "zelk_version.h"

namespace {

// Exact text: the verifier's users and tests.
constexpr const char* kUsage =
    "Usage: zelk-logverify --key-file FILE [OPTION]... PATH...\n"
    "  or:  zelk-logverify --key-dir DIR [OPTION]... PATH...\n"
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
    "  -h, --help             print this help and exit\n"
    "  --version              print the version and exit\n"
    "\n"
    "Exit status: 0 everything verifies, 1 a fault was found, 2 usage error.\n";

// Key and anchor files are small; anything bigger is not one.
constexpr std::size_t kMaxInput = 64u << 20;

// Reads a whole key or anchor file; the error is the reason alone, for the
// caller to name the file.
utilz::Result<std::string> readFile(const std::string& path) {
  // O_NONBLOCK keeps the open of a FIFO from waiting for a writer before fstat can refuse it, and
  // O_NOCTTY keeps a terminal from becoming the controlling one.
  const utilz::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!fd.valid()) return utilz::Error::FromErrno(errno);
  struct stat st {};
  // fstat checks the descriptor already open, so the file checked is the file read.
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return utilz::Error::New("not a regular file");
  std::string out;
  char buf[65536];
  for (;;) {
    const ssize_t n = utilz::ReadSome(fd.get(), buf, sizeof buf);
    if (n < 0) return utilz::Error::FromErrno(errno);
    if (n == 0) return out;
    out.append(buf, static_cast<std::size_t>(n));
    // The check follows each append, so up to one buffer past the limit is read before the
    // refusal; a file of exactly 64 MiB passes.
    if (out.size() > kMaxInput) return utilz::Error::New("too large");
  }
}

// Returns 2 so that callers can return its result as the exit status.
int usage(std::FILE* err, const std::string& why) {
  std::fprintf(err, "zelk-logverify: %s\n\n%s", why.c_str(), kUsage);
  return 2;
}

// The command line as given; an error's text is the usage complaint.
struct Args {
  // maxUnpacked stays text here; optionsFrom turns it into a number, so a bad value becomes a
  // usage complaint there.
  std::string keyFile, keyDir, anchorsFile, maxUnpacked;
  bool allowMissingHead = false;
  bool help = false, version = false;
  std::vector<std::string> paths;
};

// Takes "--name=value" or "--name value" into the field the name selects.
utilz::Error takeOption(std::string a, int argc, const char* const* argv, int& i, Args& args) {
  std::string value;
  const auto eq = a.find('=');
  // The split is at the first '=', so a value may hold '=' itself: "--key-file=a=b" gives the name
  // "--key-file" and the value "a=b".
  if (eq != std::string::npos) {
    value = a.substr(eq + 1);
    a.resize(eq);
  } else if (a == "--key-file" || a == "--key-dir" || a == "--anchors" || a == "--max-unpacked") {
    if (i + 1 >= argc) return utilz::Error::New(a + " needs a value");
    value = argv[++i];
  }
  if (a == "--key-file") {
    args.keyFile = value;
  } else if (a == "--key-dir") {
    args.keyDir = value;
  } else if (a == "--anchors") {
    args.anchorsFile = value;
  } else if (a == "--max-unpacked") {
    args.maxUnpacked = value;
  } else {
    return utilz::Error::New("unknown option " + a);
  }
  // This check follows the name match, so an unknown name is reported as unknown first, and
  // "--key-file=" fails like a missing value. A repeated option overwrites the earlier one.
  if (value.empty()) return utilz::Error::New(a + " needs a value");
  return {};
}

utilz::Result<Args> parseArgs(int argc, const char* const* argv) {
  Args args;
  bool onlyPaths = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    // An empty argument and a lone "-" count as paths; after "--" every argument does, even one
    // that starts with '-'.
    if (onlyPaths || a.empty() || a[0] != '-' || a == "-") {
      args.paths.push_back(a);
    } else if (a == "--") {
      onlyPaths = true;
    } else if (a == "-h" || a == "--help") {
      // Help and version return at once without checking the rest, so "--help --bogus" prints
      // help, while "--bogus --help" fails on the bogus option first.
      args.help = true;
      return args;
    } else if (a == "--version") {
      args.version = true;
      return args;
    } else if (a == "--allow-missing-head") {
      args.allowMissingHead = true;
    } else if (utilz::Error e = takeOption(a, argc, argv, i, args); !e.ok()) {
      return e;
    }
  }
  // Both key options may be given; takeKeys then sets both the secret and the per-segment lookup.
  if (args.keyFile.empty() && args.keyDir.empty()) {
    return utilz::Error::New("give the key: --key-file FILE or --key-dir DIR");
  }
  if (args.paths.empty()) return utilz::Error::New("give at least one log folder or log file");
  return args;
}

// The secret of --key-file or the per-segment keys of --key-dir.
utilz::Error takeKeys(const Args& args, loglib::VerifyOptions& opt) {
  if (!args.keyFile.empty()) {
    auto secret = readFile(args.keyFile);
    if (!secret.ok()) return utilz::Error::New("key file " + args.keyFile + ": " + secret.error().message());
    opt.secret = std::move(secret).value();
    if (opt.secret.empty()) return utilz::Error::New("key file " + args.keyFile + " is empty");
  }
  if (!args.keyDir.empty()) {
    struct stat st {};
    // Only the folder is checked here; its key files are read later, one per segment, when the
    // verifier calls the lookup.
    if (::stat(args.keyDir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
      return utilz::Error::New("key folder " + args.keyDir + " is not a folder");
    }
    // A segment without a readable key file has none: the verifier keeps the
    // key of the segment before.
    opt.keyForSegment = [keyDir = args.keyDir](std::string_view, std::uint64_t seq) {
      // Segment 3 reads DIR/3; a missing, unreadable or empty file yields an empty string.
      auto key = readFile(keyDir + "/" + std::to_string(seq));
      return key.ok() ? std::move(key).value() : std::string();
    };
  }
  return {};
}

utilz::Result<loglib::VerifyOptions> optionsFrom(const Args& args) {
  loglib::VerifyOptions opt;
  opt.allowMissingHead = args.allowMissingHead;
  if (const std::string& m = args.maxUnpacked; !m.empty()) {
    // An empty value keeps the options' own default; trailing text such as "12k" fails the
    // end-pointer check, and a value out of range fails through ec.
    const auto r = std::from_chars(m.data(), m.data() + m.size(), opt.maxUnpacked);
    if (r.ec != std::errc() || r.ptr != m.data() + m.size()) {
      return utilz::Error::New("--max-unpacked takes a number of bytes");
    }
  }
  // The keys are read after the number is checked, so a bad --max-unpacked is reported before any
  // file is opened.
  if (utilz::Error e = takeKeys(args, opt); !e.ok()) return e;
  if (!args.anchorsFile.empty()) {
    auto text = readFile(args.anchorsFile);
    if (!text.ok()) return utilz::Error::New("anchors file " + args.anchorsFile + ": " + text.error().message());
    auto anchors = loglib::ParseChainAnchors(text.value());
    if (!anchors.ok()) return utilz::Error::New(args.anchorsFile + ": " + anchors.error().message());
    opt.anchors = std::move(anchors).value();
  }
  return opt;
}

// Exact text: the verifier's users and tests.
std::string chainLine(const loglib::ChainReport& c) {
  // firstSeq 0 and lastSeq 4 give "segments 0 to 4"; equal ends give "segment 0".
  const std::string range = c.firstSeq == c.lastSeq ? utilz::Sprintf("segment %d", c.firstSeq)
                                                    : utilz::Sprintf("segments %d to %d", c.firstSeq, c.lastSeq);
  const std::string anchors = c.anchors > 0 ? utilz::Sprintf(", %d anchors", c.anchors) : std::string();
  // A fault whose line is 0 names the file alone, without ":line".
  const std::string verdict = !c.fault             ? std::string("verified")
                              : c.fault->line == 0 ? utilz::Sprintf("FAULT at %s", c.fault->file)
                                                   : utilz::Sprintf("FAULT at %s:%d", c.fault->file, c.fault->line);
  return utilz::Sprintf("chain %s (%s): %s, %d lines in %d files%s: %s", c.chainID, c.service, range, c.lines, c.files,
                        anchors, verdict);
}

void printReport(std::FILE* out, const loglib::VerifyReport& rep) {
  // Loose faults come first, then one line per chain.
  for (const auto& f : rep.faults) std::fprintf(out, "%s\n", f.Text().c_str());
  for (const auto& c : rep.chains) std::fprintf(out, "%s\n", chainLine(c).c_str());
  // Exact text: the verifier's users and tests.
  if (rep.chains.empty()) std::fprintf(out, "no chain found in %d files\n", static_cast<int>(rep.files));
  std::fflush(out);
}

}  // namespace

namespace zelk {

int LogVerifyMain(int argc, const char* const* argv, std::FILE* out, std::FILE* err) {
  auto args = parseArgs(argc, argv);
  if (!args.ok()) return usage(err, args.error().message());
  if (args.value().help) {
    std::fputs(kUsage, out);
    return 0;
  }
  if (args.value().version) {
    // Exact text: the manual page's build ("NAME VERSION").
    std::fprintf(out, "zelk-logverify %s\n", zelk::kPackagedVersion);
    return 0;
  }
  auto opt = optionsFrom(args.value());
  if (!opt.ok()) return usage(err, opt.error().message());
  auto r = loglib::VerifyChainLogs(args.value().paths, opt.value());
  // An error from the verifier itself, as opposed to a fault it found, also ends as a usage
  // complaint with status 2.
  if (!r.ok()) return usage(err, r.error().message());
  printReport(out, r.value());
  // The status comes from the report's own ok(), so any fault it holds gives 1 even when every
  // chain line was printed.
  return r.value().ok() ? 0 : 1;
}

}  // namespace zelk
