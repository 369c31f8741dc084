// The chain-log verifier on a log folder the input describes: plain and
// gzip log files and an anchors file, verified with a fixed key. Its
// report must not depend on anything but the files: verifying twice gives
// the same report and changes no file; anchors only ever add faults; and a
// folder that verifies stops verifying when any byte of a plain log file
// changes, and verifies again once the byte is back.
//
// Input: an options byte (bit 0: allow a missing head), then parts, each
// after a line "%%": "p" and a plain log file, "g" and a log file that the
// target compresses, "z" and the bytes of a compressed log file as they
// are, "a" and the anchors file, anything else a file that is no log file.
#include <zlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "fuzz_check.h"
#include "loglib/chain_verify.h"
#include "scratch.h"

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kSeparator = "\n%%\n";

struct Folder {
  std::string dir;
  std::vector<std::string> files;  // the log files, plain or not
  std::vector<std::string> plain;  // the plain log files, with content
  std::vector<loglib::ChainAnchor> anchors;
};

void writeFile(const std::string& path, std::string_view bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

void writeGzip(const std::string& path, std::string_view bytes) {
  gzFile gz = gzopen(path.c_str(), "wb");
  FUZZ_CHECK(gz != nullptr, "gzopen");
  if (!bytes.empty()) FUZZ_CHECK(gzwrite(gz, bytes.data(), static_cast<unsigned>(bytes.size())) > 0, "gzwrite");
  FUZZ_CHECK(gzclose(gz) == Z_OK, "gzclose");
}

std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

Folder build(fuzz::Input& in) {
  Folder f;
  f.dir = fuzz::scratchDir() + "/logs";
  std::error_code ignored;
  fs::remove_all(f.dir, ignored);
  fs::create_directories(f.dir);
  int n = 0;
  while (!in.empty()) {
    const std::string_view part = in.piece(kSeparator);
    if (part.empty()) continue;
    const std::string_view body = part.substr(1);
    char name[32];
    std::snprintf(name, sizeof name, "/%02d", n++);
    const std::string stem = f.dir + name;
    switch (part.front()) {
      case 'p':
        writeFile(stem + ".jsonl", body);
        f.files.push_back(stem + ".jsonl");
        f.plain.push_back(stem + ".jsonl");
        break;
      case 'g':
        writeGzip(stem + ".jsonl.gz", body);
        f.files.push_back(stem + ".jsonl.gz");
        break;
      case 'z':
        writeFile(stem + ".jsonl.gz", body);
        f.files.push_back(stem + ".jsonl.gz");
        break;
      case 'a': {
        auto anchors = loglib::ParseChainAnchors(body);
        if (anchors.ok()) f.anchors = std::move(anchors).value();
        break;
      }
      default: writeFile(stem + ".txt", body);
    }
  }
  return f;
}

// The report as text, to compare two of them.
std::string text(const loglib::VerifyReport& r) {
  std::string s = std::to_string(r.files) + " files\n";
  for (const auto& f : r.faults) s += f.Text() + "\n";
  for (const auto& c : r.chains) {
    s += c.chainID + " " + c.service + " " + std::to_string(c.firstSeq) + "-" + std::to_string(c.lastSeq) + " " +
         std::to_string(c.segments) + " " + std::to_string(c.lines) + " " + std::to_string(c.files) + " " +
         std::to_string(c.anchors) + (c.fault ? " " + c.fault->Text() : "") + "\n";
  }
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Input in(data, size);
  const std::uint8_t flags = in.byte();
  Folder f = build(in);
  loglib::VerifyOptions opt;
  opt.secret = "fuzz-chain-key";
  opt.allowMissingHead = flags & 1;
  opt.maxUnpacked = 1 << 20;  // a hostile file must not unpack far
  opt.anchors = f.anchors;

  std::vector<std::string> before;
  for (const auto& p : f.files) before.push_back(readAll(p));
  auto first = loglib::VerifyChainLogs({f.dir}, opt);
  if (f.files.empty()) {
    FUZZ_CHECK(!first.ok(), "a folder without log files verified");
    return 0;
  }
  FUZZ_CHECK(first.ok(), "%s", first.error().message().c_str());
  const loglib::VerifyReport& r = first.value();
  FUZZ_CHECK(r.files == f.files.size(), "%zu of %zu files read", static_cast<std::size_t>(r.files), f.files.size());
  for (const auto& fault : r.faults) {
    FUZZ_CHECK(std::find(f.files.begin(), f.files.end(), fault.file) != f.files.end(), "fault in %s",
               fault.file.c_str());
  }
  for (const auto& c : r.chains) {
    FUZZ_CHECK(c.files <= r.files && c.segments >= 1, "chain %s counts", c.chainID.c_str());
  }

  auto again = loglib::VerifyChainLogs({f.dir}, opt);
  FUZZ_CHECK(again.ok() && text(again.value()) == text(r), "a second verification differs");
  for (std::size_t i = 0; i < f.files.size(); ++i) {
    FUZZ_CHECK(readAll(f.files[i]) == before[i], "verifying changed %s", f.files[i].c_str());
  }

  if (!r.ok()) return 0;
  // Anchors only add faults.
  loglib::VerifyOptions bare = opt;
  bare.anchors.clear();
  auto noAnchors = loglib::VerifyChainLogs({f.dir}, bare);
  FUZZ_CHECK(noAnchors.ok() && noAnchors.value().ok(), "verified with anchors, not without");

  // Every byte of a verified plain file is proved.
  if (f.plain.empty()) return 0;
  const std::uint64_t pick = std::hash<std::string_view>{}(std::string_view(reinterpret_cast<const char*>(data), size));
  const std::string& path = f.plain[pick % f.plain.size()];
  std::string bytes = readAll(path);
  if (bytes.empty()) return 0;
  const std::size_t at = (pick >> 16) % bytes.size();
  const char was = bytes[at];
  bytes[at] = static_cast<char>(was ^ (1 + (pick >> 8) % 255));
  writeFile(path, bytes);
  auto changed = loglib::VerifyChainLogs({f.dir}, opt);
  FUZZ_CHECK(changed.ok() && !changed.value().ok(), "%s verified with byte %zu changed from %02x to %02x", path.c_str(),
             at, static_cast<unsigned char>(was), static_cast<unsigned char>(bytes[at]));
  bytes[at] = was;
  writeFile(path, bytes);
  auto back = loglib::VerifyChainLogs({f.dir}, opt);
  FUZZ_CHECK(back.ok() && text(back.value()) == text(r), "the restored folder reports otherwise");
  return 0;
}
