// zelk-logverify's command line: options, their values, the key file, the
// key folder and the anchors file as the program reads them, over a log
// folder that a signing logger wrote. Whatever the arguments, the run ends
// with 0 (and only verdicts of "verified", or the help, or the version),
// 1 (and a fault or no chain) or 2 (and the usage complaint).
//
// Input: the arguments, separated by NUL bytes. "@" at the start of one,
// or after its "=", stands for the folder holding "key", "keys/0",
// "anchors" and "logs/"; inputs that name absolute paths or climb out of a
// folder are skipped, so the target reads nothing but its own files and the
// source tree.
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "fuzz_check.h"
#include "loglib/loglib.h"
#include "logverify_cli.h"
#include "scratch.h"
#include "zelk_version.h"

namespace {

const std::string& sandbox() {
  static const std::string dir = [] {
    const std::string d = fuzz::scratchDir() + "/cli";
    std::filesystem::create_directories(d + "/keys");
    std::ofstream(d + "/key") << "fuzz-chain-key";
    std::ofstream(d + "/keys/0") << "fuzz-chain-key";
    std::string anchors;
    {
      using namespace loglib;
      FileOptions files;
      files.directory = d + "/logs";
      files.maxSizeInBytes = 600;  // a few segments
      auto log = New("app", {OptDestination(DstFile), OptFileOptions(files), OptChainSecret("fuzz-chain-key"),
                             OptChainAnchorSink([&](const ChainAnchor& a) { anchors += ChainAnchorJSON(a) + "\n"; })})
                     .value();
      for (int i = 0; i < 8; ++i) log->Inf().Str("k", "a value").Num("n", i).Write();
      log->Close();
    }
    std::ofstream(d + "/anchors") << anchors;
    return d;
  }();
  return dir;
}

std::string slurp(std::FILE* f, char*& buf, std::size_t& len) {
  std::fclose(f);
  std::string s(buf, len);
  std::free(buf);
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Input in(data, size);
  std::vector<std::string> args{"zelk-logverify"};
  while (!in.empty() && args.size() < 16) {
    std::string a(in.piece(std::string_view("\0", 1)));
    if (a.starts_with('/') || a.find("=/") != std::string::npos || a.find("..") != std::string::npos) return -1;
    if (a.starts_with('@')) a = sandbox() + "/" + a.substr(1);
    if (const auto eq = a.find("=@"); eq != std::string::npos)
      a = a.substr(0, eq + 1) + sandbox() + "/" + a.substr(eq + 2);
    args.push_back(std::move(a));
  }
  std::vector<const char*> argv;
  for (const auto& a : args) argv.push_back(a.c_str());
  argv.push_back(nullptr);

  char *outBuf = nullptr, *errBuf = nullptr;
  std::size_t outLen = 0, errLen = 0;
  std::FILE* out = open_memstream(&outBuf, &outLen);
  std::FILE* err = open_memstream(&errBuf, &errLen);
  const int status = zelk::LogVerifyMain(static_cast<int>(args.size()), argv.data(), out, err);
  const std::string o = slurp(out, outBuf, outLen), e = slurp(err, errBuf, errLen);

  switch (status) {
    case 0: {
      if (o.starts_with("Usage: ")) break;                                             // --help
      if (o == std::string("zelk-logverify ") + zelk::kPackagedVersion + "\n") break;  // --version
      FUZZ_CHECK(!o.empty() && e.empty(), "status 0 without a verdict");
      std::istringstream lines(o);
      for (std::string l; std::getline(lines, l);)
        FUZZ_CHECK(l.ends_with(": verified"), "status 0 with [%s]", l.c_str());
      break;
    }
    case 1:
      FUZZ_CHECK(e.empty() && (o.find("FAULT") != std::string::npos || o.find("no chain found") != std::string::npos ||
                               o.find(": ") != std::string::npos),
                 "status 1 without a fault");
      break;
    case 2:
      FUZZ_CHECK(o.empty() && e.starts_with("zelk-logverify: ") && e.find("\n\nUsage: ") != std::string::npos,
                 "status 2 without the usage");
      break;
    default: FUZZ_CHECK(false, "exit status %d", status);
  }
  return 0;
}
