// The built setup as an administrator receives it: signed, self-checking,
// self-contained, and verifiable with stock tools.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "read_file.h"
#include "run_program.h"
#include "temp_dir.h"

namespace {

namespace fs = std::filesystem;
using testsupport::ProgramOptions;
using testsupport::ProgramRun;
using testsupport::readFile;
using testsupport::runProgram;
using testsupport::TempDir;

const std::string kBuild = ZELK_BUILD_DIR;
const std::string kSetup = kBuild + "/zelk-setup";

void writeFile(const std::string& path, const std::string& data) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << data;
}

std::string hex(const std::string& bytes) {
  static const char* d = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += d[c >> 4];
    out += d[c & 15];
  }
  return out;
}

// No terminal, no colour, the log in the test's folder: a run that passes
// the check is declined at the EULA question and changes nothing.
ProgramRun runSetup(const std::string& setup, const TempDir& logs) {
  ProgramOptions options;
  options.env = {{"TMPDIR", logs.path()}, {"NO_COLOR", "1"}};
  return runProgram({setup, "install"}, options);
}

const char kPassed[] = "» Validating installer signature... ✓ DONE\n\n";

// With missing, the path of a signature file that is not there at all: the
// block then says where it belongs instead of suspecting tampering.
std::string failedBlock(const std::string& reason, const std::string& missing = {}) {
  return "» Validating installer signature... ✗ ERROR\n"
         "⊙ Installer signature validation failed\n"
         "⊙ Reason: " +
         reason + "\n" +
         (missing.empty() ? "⊙ This installer may have been tampered with\n"
                          : "⊙ The signature file must lie beside the setup, as " + missing + "\n");
}

class SignatureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (fs::exists("/opt/Quelvanta/ZELK/zelkd")) GTEST_SKIP() << "the product is installed on this machine";
    exe_ = readFile(kSetup);
    sig_ = readFile(kSetup + ".sig");
    ASSERT_GT(exe_.size(), 1000000u);
    ASSERT_EQ(sig_.size(), 64u);
  }
  // A copy of the built setup and its signature in a folder of its own.
  std::string place(const std::string& name, const std::string& exe, const std::string* sig) {
    const std::string dir = work_.path() + "/" + name;
    fs::create_directory(dir);
    writeFile(dir + "/zelk-setup", exe);
    ::chmod((dir + "/zelk-setup").c_str(), 0755);
    if (sig != nullptr) writeFile(dir + "/zelk-setup.sig", *sig);
    return dir + "/zelk-setup";
  }

  TempDir work_, logs_;
  std::string exe_, sig_;
};

TEST_F(SignatureTest, TheBuiltSetupPassesWhereverItLies) {
  ProgramRun run = runSetup(place("copy", exe_, &sig_), logs_);
  EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
  EXPECT_NE(run.out.find(std::string("» Install type: new installation\n\n") + kPassed), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("▶ Do you accept the EULA?"), std::string::npos) << run.out;
}

// Every change to the executable or its signature file stops the run with
// the error block and status 1 before any question.
TEST_F(SignatureTest, AnyChangeStopsTheRunBeforeAnyQuestion) {
  std::string flipped = exe_;
  flipped[flipped.size() / 2] = static_cast<char>(flipped[flipped.size() / 2] ^ 0x01);
  const std::string truncated = exe_.substr(0, exe_.size() - 1);
  const std::string appended = exe_ + '\0';
  std::string base64;
  {
    TempDir d;
    writeFile(d.path() + "/sig", sig_);
    base64 = runProgram({"base64", "-w0", d.path() + "/sig"}).out;
  }
  ASSERT_EQ(base64.size(), 88u);
  const std::string sig63 = sig_.substr(0, 63), sig65 = sig_ + '\0';
  const std::string hexSig = hex(sig_);

  struct Case {
    const char* name;
    const std::string* exe;
    const std::string* sig;  // nullptr: no signature file
    std::string reason;      // empty: "invalid signature"
  } cases[] = {
      {"one byte changed", &flipped, &sig_, ""},    {"truncated", &truncated, &sig_, ""},
      {"appended to", &appended, &sig_, ""},        {"signature deleted", &exe_, nullptr, "missing"},
      {"signature as hex", &exe_, &hexSig, ""},     {"signature as base64", &exe_, &base64, ""},
      {"signature of 63 bytes", &exe_, &sig63, ""}, {"signature of 65 bytes", &exe_, &sig65, ""},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string setup = place("case" + std::to_string(n++), *c.exe, c.sig);
    std::string reason = c.reason.empty() ? "invalid signature" : c.reason, missing;
    if (reason == "missing") {
      missing = setup + ".sig";
      reason = "open " + missing + ": No such file or directory";
    }
    const std::string block = failedBlock(reason, missing);
    ProgramRun run = runSetup(setup, logs_);
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_NE(run.out.find("» Install type: new installation\n\n" + block), std::string::npos) << run.out;
    // Only the run log's path after it, the block's last line.
    const std::string after = run.out.substr(std::min(run.out.size(), run.out.rfind(block) + block.size()));
    EXPECT_TRUE(std::regex_match(after, std::regex("⊙ The log of this run: " + logs_.path() +
                                                   R"(/zelk-setup-\d{8}-\d{6}(-[0-9a-f]{8})?\.jsonl\n)")))
        << after;
    EXPECT_EQ(run.out.find("▶"), std::string::npos);
  }
}

