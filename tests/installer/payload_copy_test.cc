// The copy progress bar and the copy and folder helpers, on files in a
// temporary folder.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "console/progress_bar.h"
#include "console_capture.h"
#include "files.h"
#include "read_file.h"
#include "run_program.h"
#include "temp_dir.h"

namespace {

namespace fs = std::filesystem;
using installer::progressBar;
using namespace std::chrono_literals;

// Escape sequences the bar writes, compared byte for byte with its output; each ends in 'm', which
// stripSequences relies on.
const std::string kGrey = "\x1b[38;2;164;164;164m";
const std::string kBlue = "\x1b[38;2;0;158;255m";
const std::string kGreen = "\x1b[38;2;0;193;89m";
const std::string kReset = "\x1b[0m";

// Erases from each ESC up to and including the next 'm'; if no 'm' follows, the rest of the string
// goes with it.
std::string stripSequences(std::string s) {
  for (size_t i; (i = s.find('\x1b')) != std::string::npos;) s.erase(i, s.find('m', i) - i + 1);
  return s;
}

// Counts UTF-8 code points as columns: every byte except a continuation byte (10xxxxxx) adds one,
// so "»" (two bytes) and "…" (three) each count once.
int columns(const std::string& s) {
  int n = 0;
  for (unsigned char c : stripSequences(s)) n += (c & 0xC0) != 0x80;
  return n;
}

// Truncates any earlier content; the temporary stream flushes and closes at the end of the
// statement.
void writeFile(const std::string& path, const std::string& data) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << data;
}

