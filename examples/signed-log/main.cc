// A program of the zelk family that logs through the installed libraries:
// JSON lines into a log folder, a new file every 16 KiB, the older files
// compressed, every line chain-signed with the secret in KEY_FILE, so that
// zelk-logverify can prove later that no line was changed or removed.
//
// usage: signed-log-example LOG_DIR KEY_FILE [LINES]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <loglib/loglib.h>
#include <utilz/posix.h>

int main(int argc, char** argv) {
  if (argc < 3 || argc > 4) {
    std::fprintf(stderr, "usage: %s LOG_DIR KEY_FILE [LINES]\n", argv[0]);
    return 2;
  }
  const int lines = argc == 4 ? std::atoi(argv[3]) : 200;

  // Errors are values: a Result holds the value or the error that kept it
  // from being made.
  utilz::Result<std::string> key = utilz::ReadRegularFileHead(argv[2], 4096);
  if (!key.ok()) {
    std::fprintf(stderr, "signed-log-example: %s\n", key.error().message().c_str());
    return 1;
  }

  loglib::FileOptions files;
  files.directory = argv[1];        // made with its parents when missing
  files.maxSizeInBytes = 16 << 10;  // a new file every 16 KiB
  files.maxFilesToKeep = 20;        // older files kept beside the current one
  files.gzipOnRotation = true;      // compressed once a newer file began
  const std::vector<loglib::LoggerOption> options = {
      loglib::OptSeverity(loglib::SeverityInfo),  // info and above; Dbg and Trc cost next to nothing
      loglib::OptDestination(loglib::DstFile),    // files in files.directory
      loglib::OptFileOptions(files),
      loglib::OptChainSecret(key.value()),  // every line signed, chained to the one before
      loglib::OptChainRequired(true),       // a destination that cannot sign is an error
      loglib::OptBufferSize(5000),          // a queue of 5000 lines and a writer thread
  };
  utilz::Result<std::shared_ptr<loglib::Logger>> made = loglib::New("signed-log-example", options);
  if (!made.ok()) {
    std::fprintf(stderr, "signed-log-example: %s\n", made.error().message().c_str());
    return 1;
  }
  std::shared_ptr<loglib::Logger> log = made.value();

  const auto started = std::chrono::steady_clock::now();
  log->Inf().Svc("example").Fn("main").Comment("logging %d lines", lines).Write();
  for (int i = 0; i < lines; ++i) {
    log->Inf().Svc("example").Str("path", "/health").Num("request", i).Bool("cached", i % 3 == 0).Write();
  }
  log->Dbg().Str("never", "written: below the logger's severity").Write();
  log->Inf().Svc("example").Fn("main").Latm(started).Write();

  // Drains the queue, waits for the compressions, closes the files.
  log->Close();
  return 0;
}