// A signature "file" that is a FIFO without a writer, a folder or a device
// is refused at once instead of hanging the run or being read without end.
TEST_F(SignatureTest, ASignatureThatIsNoRegularFileIsRefusedAtOnce) {
  struct Case {
    const char* name;
    std::function<void(const std::string&)> make;
  } cases[] = {
      {"fifo", [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
      {"folder", [](const std::string& p) { fs::create_directory(p); }},
      {"device", [](const std::string& p) { fs::create_symlink("/dev/zero", p); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string setup = place(c.name, exe_, nullptr);
    c.make(setup + ".sig");
    const auto start = std::chrono::steady_clock::now();
    ProgramRun run = runSetup(setup, logs_);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_NE(run.out.find(failedBlock(setup + ".sig: not a regular file")), std::string::npos) << run.out;
  }
}

// A reader that goes away early does not end the run by a signal.
TEST_F(SignatureTest, AClosedPipeDoesNotKillTheRun) {
  const std::string setup = place("piped", exe_, &sig_);
  ProgramOptions options;
  options.env = {{"TMPDIR", logs_.path()}, {"NO_COLOR", "1"}};
  ProgramRun run =
      runProgram({"bash", "-c", "\"$0\" install | head -c 1 >/dev/null; echo \"${PIPESTATUS[0]}\"", setup}, options);
  EXPECT_EQ(run.out, "0\n") << run.err;
}

// Started through a symbolic link, the setup checks the file the link
// points to against the signature file beside that file.
TEST_F(SignatureTest, ALinkUsesTheSignatureBesideItsTarget) {
  const std::string target = place("target", exe_, &sig_);
  const std::string links = work_.path() + "/links";
  fs::create_directory(links);
  fs::create_symlink(target, links + "/zelk-setup");
  ProgramRun good = runSetup(links + "/zelk-setup", logs_);
  EXPECT_EQ(good.exitCode, 0);
  EXPECT_NE(good.out.find(kPassed), std::string::npos) << good.out;

  // A bad signature beside the link changes nothing; none beside the
  // target fails whatever lies beside the link.
  writeFile(links + "/zelk-setup.sig", std::string(64, 'x'));
  EXPECT_NE(runSetup(links + "/zelk-setup", logs_).out.find(kPassed), std::string::npos);
  writeFile(links + "/zelk-setup.sig", sig_);
  fs::remove(target + ".sig");
  ProgramRun bad = runSetup(links + "/zelk-setup", logs_);
  EXPECT_EQ(bad.exitCode, 1);
  EXPECT_NE(bad.out.find(failedBlock("open " + target + ".sig: No such file or directory", target + ".sig")),
            std::string::npos)
      << bad.out;
}

// The README's recipe, run as written, accepts the built setup with the key
// the build published and rejects a changed copy.
TEST_F(SignatureTest, TheReadmeRecipeVerifiesTheSetupWithStockTools) {
  std::istringstream readme(readFile(std::string(ZELK_SOURCE_DIR) + "/README.md"));
  std::string line, recipe;
  bool in = false;
  while (std::getline(readme, line)) {
    if (line == "# verify a downloaded setup") in = true;
    if (in && line == "```") break;
    if (in) recipe += line + "\n";
  }
  ASSERT_NE(recipe.find("openssl pkeyutl -verify"), std::string::npos) << recipe;
  std::string key = readFile(kBuild + "/zelk-setup.pub");
  ASSERT_EQ(key.size(), 45u);
  key.pop_back();
  const std::string placeholder = "<the published public key>";
  ASSERT_NE(recipe.find(placeholder), std::string::npos);
  recipe.replace(recipe.find(placeholder), placeholder.size(), key);

  std::string flipped = exe_;
  flipped[100] = static_cast<char>(flipped[100] ^ 0x80);
  struct Case {
    const char* name;
    const std::string* exe;
    bool verified;
  } cases[] = {{"as built", &exe_, true}, {"one byte changed", &flipped, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string dir = fs::path(place(c.name, *c.exe, &sig_)).parent_path();
    ProgramRun run = runProgram({"sh", "-ec", "cd \"$1\" && eval \"$2\"", "sh", dir, recipe});
    EXPECT_EQ(run.exitCode == 0, c.verified) << run.out << run.err;
    EXPECT_EQ(run.out.find("Signature Verified Successfully") != std::string::npos, c.verified) << run.out;
  }
}

// A key that does not decode, or decodes to the wrong length, ends the step
// with its own detail lines; the wrong length is a fault the step catches.
TEST(SignatureKeyTest, ABrokenBuiltInKeyEndsTheStep) {
  TempDir dir;
  const std::string probe = dir.path() + "/probe";
  fs::copy_file(SIGNATURE_PROBE, probe);
  writeFile(probe + ".sig", std::string(64, 's'));
  struct Case {
    const char* name;
    std::string key;
    std::string block;
    std::string logged;
  } cases[] = {
      {"not base64", "not base64!",
       "⊙ Unable to create signature verifier\n⊙ Reason: ", "Error instantiating verifier"},
      {"31 bytes", "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA==",
       "⊙ Signature validation failed due to panic: ed25519: bad public key length: 31\n",
       "Recovered from panic: ed25519: bad public key length: 31"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir logs;
    ProgramOptions options;
    options.env = {{"TMPDIR", logs.path()}, {"NO_COLOR", "1"}};
    ProgramRun run = runProgram({probe, c.key}, options);
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_EQ(run.out.find("» Validating installer signature... ✗ ERROR\n" + c.block), 0u) << run.out;
    std::string log;
    for (const auto& e : fs::directory_iterator(logs.path())) {
      if (e.is_regular_file() && !e.is_symlink()) log += readFile(e.path());
    }
    EXPECT_NE(log.find("\"comment\":\"" + c.logged), std::string::npos) << log;
    EXPECT_EQ(log.find("+exit"), std::string::npos) << "the failed step writes no exit line";
  }
}

TEST(SelfContainedTest, TheSetupNeedsOnlyGlibc) {
#ifndef ZELK_STATIC_PROGRAMS
  GTEST_SKIP() << "sanitizer builds link their libraries dynamically";
#endif
  ProgramRun run = runProgram({"ldd", kSetup});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  std::istringstream lines(run.out);
  std::string line;
  int n = 0;
  while (std::getline(lines, line)) {
    const std::string name = line.substr(line.find_first_not_of(" \t"));
    const bool glibc = name.starts_with("linux-vdso.so") || name.starts_with("libc.so") ||
                       name.starts_with("libm.so") || name.starts_with("/lib64/ld-linux-x86-64.so") ||
                       name.starts_with("libpthread.so") || name.starts_with("libdl.so") ||
                       name.starts_with("librt.so");
    EXPECT_TRUE(glibc) << line;
    ++n;
  }
  EXPECT_GT(n, 0);
}

TEST(EulaDocumentTest, IsAPdfOfTheProductsLicence) {
  const std::string pdf = kBuild + "/payload/zelk-eula.pdf";
  EXPECT_EQ(readFile(pdf).substr(0, 5), "%PDF-");
  ProgramRun run = runProgram({"pdftotext", pdf, "-"});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  for (const char* want : {"Quelvanta ZELK! End-User Licence Agreement", "No warranty", "Termination"}) {
    EXPECT_NE(run.out.find(want), std::string::npos) << want << "\n" << run.out;
  }
}

}  // namespace