// Permission, setuid, setgid and sticky bits only; 0 when stat fails, so a missing file never
// matches an expected mode.
mode_t modeOf(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// A clock the test moves by hand.
struct fakeClock {
  // Starts at the clock's epoch; the bar only sees differences between readings.
  progressBar::clock::time_point now{};
  // The lambda captures this, so the fakeClock must outlive any bar given it; each call returns
  // the time as last set by hand.
  std::function<progressBar::clock::time_point()> fn() {
    return [this] { return now; };
  }
};

TEST(ProgressBarTest, LineHasTheFixedPartsAndFillsTheWidth) {
  // Two seconds in every case: 100 MB in 2s gives 50.0 MB/s and, at that rate, 2s for the
  // remaining 100 MB; with nothing done the rate is 0 and the remaining time shows '?', while a
  // total of 0 leaves 0s.
  progressBar::clock::duration elapsed = 2s;
  struct Case {
    std::uint64_t done, total;
    int width;
    const char* pct;
    std::string bar;  // the part between the brackets, sequences removed
    const char* amounts;
  } cases[] = {
      {0, 200'000'000, 80, "  0%", "", " (0 B/200 MB, 0 B/s) [2s:?]"},
      {100'000'000, 200'000'000, 80, " 50%", "=>", " (100 MB/200 MB, 50.0 MB/s) [2s:2s]"},
      {200'000'000, 200'000'000, 120, "100%", "=", " (200 MB/200 MB, 100 MB/s) [2s:0s]"},
      {0, 0, 80, "  0%", "", " (0 B/0 B, 0 B/s) [2s:0s]"},
      {100'000'000, 200'000'000, 60, " 50%", "=>", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pct);
    std::string line;
    consoletest::captureStdout([&] {
      // The bar is built inside the capture because it draws at once on construction; only the
      // line render returns is checked.
      progressBar bar(progressBar::copyDescription("zelkd"), c.total, c.width);
      line = bar.render(c.done, elapsed);
    });
    {
      // The line must begin with the description, the percentage padded to four columns and the
      // opening bracket, in these exact colours.
      EXPECT_EQ(line.find(kGrey + "» Copying file " + kBlue + "'zelkd'" + kReset + "... " + c.pct + " " + kGrey + "[" +
                          kReset),
                0u)
          << line;
      EXPECT_EQ(columns(line), c.width - 1) << stripSequences(line);
      const std::string plain = stripSequences(line);
      // The text between the first '[' and the first ']'; the description holds neither, so these
      // are the bar's own brackets.
      const std::string inside = plain.substr(plain.find('[') + 1, plain.find(']') - plain.find('[') - 1);
      // Characters before the first '-', or the whole bar when there is none: 0 at 0%, the full
      // bar at 100%.
      const int filled =
          static_cast<int>(inside.find_first_of("-") == std::string::npos ? inside.size() : inside.find('-'));
      EXPECT_EQ(inside.substr(0, filled).find_first_not_of("=>"), std::string::npos) << inside;
      if (c.bar == "=>") {
        // A partial bar ends its filled part with '>' as its head.
        EXPECT_EQ(inside[static_cast<size_t>(filled) - 1], '>');
      }
      if (c.bar == "=") {
        EXPECT_EQ(inside, std::string(inside.size(), '='));
      }
      if (c.bar.empty()) {
        EXPECT_EQ(inside, std::string(inside.size(), '-'));
      }
      if (filled > 0) {
        EXPECT_NE(line.find(kGreen + "="), std::string::npos);
      }
      // The amounts follow the closing bracket; the width-60 case expects none, so its empty
      // string only checks that the bracket is there.
      EXPECT_NE(line.find(kGrey + "]" + kReset + c.amounts), std::string::npos) << line;
    }
  }
}

// Drawn at once at 0 %, redrawn at most every 65 ms and on reaching the
// total, completed with one line break; colour sequences also with NO_COLOR.
TEST(ProgressBarTest, RedrawsAreThrottledAndCompletionBreaksTheLineOnce) {
  // NO_COLOR is set for this test, yet the last check still expects the fixed colours.
  consoletest::ScopedEnv env(consoletest::ScopedEnv::Vars{{"NO_COLOR", "1"}});
  fakeClock clock;
  const std::string out = consoletest::captureStdout([&] {
    // The injected clock lets the 65 ms throttle be stepped exactly.
    progressBar bar("copy", 1000, 80, clock.fn());
    bar.add(100);  // 0 ms: no redraw
    clock.now += 64ms;
    bar.add(100);  // 64 ms: none
    clock.now += 1ms;
    bar.add(100);  // 65 ms: redraw at 30 %
    clock.now += 10ms;
    bar.add(700);  // reaches the total: redraw
    bar.complete();
    // The second complete must write nothing: the checks below allow four redraws and one line
    // break.
    bar.complete();
  });
  std::vector<std::string> draws;
  // Each draw starts after a '\r' and runs to the next '\r' or '\n'; the search resumes one past
  // each '\r'.
  for (size_t at = 0; (at = out.find('\r', at)) != std::string::npos; ++at) {
    draws.push_back(stripSequences(out.substr(at + 1, out.find_first_of("\r\n", at + 1) - at - 1)));
  }
  ASSERT_EQ(draws.size(), 4u) << out;
  // "copy", a space and the padded percentage make nine characters.
  EXPECT_EQ(draws[0].substr(0, 9), "copy   0%");
  EXPECT_EQ(draws[1].substr(0, 9), "copy  30%");
  EXPECT_EQ(draws[2].substr(0, 9), "copy 100%");
  // The fourth draw is complete's own, the one the only line break follows.
  EXPECT_EQ(draws[3].substr(0, 9), "copy 100%");
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1);
  EXPECT_EQ(out.back(), '\n');
  EXPECT_NE(out.find(kGrey + "["), std::string::npos) << "fixed colours despite NO_COLOR";
}

// At any width the line takes the width less one column, so a redraw in
// place never wraps and always covers the drawing before: the times and
// amounts go first, then the bar shrinks and goes, then the description is
// cut; the percentage stays longest.
TEST(ProgressBarTest, EveryWidthGetsALineThatFits) {
  // The cases sit at each threshold: between 47 and 44 the bar goes, between 8 and 7 the
  // description goes entirely, and at 3 even the percentage is cut to " 5".
  struct Case {
    int width;
    const char* starts;  // the line without sequences
    bool bar, amounts;
  } cases[] = {
      {200, "» Copying file 'zelk-eula.pdf'...  50% [", true, true},
      {80, "» Copying file 'zelk-eula.pdf'...  50% [", true, true},
      {60, "» Copying file 'zelk-eula.pdf'...  50% [", true, false},
      {47, "» Copying file 'zelk-eula.pdf'...  50% [", true, false},
      {44, "» Copying file 'zelk-eula.pdf'...  50%", false, false},
      {40, "» Copying file 'zelk-eula.pdf'...  50%", false, false},
      {25, "» Copying file 'ze…  50%", false, false},
      {8, "»…  50%", false, false},
      {7, " 50%", false, false},
      {6, " 50%", false, false},
      {3, " 5", false, false},
      {1, "", false, false},
      {0, "", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.width);
    std::string line;
    consoletest::captureStdout([&] {
      progressBar bar(progressBar::copyDescription("zelk-eula.pdf"), 200'000'000, c.width);
      line = bar.render(100'000'000, 2s);
    });
    const std::string plain = stripSequences(line);
    // std::max keeps width 0 at 0 columns instead of expecting -1.
    EXPECT_EQ(columns(line), std::max(0, c.width - 1)) << plain;
    // rfind with position 0 tests whether the line starts with the expected text.
    EXPECT_EQ(plain.rfind(c.starts, 0), 0u) << plain;
    EXPECT_EQ(plain.find('[') != std::string::npos, c.bar) << plain;
    EXPECT_EQ(plain.find("MB/s") != std::string::npos, c.amounts) << plain;
    // No sequence starts after the last reset, so the terminal is left uncoloured even when the
    // line is cut.
    EXPECT_EQ(line.find("\x1b[", line.rfind(kReset) + kReset.size()), std::string::npos) << "ends uncoloured";
  }
}

