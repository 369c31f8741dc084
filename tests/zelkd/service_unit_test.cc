// The unit file and how it is put in place. Registration itself is
// exercised against a real systemd in tests/system.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "read_file.h"
#include "run_program.h"
#include "service_unit.h"
#include "temp_dir.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;
using testsupport::readFile;
using testsupport::TempDir;

// The service is ready when the daemon says so, on the socket that systemd
// holds across its restarts; both units end their last line.
TEST(UnitFileTest, RunsTheInstalledDaemonOnTheSocketUnitAndComesBackAfterFailure) {
  // A default configuration, so the paths and port 7993 below are its defaults.
  zelkd::ServiceConfig config;
  const struct {
    std::string text;
    std::vector<const char*> lines;
  } units[] = {
      {zelkd::unitFileText(config),
       {"\nExecStart=/opt/Quelvanta/ZELK/zelkd run\n", "\nWorkingDirectory=/opt/Quelvanta/ZELK\n", "\nType=notify\n",
        "\nNotifyAccess=main\n", "\nRequires=zelkd.socket\n", "\nAfter=network.target zelkd.socket\n",
        "\nRestart=on-failure\n", "\nNoNewPrivileges=yes\n", "\nProtectSystem=strict\n",
        "\nRestrictAddressFamilies=AF_INET AF_INET6 AF_UNIX\n", "\nWantedBy=multi-user.target\n"}},
      {zelkd::socketUnitText(config),
       {"\n[Socket]\nListenStream=0.0.0.0:7993\n", "\nService=zelkd.service\n", "\nWantedBy=sockets.target\n"}},
  };
  // Each expected line is wrapped in newlines, so it must appear as a whole line and not inside a
  // longer one.
  for (const auto& unit : units) {
    for (const char* line : unit.lines) {
      EXPECT_NE(unit.text.find(line), std::string::npos) << "missing" << line << "in:\n" << unit.text;
    }
    EXPECT_EQ(unit.text.back(), '\n');
  }
  EXPECT_EQ(config.socketUnitPath(), "/etc/systemd/system/zelkd.socket");
}

// Names each entry followed by a space; directory order is unspecified, so this is compared only
// where zero or one entry is expected.
std::string listing(const std::string& dir) {
  std::string out;
  for (const auto& e : fs::directory_iterator(dir)) out += e.path().filename().string() + " ";
  return out;
}

TEST(WriteFileAtomicallyTest, ReplacesWithExactModeAndLeavesNothingElse) {
  TempDir dir;
  const std::string path = dir.path() + "/x.service";
  // The old file has mode 600, so a replacement that kept it would fail the mode check below.
  ASSERT_TRUE(testsupport::runProgram({"sh", "-c", "echo old > '" + path + "'; chmod 600 '" + path + "'"}).exitCode ==
              0);
  // With umask 077 a plain create would lose the group and other bits, so exactly 0644 shows the
  // mode is set explicitly; the umask is restored before any assertion can end the test.
  mode_t old = ::umask(077);
  utilz::Error err = zelkd::writeFileAtomically(path, "new\n", 0644);
  ::umask(old);
  ASSERT_OK(err);
  EXPECT_EQ(readFile(path), "new\n");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // Masking with 07777 drops the file type bits and keeps permissions plus setuid, setgid and
  // sticky.
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  // No temporary file may be left next to the target.
  EXPECT_EQ(listing(dir.path()), "x.service ");
}

TEST(WriteFileAtomicallyTest, MissingFolderIsAnError) {
  TempDir dir;
  // The parent folder does not exist, so the error must carry ENOENT and nothing may be created.
  utilz::Error err = zelkd::writeFileAtomically(dir.path() + "/no/such/x.service", "x", 0644);
  EXPECT_FALSE(err.ok());
  EXPECT_TRUE(err.Is(std::errc::no_such_file_or_directory)) << err.message();
  EXPECT_EQ(listing(dir.path()), "");
}

// Without a systemctl to run, install and remove report it and claim no
// success.
TEST(ServiceControlTest, MissingSystemctlFailsBothWays) {
  TempDir dir;
  zelkd::ServiceConfig config;
  // The unit directory is a temporary one, /bin/true passes the executable check, and systemctl
  // points at a path that does not exist.
  config.unitDir = dir.path();
  config.daemonPath = "/bin/true";
  config.systemctl = dir.path() + "/no-systemctl";
  utilz::Error err = zelkd::installService(config);
  ASSERT_FALSE(err.ok());
  // The message must name the command that failed; removal fails at its first step, "show".
  EXPECT_NE(err.message().find("no-systemctl enable"), std::string::npos) << err.message();

  auto removed = zelkd::removeService(config);
  ASSERT_FALSE(removed.ok());
  EXPECT_NE(removed.error().message().find("no-systemctl show"), std::string::npos) << removed.error().message();
}

TEST(ServiceControlTest, DaemonThatIsNotThereIsNotRegistered) {
  TempDir dir;
  zelkd::ServiceConfig config;
  config.unitDir = dir.path();
  // The daemon path does not exist, so install must stop before writing any unit file.
  config.daemonPath = dir.path() + "/zelkd";
  utilz::Error err = zelkd::installService(config);
  ASSERT_FALSE(err.ok());
  EXPECT_NE(err.message().find("is not executable"), std::string::npos) << err.message();
  EXPECT_EQ(listing(dir.path()), "");
}

}  // namespace
