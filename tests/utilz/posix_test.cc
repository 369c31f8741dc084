/*
 * Tests the POSIX wrappers. WriteAll and ReadFull move data across a pipe while signals interrupt
 * them, and their errors must carry the errno kind and the system's text. Other tests cover
 * UniqueFd ownership through moves, release and Close, the DirOf and BaseOf path split, and the
 * modes and refusals of MkdirAll. Tests that change process-wide state, such as the umask or the
 * SIGPIPE action, put it back before asserting.
 */
#include "utilz/posix.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <thread>

#include "alarm_storm.h"
#include "temp_dir.h"
#include "utilz/crypto_ctx.h"

namespace {

using testsupport::TempDir;

// Repeats the 23 letters from 'a' to 'w', so each byte depends on its position and a misplaced
// chunk shows up as a shifted pattern.
std::string pattern(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + i % 23);
  return s;
}

// Both loops carry far more than a pipe holds, through short transfers and
// a storm of interrupting signals, and lose nothing.
TEST(PosixTest, WriteAllAndReadFullSurviveShortTransfersAndSignals) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  utilz::UniqueFd r(fds[0]), w(fds[1]);
  // 4 MiB is far more than a pipe buffer holds, so WriteAll has to get through many short writes.
  const std::string sent = pattern(4 << 20);
  // The ten spare bytes ask ReadFull for more than will ever arrive, so it must stop at end of
  // file and report the shorter count.
  std::string got(sent.size() + 10, '\0');
  // The reader thread assigns this, and it is read only after join.
  utilz::Result<std::size_t> n = std::size_t{0};
  {
    testsupport::AlarmStorm storm;
    // The reader waits a little so the writer blocks on a full pipe.
    std::thread reader([&] {
      ::usleep(50000);
      n = utilz::ReadFull(r.get(), got.data(), got.size());
    });
    EXPECT_TRUE(utilz::WriteAll(w.get(), sent).ok());
    // Closing the write end gives the reader its end of file; without this, ReadFull would wait
    // forever for the ten extra bytes.
    w.reset();
    reader.join();
  }
  // Shows that signals really arrived during the transfer, so the retry paths were exercised.
  EXPECT_GT(testsupport::AlarmStorm::count(), 5);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(n.value(), sent.size());  // short only at end of file
  got.resize(n.value());
  EXPECT_TRUE(got == sent);
}

TEST(PosixTest, ErrorsCarryTheSystemsTextAndKind) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  utilz::UniqueFd r(fds[0]), w(fds[1]);
  // With the read end closed, a write fails with EPIPE. SIGPIPE is ignored around the write so the
  // process gets the error instead of being killed.
  r.reset();
  struct sigaction ignore = {}, old = {};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGPIPE, &ignore, &old);
  utilz::Error werr = utilz::WriteAll(w.get(), "x");
  ::sigaction(SIGPIPE, &old, nullptr);
  EXPECT_TRUE(werr.Is(EPIPE));
  EXPECT_EQ(werr.message(), "Broken pipe");

  char buf[4];
  // Reading from a pipe's write end fails with EBADF, and that failure must come back as an error.
  utilz::Result<std::size_t> rr = utilz::ReadFull(w.get(), buf, sizeof buf);  // a write end
  ASSERT_FALSE(rr.ok());
  EXPECT_TRUE(rr.error().Is(EBADF));
}

TEST(PosixTest, UniqueFdClosesExactlyOnce) {
  const int raw = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(raw, 0);
  utilz::UniqueFd a(raw);
  // The move leaves a empty, and the descriptor stays open under b.
  utilz::UniqueFd b(std::move(a));
  EXPECT_FALSE(a.valid());
  EXPECT_EQ(b.get(), raw);
  EXPECT_NE(::fcntl(raw, F_GETFD), -1);
  {
    utilz::UniqueFd c(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    const int other = c.get();
    c = std::move(b);  // drops c's own descriptor
    EXPECT_EQ(::fcntl(other, F_GETFD), -1);
    EXPECT_EQ(c.get(), raw);
  }
  // c's destructor closed the descriptor that was moved into it, so it is closed once, by its last
  // owner.
  EXPECT_EQ(::fcntl(raw, F_GETFD), -1);

  utilz::UniqueFd d(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  // release gives up ownership without closing, so a later Close has nothing to do and the
  // descriptor stays open.
  const int kept = d.release();
  EXPECT_FALSE(d.valid());
  EXPECT_TRUE(d.Close().ok());  // nothing held, nothing to report
  EXPECT_NE(::fcntl(kept, F_GETFD), -1);
  utilz::UniqueFd e(kept);
  ASSERT_EQ(::close(kept), 0);  // someone else closed it
  // Close reports the EBADF from the failed close, and e is marked empty anyway.
  utilz::Error err = e.Close();
  EXPECT_TRUE(err.Is(EBADF));
  EXPECT_FALSE(e.valid());
}

// A path without a slash has the folder "."; a trailing slash gives an empty name, and the folder
// is the path without that slash.
TEST(PosixTest, FolderAndNameOfAPath) {
  struct Case {
    const char* path;
    const char* dir;
    const char* base;
  } cases[] = {
      {"/usr/local/bin/zelk-setup", "/usr/local/bin", "zelk-setup"},
      {"/zelk-setup", "/", "zelk-setup"},
      {"zelk-setup", ".", "zelk-setup"},
      {"build/zelk-setup", "build", "zelk-setup"},
      {"/opt/x/", "/opt/x", ""},
      {"", ".", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(utilz::DirOf(c.path), c.dir);
    EXPECT_EQ(utilz::BaseOf(c.path), c.base);
  }
}

TEST(PosixTest, MkdirAllMakesParentsAndRefusesWhatIsNoFolder) {
  TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  // umask 027 clears group write and every bit for others, so a request for 0755 becomes 0750.
  // Finding 0750 on every level shows that the parents were made with the same mode and umask.
  const mode_t old = ::umask(027);
  const std::string deep = dir / "a/b/c";
  utilz::Error made = utilz::MkdirAll(deep, 0755);
  // A second call on a tree that already exists must succeed.
  const utilz::Error again = utilz::MkdirAll(deep, 0755);
  ::umask(old);
  ASSERT_TRUE(made.ok()) << made.message();
  EXPECT_TRUE(again.ok());
  for (const std::string& p : {dir / "a", dir / "a/b", deep}) {
    struct stat st {};
    ASSERT_EQ(::stat(p.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0750u) << p;
  }

  const std::string file = dir.Write("file", "x");
  // A regular file, or a path below one, gives ENOTDIR. A dangling link counts as something
  // already there, so the result is EEXIST.
  std::filesystem::create_symlink(dir / "gone", dir / "dangling");
  struct Case {
    std::string path;
    int errnum;
  } cases[] = {
      {file, ENOTDIR},
      {file + "/below", ENOTDIR},
      {dir / "dangling", EEXIST},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    utilz::Error err = utilz::MkdirAll(c.path, 0755);
    EXPECT_TRUE(err.Is(c.errnum)) << err.message();
  }
}

// Both wrappers own their OpenSSL objects, which are freed when they go out of scope at the end of
// the test.
TEST(PosixTest, DigestContextIsOwned) {
  utilz::DigestCtx ctx = utilz::NewDigestCtx();
  ASSERT_NE(ctx, nullptr);
  EXPECT_EQ(EVP_DigestInit_ex(ctx.get(), EVP_sha512(), nullptr), 1);
  utilz::PkeyPtr key(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
  EXPECT_NE(key, nullptr);
}

}  // namespace