// Without a terminal nothing is drawn while bytes pass: completion writes
// the final line once, 80 columns less one, then the line break.
TEST(ProgressBarTest, WithoutATerminalTheLineComesOnceAtTheEnd) {
  fakeClock clock;
  const std::string out = consoletest::captureStdout([&] {
    // No width: the bar behaves as without a terminal and uses kDefaultWidth.
    progressBar bar("copy", 1000, std::nullopt, clock.fn());
    for (int i = 0; i < 10; ++i) {
      clock.now += 100ms;
      bar.add(100);
    }
    bar.complete();
    bar.complete();
  });
  ASSERT_FALSE(out.empty());
  EXPECT_EQ(out.find('\r'), std::string::npos) << out;
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
  EXPECT_EQ(stripSequences(out).rfind("copy 100% [", 0), 0u) << out;
  // The output without its trailing line break.
  EXPECT_EQ(columns(out.substr(0, out.size() - 1)), progressBar::kDefaultWidth - 1) << out;
  // Ten steps of 100 ms make 1s elapsed, with 0s left at the total.
  EXPECT_NE(out.find("[1s:0s]"), std::string::npos) << out;
}

TEST(ProgressBarTest, UnitsAndDurations) {
  struct Case {
    std::uint64_t n;
    const char* text;
  } bytes[] = {
      {0, "0 B"},         {999, "999 B"},      {1000, "1.0 kB"},    {1500, "1.5 kB"},        {99'949, "99.9 kB"},
      {99'950, "100 kB"}, {999'499, "999 kB"}, {999'500, "1.0 MB"}, {200'000'000, "200 MB"}, {3'500'000'000, "3.5 GB"}};
  // Decimal units with three significant digits: 99,949 rounds to 99.9 kB, 99,950 to 100 kB, and
  // 999,500 rolls over to 1.0 MB.
  for (const Case& c : bytes) EXPECT_EQ(installer::decimalBytes(c.n), c.text);
  struct Dur {
    long s;
    const char* text;
  } durs[] = {{0, "0s"}, {59, "59s"}, {65, "1m05s"}, {3600 + 180, "1h03m"}};
  // Seconds alone under a minute, then minutes with two-digit seconds, then hours with two-digit
  // minutes: 3780s gives 1h03m.
  for (const Dur& d : durs) EXPECT_EQ(installer::shortDuration(std::chrono::seconds(d.s)), d.text);
}

class CopyTest : public ::testing::Test {
 protected:
  // A payload of two files inside one source file, at offsets, like the
  // setup's own executable holds them.
  installer::PayloadTree payload(const std::string& a, const std::string& b) {
    // Layout: "head" (4 bytes), a, "middle" (6 bytes), b, "tail"; with a = "abc", b starts at 4 +
    // 3 + 6 = 13.
    const std::string src = dir_.path() + "/source";
    writeFile(src, "head" + a + "middle" + b + "tail");
    auto fd = std::make_shared<utilz::UniqueFd>(::open(src.c_str(), O_RDONLY | O_CLOEXEC));
    // Each entry is a name, an offset and a size within the shared descriptor, which the tree
    // holds open.
    return installer::PayloadTree(fd, {{"a", 4, a.size()}, {"b", 4 + a.size() + 6, b.size()}});
  }
  testsupport::TempDir dir_;
};

TEST_F(CopyTest, CopiesOutOfThePayloadWithItsBar) {
  // Nine MiB, more than one block of the copy.
  const std::string big(9 << 20, 'z');  // more than one block
  const auto tree = payload(big, "");
  const std::string dstA = dir_.path() + "/a", dstB = dir_.path() + "/b";
  // The old file is longer than the payload, so equality afterwards proves it was truncated; its
  // setuid, setgid and sticky bits must not carry over.
  writeFile(dstA, std::string(20 << 20, 'o'));  // longer: truncated
  ::chmod(dstA.c_str(), 06777);
  // A 027 mask would turn 0644 into 0640 and 0755 into 0750, so the expected modes show the mask
  // is not applied.
  const mode_t old = ::umask(027);
  utilz::Error errA, errB;
  const std::string out = consoletest::captureStdout([&] {
    errA = installer::copyFileWithProgress(tree, "a", dstA, 0755);
    errB = installer::copyFileWithProgress(tree, "b", dstB);
  });
  ::umask(old);
  ASSERT_TRUE(errA.ok()) << errA.message();
  ASSERT_TRUE(errB.ok()) << errB.message();
  // EXPECT_TRUE rather than EXPECT_EQ keeps nine MiB of text out of a failure message.
  EXPECT_TRUE(testsupport::readFile(dstA) == big);
  EXPECT_EQ(testsupport::readFile(dstB), "");
  EXPECT_EQ(modeOf(dstA), 0755u) << "the bits given, never the old file's";
  EXPECT_EQ(modeOf(dstB), 0644u) << "0644 by default, whatever the mask";
  // No terminal here: each bar writes its final line once, nothing in place.
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 2) << out;
  EXPECT_EQ(out.find('\r'), std::string::npos) << out;
  EXPECT_EQ(out.rfind(kGrey + "» Copying file " + kBlue + "'a'" + kReset + "... 100%", 0), 0u) << out;
  // Without a terminal no 0% draw appears, only the final line.
  EXPECT_EQ(out.find("  0%"), std::string::npos) << out;
  EXPECT_NE(out.find("\n" + kGrey + "» Copying file " + kBlue + "'b'" + kReset + "... 100%"), std::string::npos) << out;
}

