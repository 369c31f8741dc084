/*
 * Tests the chain verifier against signed log sets on disk. makeSet drives the signing writer
 * through a SwitchingFile so each segment lands in its own file, and it records the anchors the
 * writer emits. Each test then compresses, deletes, copies or edits those files and calls
 * VerifyChainLogs through verify. It checks either the chain summary or the first fault's file,
 * 1-based line and reason prefix. The last test covers the anchor JSON format on its own.
 */
#include "loglib/chain_verify.h"

#include <zlib.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "capture.h"
#include "chain/signing_writer.h"
#include "read_file.h"
#include "temp_dir.h"
#include "test_support.h"

namespace loglib {
namespace {

using testing::SwitchingFile;
using testsupport::readFile;
using testsupport::TempDir;
namespace fs = std::filesystem;

// Index i of files holds segment i's file, and anchors are kept in the order the writer's sink
// reports them.
struct SignedSet {
  std::vector<std::string> files;  // one per segment, in order
  std::vector<ChainAnchor> anchors;
  std::string chainID;
};

// A chain of `segments` segments, one file each, with `lines` lines after
// every start line.
SignedSet makeSet(const std::string& dir, int segments = 3, int lines = 4, std::string secret = "key",
                  ChainKeyFunc keys = nullptr, const std::string& stem = "app") {
  // Each file gets a start line followed by `lines` lines, 5 lines with the defaults, and the line
  // numbers expected by the tampering cases count on that layout.
  SignedSet set;
  auto file = std::make_shared<SwitchingFile>();
  detail::SignerConfig c;
  c.secret = std::move(secret);
  c.serviceName = stem;
  c.keyForFile = std::move(keys);
  // The sink captures set by reference, which works because Close below emits the remaining
  // anchors before set is returned.
  c.anchorSink = [&set](const ChainAnchor& a) { set.anchors.push_back(a); };
  detail::signingWriter w(file, std::move(c));
  set.chainID = w.chainID();
  int n = 0;
  for (int s = 0; s < segments; ++s) {
    // The segment index is the last digit of the time in the name, so files sort and differ by
    // segment, and a tenth segment would get a two-digit suffix.
    file->path = dir + "/" + stem + ".2025-01-01T12-00-0" + std::to_string(s) + ".jsonl";
    set.files.push_back(file->path);
    // Only the first segment writes its start line explicitly; later files are marked with
    // noteNewFile before their first write.
    if (s == 0) {
      EXPECT_TRUE(w.writeSOAToInner().ok());
    } else {
      w.noteNewFile();
    }
    for (int i = 0; i < lines; ++i) {
      // n runs across all segments, for example 5 to 8 in segment 1 with the defaults, so no two
      // data lines in a set are equal.
      EXPECT_OK(w.Write("{\"time\":\"2025-01-01 12:00:00.000\",\"level\":\"info\",\"service\":\"" + stem +
                        "\",\"n\":" + std::to_string(++n) + "}\n"));
    }
  }
  // Close runs before return so that every anchor, including the final one, has reached
  // set.anchors.
  EXPECT_OK(w.Close());
  return set;
}

// Reading in binary drops each '\n' without any newline translation, and a last line that has no
// line end is still returned.
std::vector<std::string> readLines(const std::string& path) {
  std::vector<std::string> out;
  std::ifstream in(path, std::ios::binary);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

// With lastEnds false the final line gets no '\n', as a torn write would leave it.
void writeLines(const std::string& path, const std::vector<std::string>& lines, bool lastEnds = true) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  for (std::size_t i = 0; i < lines.size(); ++i) out << lines[i] << (i + 1 < lines.size() || lastEnds ? "\n" : "");
}

// The file is always rewritten with a line end after every line, including the last.
void editLines(const std::string& path, const std::function<void(std::vector<std::string>&)>& edit) {
  auto lines = readLines(path);
  edit(lines);
  writeLines(path, lines);
}

// Compresses a file the way retention does: path.gz, the original removed.
void gzipFile(const std::string& path) {
  const std::string data = readFile(path);
  gzFile gz = gzopen((path + ".gz").c_str(), "wb9");
  ASSERT_NE(gz, nullptr);
  ASSERT_EQ(gzwrite(gz, data.data(), static_cast<unsigned>(data.size())), static_cast<int>(data.size()));
  ASSERT_EQ(gzclose(gz), Z_OK);
  fs::remove(path);
}

// Only an error from the call itself fails the test here, while faults are left in the report, and
// on error an empty report is returned.
VerifyReport verify(const std::vector<std::string>& paths, VerifyOptions opt) {
  auto r = VerifyChainLogs(paths, opt);
  EXPECT_OK(r.error());
  return r.ok() ? r.value() : VerifyReport{};
}

// The default "key" matches makeSet's default secret.
VerifyOptions withKey(std::string key = "key") {
  VerifyOptions o;
  o.secret = std::move(key);
  return o;
}

// Lines count start lines, so 4 files of 1 + 4 lines give 20, and the last segment is 3 because
// numbering starts at 0.
TEST(ChainVerifyTest, AnUntouchedFolderOfPlainAndCompressedFilesVerifies) {
  TempDir dir;
  SignedSet set = makeSet(dir.path(), 4);
  gzipFile(set.files[0]);
  gzipFile(set.files[2]);
  VerifyOptions o = withKey();
  o.anchors = set.anchors;
  const VerifyReport r = verify({dir.path()}, o);
  EXPECT_TRUE(r.ok());
  // The streamed message is evaluated only when the check fails, that is when faults is non-empty,
  // so faults[0] exists then.
  EXPECT_TRUE(r.faults.empty()) << r.faults[0].Text();
  ASSERT_EQ(r.chains.size(), 1u);
  EXPECT_EQ(r.chains[0].chainID, set.chainID);
  EXPECT_EQ(r.chains[0].service, "app");
  EXPECT_EQ(r.chains[0].segments, 4u);
  EXPECT_EQ(r.chains[0].lastSeq, 3u);
  EXPECT_EQ(r.chains[0].lines, 20u);
  EXPECT_EQ(r.chains[0].files, 4u);
  EXPECT_EQ(r.chains[0].anchors, 4u);
}

// Each tampering is reported at the file and line where the proof breaks.
TEST(ChainVerifyTest, TamperingIsFoundAtItsFileAndLine) {
  struct Case {
    std::string name;
    std::function<void(const SignedSet&)> tamper;
    bool useAnchors;
    int file;  // index into the set's files
    std::uint64_t line;
    std::string reason;
    std::string key = "key";
    std::string suffix = "";  // appended to the file's name
  };
  const std::string kMac =
      "mac does not match: the line was altered, or lines before it were removed, inserted or "
      "reordered";
  const std::vector<Case> cases = {
      {"one byte altered",
       [](const SignedSet& s) { editLines(s.files[1], [](auto& l) { l[2][l[2].find("\"n\":") + 4] ^= 1; }); }, false, 1,
       3, kMac},
      {"a line deleted", [](const SignedSet& s) { editLines(s.files[1], [](auto& l) { l.erase(l.begin() + 2); }); },
       false, 1, 3, kMac},
      {"a line inserted",
       [](const SignedSet& s) {
         // This is a real signed line, n=1 from segment 0, so only the chaining can reject it at
         // its new position.
         const std::string foreign = readLines(s.files[0])[1];
         editLines(s.files[1], [&](auto& l) { l.insert(l.begin() + 2, foreign); });
       },
       false, 1, 3, kMac},
      {"a line duplicated",
       [](const SignedSet& s) { editLines(s.files[1], [](auto& l) { l.insert(l.begin() + 2, l[2]); }); }, false, 1, 4,
       "line repeats the line before it"},
      {"two lines swapped", [](const SignedSet& s) { editLines(s.files[1], [](auto& l) { std::swap(l[2], l[3]); }); },
       false, 1, 3, kMac},
      {"a middle file removed", [](const SignedSet& s) { fs::remove(s.files[1]); }, false, 2, 1,
       "segment 1 is missing"},
      {"the last line cut short",
       [](const SignedSet& s) {
         auto l = readLines(s.files[2]);
         l.back().resize(l.back().size() - 10);
         writeLines(s.files[2], l, false);
       },
       false, 2, 5, "last line is cut short: it has no line end"},
      {"the wrong key", [](const SignedSet&) {}, false, 0, 1,
       "start line's mac does not match: wrong key, or the line was altered", "other key"},
      {"a start line removed", [](const SignedSet& s) { editLines(s.files[1], [](auto& l) { l.erase(l.begin()); }); },
       false, 1, 1, "file does not begin with a chain start line"},
      {"the last line of a middle file removed",
       [](const SignedSet& s) { editLines(s.files[1], [](auto& l) { l.pop_back(); }); }, false, 2, 1,
       "prev_mac does not match the end of segment 1"},
      {"a file copied", [](const SignedSet& s) { fs::copy_file(s.files[1], s.files[1] + "x.jsonl"); }, false, 1, 1,
       "segment 1 appears twice", "key", "x.jsonl"},
      {"the first file removed", [](const SignedSet& s) { fs::remove(s.files[0]); }, false, 1, 1,
       "chain begins at segment 1: segment 0 is missing"},
      // Whole lines cut from the end: only anchors can tell.
      {"the last whole line removed, with anchors",
       [](const SignedSet& s) { editLines(s.files[2], [](auto& l) { l.pop_back(); }); }, true, 2, 4,
       "lines are missing from the end of segment 2 after this line: an anchor counts 5, the log has 4"},
      {"the last file removed, with anchors", [](const SignedSet& s) { fs::remove(s.files[2]); }, true, 1, 5,
       "segment 2, named by an anchor, is missing"},
  };
  // Each case gets a fresh folder and set, so one tampering never carries into the next.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const SignedSet set = makeSet(dir.path());
    c.tamper(set);
    VerifyOptions o = withKey(c.key);
    if (c.useAnchors) o.anchors = set.anchors;
    const VerifyReport r = verify({dir.path()}, o);
    EXPECT_FALSE(r.ok());
    ASSERT_FALSE(r.faults.empty());
    const VerifyFault& f = r.faults[0];
    EXPECT_EQ(f.file, set.files[static_cast<std::size_t>(c.file)] + c.suffix);
    EXPECT_EQ(f.line, c.line);
    // Only the expected prefix is compared, since the verifier's reason may continue past it.
    EXPECT_EQ(f.reason.substr(0, c.reason.size()), c.reason) << f.reason;
  }
}

// Without anchors a whole line cut from the chain's end cannot be seen;
// that is what anchors are for.
TEST(ChainVerifyTest, AnchorsAreNeededToSeeACutEnd) {
  TempDir dir;
  const SignedSet set = makeSet(dir.path());
  // Removing a whole last line leaves every remaining mac and prev_mac valid, so the verifier
  // reports no fault.
  editLines(set.files[2], [](auto& l) { l.pop_back(); });
  EXPECT_TRUE(verify({dir.path()}, withKey()).ok());
}

TEST(ChainVerifyTest, PerSegmentKeysFollowTheWritersRule) {
  TempDir dir;
  // The same function supplies keys to both writer and verifier, including the empty string for
  // segment 2. With the empty secret passed to makeSet, all keys come from this function.
  auto keys = [](std::string_view, std::uint64_t seq) { return seq == 2 ? std::string() : "k" + std::to_string(seq); };
  makeSet(dir.path(), 4, 2, "", keys);
  VerifyOptions o;
  o.keyForSegment = keys;
  EXPECT_TRUE(verify({dir.path()}, o).ok());
  // A source that differs for one segment breaks at that segment's start.
  o.keyForSegment = [keys](std::string_view id, std::uint64_t seq) { return seq == 3 ? "k1" : keys(id, seq); };
  const VerifyReport r = verify({dir.path()}, o);
  ASSERT_FALSE(r.faults.empty());
  EXPECT_EQ(r.faults[0].line, 1u);
  EXPECT_NE(r.faults[0].file.find("T12-00-03"), std::string::npos) << r.faults[0].file;
}

// Retention removes the oldest files; asked to, the verifier accepts a
// chain that begins later.
TEST(ChainVerifyTest, AMissingHeadPassesOnlyWhenAllowed) {
  TempDir dir;
  const SignedSet set = makeSet(dir.path());
  fs::remove(set.files[0]);
  VerifyOptions o = withKey();
  o.anchors = set.anchors;
  // With the head gone the chain starts at segment 1, which fails unless allowMissingHead is set.
  EXPECT_FALSE(verify({dir.path()}, o).ok());
  o.allowMissingHead = true;
  const VerifyReport r = verify({dir.path()}, o);
  EXPECT_TRUE(r.ok());
  // firstSeq reports where the accepted chain begins, here at segment 1 because segment 0 was
  // removed.
  EXPECT_EQ(r.chains.at(0).firstSeq, 1u);
}

// Two chains in one stream (a logger configured twice) and files given one
// by one, a file named twice counted once.
TEST(ChainVerifyTest, SeveralChainsAndFilesGivenDirectly) {
  TempDir dir;
  const SignedSet a = makeSet(dir.path(), 2, 3, "key", nullptr, "a");
  const SignedSet b = makeSet(dir.path(), 1, 3, "key", nullptr, "b");
  const std::string joined = dir.path() + "/joined.jsonl";
  // The joined file holds a's segment 0 followed by b's only segment, so two chains start inside
  // one file.
  std::ofstream(joined, std::ios::binary) << readFile(a.files[0]) << readFile(b.files[0]);
  // a.files[1] is named twice but counted once, which gives 2 files: joined and a.files[1].
  const VerifyReport r = verify({joined, a.files[1], a.files[1]}, withKey());
  EXPECT_TRUE(r.ok()) << (r.faults.empty() ? "" : r.faults[0].Text());
  ASSERT_EQ(r.chains.size(), 2u);
  EXPECT_EQ(r.chains[0].chainID, a.chainID);
  EXPECT_EQ(r.chains[0].segments, 2u);
  EXPECT_EQ(r.chains[1].chainID, b.chainID);
  EXPECT_EQ(r.files, 2u);
}

TEST(ChainVerifyTest, UnsignedAndBrokenFiles) {
  struct Case {
    std::string name, content;
    std::uint64_t line;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"unsigned lines", "{\"a\":1}\n{\"a\":2}\n", 1, "file does not begin with a chain start line"},
      {"a cut line alone", "{\"a\":", 1, "last line is cut short"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::ofstream(dir.path() + "/x.jsonl", std::ios::binary) << c.content;
    const VerifyReport r = verify({dir.path()}, withKey());
    EXPECT_FALSE(r.ok());
    ASSERT_EQ(r.faults.size(), 1u);
    EXPECT_EQ(r.faults[0].line, c.line);
    EXPECT_EQ(r.faults[0].reason.substr(0, c.reason.size()), c.reason);
  }
  // A compressed file cut short fails where the data ends.
  TempDir dir;
  // Writing 200 lines makes the compressed file long enough that dropping its last 20 bytes also
  // cuts into the deflate data, not just gzip's 8-byte trailer.
  const SignedSet set = makeSet(dir.path(), 1, 200);
  gzipFile(set.files[0]);
  const std::string gz = set.files[0] + ".gz";
  const std::string data = readFile(gz);
  std::ofstream(gz, std::ios::binary | std::ios::trunc) << data.substr(0, data.size() - 20);
  const VerifyReport r = verify({dir.path()}, withKey());
  ASSERT_FALSE(r.faults.empty());
  // The fault names the .gz path itself.
  EXPECT_EQ(r.faults[0].file, gz);
}

TEST(ChainVerifyTest, NothingToVerifyIsAnError) {
  TempDir dir;
  // A folder holding only a non-log file, or a path that does not exist, gives an error rather
  // than a report.
  std::ofstream(dir.path() + "/notes.txt") << "x";
  EXPECT_FALSE(VerifyChainLogs({dir.path()}, withKey()).ok());
  EXPECT_FALSE(VerifyChainLogs({dir.path() + "/absent.jsonl"}, withKey()).ok());
}

TEST(ChainVerifyTest, AnchorsRoundTripThroughJSON) {
  // The fields are listed in this order: ChainID, Seq, LineCount, ChainMAC, First, Last, Final.
  ChainAnchor a{"0123456789abcdef0123456789abcdef",
                7,
                42,
                std::string(64, 'e'),
                std::chrono::system_clock::time_point(std::chrono::nanoseconds(1735732800123456789)),
                std::chrono::system_clock::time_point(std::chrono::nanoseconds(1735732801000000000)),
                true};
  const std::string j = ChainAnchorJSON(a);
  EXPECT_EQ(j, "{\"ChainID\":\"0123456789abcdef0123456789abcdef\",\"Seq\":7,\"LineCount\":42,\"ChainMAC\":\"" +
                   std::string(64, 'e') +
                   "\",\"First\":\"2025-01-01T12:00:00.123456789Z\",\"Last\":\"2025-01-01T12:00:01.000000000Z\","
                   "\"Final\":true}");
  // Anchors parse both as newline-separated objects, with blank lines skipped, and as a JSON
  // array, and the second parsed anchor is checked against the original.
  for (const std::string& text : {j + "\n\n" + j + "\n", "[" + j + "," + j + "]"}) {
    auto r = ParseChainAnchors(text);
    ASSERT_OK(r.error());
    ASSERT_EQ(r.value().size(), 2u);
    const ChainAnchor& b = r.value()[1];
    EXPECT_EQ(b.ChainID, a.ChainID);
    EXPECT_EQ(b.Seq, a.Seq);
    EXPECT_EQ(b.LineCount, a.LineCount);
    EXPECT_EQ(b.ChainMAC, a.ChainMAC);
    EXPECT_EQ(b.First, a.First);
    EXPECT_EQ(b.Last, a.Last);
    EXPECT_TRUE(b.Final);
  }
  auto bad = ParseChainAnchors(j + "\n{\"ChainID\":1}\n");
  EXPECT_FALSE(bad.ok());
  // The error names the 1-based input line and the offending field.
  EXPECT_EQ(bad.error().message(), "anchors: line 2: ChainID must be a text");
  // A time the clock cannot hold is refused, not wrapped around.
  std::string early = j;
  // This swaps the year 2025 in First for 1012, and the parser must refuse that time rather than
  // accept a wrapped value.
  early.replace(early.find("2025-01-01T12:00:00.123"), 4, "1012");
  bad = ParseChainAnchors(early);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "anchors: line 1: First must be an RFC 3339 UTC time");
}

}  // namespace
}  // namespace loglib
