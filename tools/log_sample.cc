// zelk-log-sample: writes a chain-signed log folder, as an application of
// the logging library would, to try zelk-logverify on.
//
//   zelk-log-sample --key-file FILE [--lines N] DIR
//
// N info lines (default 2000) go into DIR in small files (16 KiB each); its
// clock ends now and runs a second per 100 lines, so that the files, named
// by the second they open in, are many: rotated, compressed and current
// files of one chain.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>

#include "loglib/loglib.h"
#include "utilz/posix.h"

namespace {

// Exact text: the README's recipe and the README test.
constexpr const char* kSampleUsage = "Usage: zelk-log-sample --key-file FILE [--lines N] DIR\n";

struct sampleArgs {
  std::string keyFile, dir;
  long lines = 2000;
};

bool parseSampleArgs(int argc, char** argv, sampleArgs& args) {
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if ((a == "--key-file" || a == "--lines") && i + 1 < argc) {
      const std::string value = argv[++i];
      if (a == "--key-file") {
        args.keyFile = value;
      } else {
        std::size_t used = 0;
        try {
          args.lines = std::stol(value, &used);
        } catch (const std::exception&) {
          return false;  // not a number
        }
        if (used != value.size() || args.lines < 1) return false;
      }
    } else if (a.starts_with("-") || !args.dir.empty()) {
      return false;
    } else {
      args.dir = a;
    }
  }
  return !args.keyFile.empty() && !args.dir.empty();
}

}  // namespace

int main(int argc, char** argv) {
  sampleArgs args;
  if (!parseSampleArgs(argc, argv, args)) {
    std::fputs(kSampleUsage, stderr);
    return 2;
  }
  // A key file is a few dozen bytes; anything longer is no key.
  utilz::Result<std::string> keyRead = utilz::ReadRegularFileHead(args.keyFile, 4096);
  if (!keyRead.ok()) {
    std::fprintf(stderr, "zelk-log-sample: cannot read %s\n", args.keyFile.c_str());
    return 1;
  }
  const std::string key = std::move(keyRead).value();
  if (key.empty()) {
    std::fprintf(stderr, "zelk-log-sample: %s holds no key\n", args.keyFile.c_str());
    return 1;
  }
  loglib::FileOptions files;
  files.directory = args.dir;
  files.maxSizeInBytes = 16 * 1024;
  files.maxFilesToKeep = -1;
  files.gzipOnRotation = true;
  static std::atomic<long> written{0};
  const auto start = std::chrono::system_clock::now() - std::chrono::seconds(args.lines / 100);
  auto clock = [start] { return start + std::chrono::seconds(written.load() / 100); };
  auto logger =
      loglib::New("sample", {loglib::OptDestination(loglib::DstFile), loglib::OptFileOptions(files),
                             loglib::OptClock(clock), loglib::OptChainSecret(key), loglib::OptChainRequired(true)});
  if (!logger.ok()) {
    std::fprintf(stderr, "zelk-log-sample: %s\n", logger.error().message().c_str());
    return 1;
  }
  for (long i = 0; i < args.lines; ++i, ++written) {
    logger.value()->Inf().Str("subsystem", "sample").Num("request", i).Str("path", "/health").Write();
  }
  logger.value()->Close();
  return 0;
}