// Into a folder on another file system (as from the setup's disk to a
// tmpfs), where the kernel copy between files is refused and sendfile
// carries the bytes: every chunk from its place in the payload.
TEST_F(CopyTest, CopiesAcrossFileSystems) {
  struct stat here {
  }, there{};
  // Skipped when /dev/shm is missing or on the same device as the test's folder.
  if (::stat(dir_.path().c_str(), &here) != 0 || ::stat("/dev/shm", &there) != 0 || here.st_dev == there.st_dev) {
    GTEST_SKIP() << "no second file system at /dev/shm";
  }
  std::string big;
  // Comma-separated counting numbers, so a chunk read from the wrong offset cannot match the right
  // one.
  for (std::size_t i = 0; big.size() < (9u << 20); ++i) big += std::to_string(i) + ",";  // no chunk like another
  const auto tree = payload("x", big);
  // mkdtemp replaces the X's in place, so tmpl becomes the folder's path.
  char tmpl[] = "/dev/shm/copy-test-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string dst = std::string(tmpl) + "/b";
  utilz::Error err;
  consoletest::captureStdout([&] { err = installer::copyFileWithProgress(tree, "b", dst); });
  // Compared before the folder is removed, so cleanup happens even when an assertion below returns
  // early.
  const bool same = testsupport::readFile(dst) == big;
  std::filesystem::remove_all(tmpl);
  ASSERT_TRUE(err.ok()) << err.message();
  EXPECT_TRUE(same);
}

TEST_F(CopyTest, FailuresNameTheirCause) {
  const auto tree = payload("abc", "def");
  struct Case {
    const char* name;
    std::string dst;
    std::string error;
    bool bar;
  } cases[] = {
      {"missing", dir_.path() + "/x", "open missing: file does not exist", false},
      {"a", dir_.path() + "/no/such/folder/a",
       "create " + dir_.path() + "/no/such/folder/.a.zelk-setup-" + std::to_string(::getpid()) +
           ": No such file or directory",
       false},
  };
  // A missing payload name fails at open, and a missing folder at creating the hidden temporary
  // ".<name>.zelk-setup-<pid>" beside the destination; both fail before any bar is drawn.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    utilz::Error err;
    const std::string out =
        consoletest::captureStdout([&] { err = installer::copyFileWithProgress(tree, c.name, c.dst); });
    EXPECT_EQ(err.message(), c.error);
    EXPECT_EQ(out.empty(), !c.bar) << out;
  }
}

// A copy that fails midway completes its bar, with its one line break, and
// leaves the previous file as it was, without its temporary.
TEST_F(CopyTest, AFailureMidwayStillCompletesTheBar) {
  // Three MiB against a file size limit of one MiB, so the write fails partway.
  const std::string big(3 << 20, 'q');
  const auto tree = payload(big, "");
  const std::string dst = dir_.path() + "/limited";
  writeFile(dst, "previous version");
  rlimit old{}, small{1 << 20, 1 << 20};
  ::getrlimit(RLIMIT_FSIZE, &old);
  // SIGXFSZ is ignored so that exceeding RLIMIT_FSIZE makes the write fail with EFBIG instead of
  // killing the test.
  struct sigaction ignore = {}, oldAction = {};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGXFSZ, &ignore, &oldAction);
  ::setrlimit(RLIMIT_FSIZE, &small);
  utilz::Error err;
  const std::string out = consoletest::captureStdout([&] { err = installer::copyFileWithProgress(tree, "a", dst); });
  ::setrlimit(RLIMIT_FSIZE, &old);
  ::sigaction(SIGXFSZ, &oldAction, nullptr);
  EXPECT_TRUE(err.Is(EFBIG)) << err.message();
  // The destination keeps its old bytes because the copy writes to the temporary, which is gone
  // afterwards.
  EXPECT_EQ(testsupport::readFile(dst), "previous version");
  // Exactly two entries: the payload source and the untouched destination.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_.path()), fs::directory_iterator()), 2) << "source and dst only";
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
  EXPECT_EQ(out.back(), '\n');
  EXPECT_NE(stripSequences(out).find("100%"), std::string::npos) << out;
}

TEST_F(CopyTest, LocalCopiesNeverTruncateTheirOwnSource) {
  const std::string src = dir_.path() + "/src", link = dir_.path() + "/link", dst = dir_.path() + "/dst";
  writeFile(src, "signature bytes");
  fs::create_symlink(src, link);
  struct Case {
    const char* name;
    std::string from, to;
    std::string error;
  } cases[] = {
      {"plain copy", src, dst, ""},
      {"onto itself", src, src, ""},
      {"onto a link to itself", src, link, ""},
      {"missing source", dir_.path() + "/none", dst, "open " + dir_.path() + "/none: No such file or directory"},
      {"missing folder", src, dir_.path() + "/none/dst",
       "create " + dir_.path() + "/none/.dst.zelk-setup-" + std::to_string(::getpid()) + ": No such file or directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Copying onto itself, directly or through a link, returns an empty message, and after every
    // case the source must still hold its bytes.
    EXPECT_EQ(installer::copyLocalFile(c.from, c.to).message(), c.error);
    EXPECT_EQ(testsupport::readFile(src), "signature bytes");
  }
  EXPECT_EQ(testsupport::readFile(dst), "signature bytes");
}

TEST_F(CopyTest, FoldersAndModes) {
  // With mask 022 every folder created along the path gets 0755.
  const mode_t old = ::umask(022);
  const std::string deep = dir_.path() + "/opt/Quelvanta/ZELK";
  EXPECT_TRUE(installer::ensureFolderExists(deep).ok());
  // A second call on the existing path still succeeds.
  EXPECT_TRUE(installer::ensureFolderExists(deep).ok());
  ::umask(old);
  EXPECT_EQ(modeOf(dir_.path() + "/opt"), 0755u);
  EXPECT_EQ(modeOf(deep), 0755u);
  const std::string file = dir_.path() + "/file";
  writeFile(file, "x");
  // A file where a folder is wanted is an error, not success.
  EXPECT_EQ(installer::ensureFolderExists(file).message(), "mkdir " + file + ": not a directory");

  ::chmod(file.c_str(), 0600);
  fs::create_symlink(file, dir_.path() + "/to-file");
  // The link is followed: the 0600 target ends at 0755, and the link itself is left as is.
  EXPECT_TRUE(installer::sysChmodPlusX(dir_.path() + "/to-file").ok());
  EXPECT_EQ(modeOf(file), 0755u) << "follows the link";
  // A missing path reports ENOENT.
  EXPECT_TRUE(installer::sysChmodPlusX(dir_.path() + "/none").Is(ENOENT));
}

}  // namespace
