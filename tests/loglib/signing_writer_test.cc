#include "chain/signing_writer.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <regex>

#include "capture.h"
#include "files/rotating_file.h"
#include "loglib/chain_verify.h"
#include "read_file.h"
#include "temp_dir.h"
#include "test_support.h"
#include "utilz/hex.h"

namespace loglib::detail {
namespace {

using testing::ClosableWriter;
using testing::RecordingWriter;
using namespace std::chrono_literals;

// The outside oracle: the library's one-shot HMAC, keyed afresh every time.
std::string oracleHex(std::string_view key, std::string_view data, std::string_view chain) {
  std::string msg(data);
  msg += chain;
  unsigned char out[32];
  unsigned int n = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(msg.data()),
       msg.size(), out, &n);
  std::string hex;
  char two[3];
  for (unsigned int i = 0; i < n; ++i) {
    std::snprintf(two, sizeof two, "%02x", out[i]);
    hex += two;
  }
  return hex;
}

std::string unhex(std::string_view hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    out += static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
  return out;
}

const std::string kZero(32, '\0');

// 2025-01-01 12:00:00 UTC.
std::chrono::system_clock::time_point noon() { return std::chrono::sys_days{std::chrono::year{2025} / 1 / 1} + 12h; }

SignerConfig config(std::string secret, ChainKeyFunc keys = nullptr, ChainAnchorSink sink = nullptr) {
  SignerConfig c;
  c.secret = std::move(secret);
  c.serviceName = "zelk-setup-20250101-120000";
  c.keyForFile = std::move(keys);
  c.anchorSink = std::move(sink);
  c.now = noon;
  c.random = [](unsigned char* out, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<unsigned char>(i);
    return true;
  };
  return c;
}

std::string macOf(const std::string& line) {
  const auto at = line.rfind(",\"mac\":\"");
  return at == std::string::npos ? "" : line.substr(at + 8, 64);
}

std::string bodyOf(const std::string& line) { return line.substr(0, line.size() - kMacSuffixLen); }

// A writer that fails while told to.
class FailingWriter : public RecordingWriter {
 public:
  utilz::Error Write(std::string_view data) override {
    if (fail) return utilz::Error::New("disk full");
    return RecordingWriter::Write(data);
  }
  bool fail = false;
};

// Lengths on both sides of the 16-byte steps, every byte value.
TEST(ChainFormatTest, HexOfEveryByteAtEveryLength) {
  unsigned char bytes[256];
  for (int i = 0; i < 256; ++i) bytes[i] = static_cast<unsigned char>(255 - i);
  for (const std::size_t n : {0, 1, 15, 16, 17, 31, 32, 33, 256}) {
    for (std::size_t from = 0; from + n <= 256; from += n == 0 ? 256 : n) {
      std::string want = "ab", got = "ab";
      char two[3];
      for (std::size_t i = 0; i < n; ++i) {
        std::snprintf(two, sizeof two, "%02x", bytes[from + i]);
        want += two;
      }
      utilz::AppendHex(got, bytes + from, n);
      ASSERT_EQ(got, want) << n << " bytes from " << from;
    }
  }
}

TEST(SigningWriterTest, FirstLineIsTheStartLineByteForByte) {
  auto out = std::make_shared<RecordingWriter>();
  signingWriter w(out, config("secret"));
  ASSERT_TRUE(w.writeSOAToInner().ok());
  const std::string body =
      "{\"time\":\"2025-01-01 12:00:00.000\",\"level\":\"info\",\"service\":\"zelk-setup-20250101-120000\","
      "\"chain_init\":\"1\",\"chain_v\":\"2\",\"chain_id\":\"000102030405060708090a0b0c0d0e0f\",\"chain_seq\":\"0\"";
  EXPECT_EQ(out->Text(), body + ",\"mac\":\"" + oracleHex("secret", body, kZero) + "\"}\n");
  EXPECT_EQ(w.position(), std::make_pair(std::string("000102030405060708090a0b0c0d0e0f"), std::uint64_t{0}));
}

// Every line keeps its bytes, loses its closing brace to the mac, and chains
// on the value of the line before.
TEST(SigningWriterTest, LinesCarryTheirChainedMacLast) {
  auto out = std::make_shared<RecordingWriter>();
  signingWriter w(out, config("secret"));
  ASSERT_TRUE(w.writeSOAToInner().ok());
  const std::string l1 = "{\"time\":\"x\",\"a\":1}\n", l2 = "{\"b\":\"}\"}\n";
  auto r = w.WriteEntry(Entry{3, l1});
  ASSERT_OK(r.error());
  EXPECT_EQ(r.value(), l1.size());
  ASSERT_OK(w.Write(l2));
  const auto lines = out->Lines();
  ASSERT_EQ(lines.size(), 3u);
  const std::string m1 = oracleHex("secret", "{\"time\":\"x\",\"a\":1", unhex(macOf(lines[0])));
  EXPECT_EQ(lines[1], "{\"time\":\"x\",\"a\":1,\"mac\":\"" + m1 + "\"}");
  EXPECT_EQ(lines[2], "{\"b\":\"}\",\"mac\":\"" + oracleHex("secret", "{\"b\":\"}\"", unhex(m1)) + "\"}");
}

TEST(SigningWriterTest, ShortWritesPassUnsignedAndLeaveTheChain) {
  auto out = std::make_shared<RecordingWriter>();
  signingWriter w(out, config("secret"));
  ASSERT_TRUE(w.writeSOAToInner().ok());
  const std::string soa = out->Text();
  auto r0 = w.WriteEntry(Entry{3, ""});
  auto r1 = w.WriteEntry(Entry{3, "x"});
  ASSERT_OK(r0.error());
  ASSERT_OK(r1.error());
  EXPECT_EQ(r0.value(), 0u);
  EXPECT_EQ(r1.value(), 1u);
  ASSERT_OK(w.Write("{}\n"));
  EXPECT_EQ(out->Text(), soa + "x{,\"mac\":\"" + oracleHex("secret", "{", unhex(macOf(soa))) + "\"}\n");
}

// After the new-file notice the next write opens segment 1: its start line
// links to the last value of segment 0, and segment 0's final anchor is out.
TEST(SigningWriterTest, NewFileStartsTheNextSegmentLinkedToThePrevious) {
  auto out = std::make_shared<RecordingWriter>();
  std::vector<ChainAnchor> anchors;
  signingWriter w(out, config("secret", nullptr, [&](const ChainAnchor& a) { anchors.push_back(a); }));
  ASSERT_TRUE(w.writeSOAToInner().ok());
  ASSERT_OK(w.Write("{\"a\":1}\n"));
  w.noteNewFile();
  ASSERT_OK(w.Write("{\"a\":2}\n"));
  const auto lines = out->Lines();
  ASSERT_EQ(lines.size(), 4u);
  const std::string body =
      "{\"time\":\"2025-01-01 12:00:00.000\",\"level\":\"info\",\"service\":\"zelk-setup-20250101-120000\","
      "\"chain_init\":\"1\",\"chain_v\":\"2\",\"chain_id\":\"000102030405060708090a0b0c0d0e0f\",\"chain_seq\":\"1\","
      "\"prev_mac\":\"" +
      macOf(lines[1]) + "\"";
  EXPECT_EQ(lines[2], body + ",\"mac\":\"" + oracleHex("secret", body, kZero) + "\"}");
  EXPECT_EQ(macOf(lines[3]), oracleHex("secret", "{\"a\":2", unhex(macOf(lines[2]))));
  ASSERT_EQ(anchors.size(), 1u);
  EXPECT_EQ(anchors[0].Seq, 0u);
  EXPECT_EQ(anchors[0].LineCount, 2u);
  EXPECT_EQ(anchors[0].ChainMAC, macOf(lines[1]));
  EXPECT_TRUE(anchors[0].Final);
  EXPECT_EQ(w.position().second, 1u);
}

// Segment keys: the source's key when it gives bytes, else the key before.
TEST(SigningWriterTest, KeySourceWithoutBytesKeepsThePreviousKey) {
  auto out = std::make_shared<RecordingWriter>();
  std::vector<std::uint64_t> asked;
  auto keys = [&](std::string_view id, std::uint64_t seq) -> std::string {
    EXPECT_EQ(id, "000102030405060708090a0b0c0d0e0f");
    asked.push_back(seq);
    return seq == 3 ? "" : "k" + std::to_string(seq);
  };
  signingWriter w(out, config("ignored", keys));
  ASSERT_TRUE(w.writeSOAToInner().ok());
  for (int seg = 1; seg <= 4; ++seg) {
    w.noteNewFile();
    ASSERT_OK(w.Write("{}\n"));
  }
  const auto lines = out->Lines();
  ASSERT_EQ(lines.size(), 9u);
  const std::vector<std::string> want = {"k0", "k1", "k2", "k2", "k4"};
  for (std::size_t seg = 0; seg < want.size(); ++seg) {
    SCOPED_TRACE(seg);
    const std::string& soa = lines[seg == 0 ? 0 : 2 * seg - 1];
    EXPECT_EQ(macOf(soa), oracleHex(want[seg], bodyOf(soa), kZero));
    if (seg > 0) {
      EXPECT_EQ(macOf(lines[2 * seg]), oracleHex(want[seg], "{", unhex(macOf(soa))));
    }
  }
  EXPECT_EQ(asked, (std::vector<std::uint64_t>{0, 1, 2, 3, 4}));
}

TEST(SigningWriterTest, AnEmptyKeyIsNoKey) {
  EXPECT_FALSE(signingWriter(std::make_shared<RecordingWriter>(), config("")).keyed());
  EXPECT_FALSE(signingWriter(std::make_shared<RecordingWriter>(), config("", [](auto, auto) { return ""; })).keyed());
  EXPECT_TRUE(signingWriter(std::make_shared<RecordingWriter>(), config("", [](auto, auto) { return "k"; })).keyed());
}

TEST(SigningWriterTest, AnchorRules) {
  auto out = std::make_shared<RecordingWriter>();
  std::vector<ChainAnchor> got;
  signingWriter w(out, config("secret", nullptr, [&](const ChainAnchor& a) { got.push_back(a); }));
  ASSERT_TRUE(w.writeSOAToInner().ok());
  ASSERT_OK(w.Write("{\"a\":1}\n"));
  w.RequestAnchor();
  w.RequestAnchor();  // nothing new: no second anchor
  ASSERT_EQ(got.size(), 1u);
  EXPECT_FALSE(got[0].Final);
  EXPECT_EQ(got[0].LineCount, 2u);
  EXPECT_EQ(got[0].ChainMAC, macOf(out->Lines()[1]));
  EXPECT_EQ(got[0].First, noon());
  EXPECT_EQ(got[0].Last, noon());
  ASSERT_OK(w.Close());  // final, though the requested anchor covered the same lines
  ASSERT_OK(w.Close());  // once
  ASSERT_EQ(got.size(), 2u);
  EXPECT_TRUE(got[1].Final);
  EXPECT_EQ(got[1].LineCount, 2u);
  EXPECT_EQ(got[1].ChainMAC, got[0].ChainMAC);
}

TEST(SigningWriterTest, WithoutASinkAnchorsAreNoOps) {
  auto out = std::make_shared<ClosableWriter>();
  signingWriter w(out, config("secret"));
  ASSERT_TRUE(w.writeSOAToInner().ok());
  w.RequestAnchor();
  ASSERT_OK(w.Close());
  EXPECT_TRUE(out->Closed());  // a stream that can be closed is closed with the chain
}

// A failed line write: count 0 and the error; the chain already holds the
// lost line, so a verifier sees the break at the next line.
TEST(SigningWriterTest, AFailedWriteReportsAndStillAdvancesTheChain) {
  auto out = std::make_shared<FailingWriter>();
  std::vector<ChainAnchor> got;
  signingWriter w(out, config("secret", nullptr, [&](const ChainAnchor& a) { got.push_back(a); }));
  ASSERT_TRUE(w.writeSOAToInner().ok());
  out->fail = true;
  auto r = w.WriteEntry(Entry{3, "{\"lost\":1}\n"});
  EXPECT_FALSE(r.ok());
  out->fail = false;
  ASSERT_OK(w.Write("{\"b\":2}\n"));
  const auto lines = out->Lines();
  ASSERT_EQ(lines.size(), 2u);
  const std::string lostMac = oracleHex("secret", "{\"lost\":1", unhex(macOf(lines[0])));
  EXPECT_EQ(macOf(lines[1]), oracleHex("secret", "{\"b\":2", unhex(lostMac)));
  w.RequestAnchor();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].LineCount, 2u);  // the lost line does not count
}

// A failed start line at a new segment: the line is not written, the
// segment has begun all the same.
TEST(SigningWriterTest, AFailedStartLineDropsTheLineButOpensTheSegment) {
  auto out = std::make_shared<FailingWriter>();
  signingWriter w(out, config("secret"));
  ASSERT_TRUE(w.writeSOAToInner().ok());
  w.noteNewFile();
  out->fail = true;
  auto r = w.WriteEntry(Entry{3, "{\"a\":1}\n"});
  EXPECT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "disk full");
  out->fail = false;
  ASSERT_OK(w.Write("{\"a\":2}\n"));
  EXPECT_EQ(out->Lines().size(), 2u);
  EXPECT_EQ(w.position().second, 1u);
}

// A mac that cannot be computed: the line is the write's error and never
// reaches the output looking signed; the chain goes on from the line before,
// so the lines that were written still verify.
TEST(SigningWriterTest, ALineThatCannotBeSignedIsAnErrorNeverAZeroMac) {
  struct Case {
    const char* what;
    std::string poison;  // the mac of a body holding this fails
    bool rotate;         // a new segment begins before the lines
    std::string lost;    // the line that is not written
  };
  const std::vector<Case> cases = {
      {"a line in the middle of a run", "\"poison\"", false, "poison"},
      {"the start line of a later segment (the line waiting for it is lost)", "\"chain_seq\":\"1\"", true, "\"a\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto out = std::make_shared<RecordingWriter>();
    std::vector<ChainAnchor> anchors;
    SignerConfig cfg = config("secret", nullptr, [&](const ChainAnchor& a) { anchors.push_back(a); });
    auto real = std::make_shared<HmacSha256>();
    ASSERT_TRUE(real->SetKey("secret"));
    cfg.mac = [real, poison = c.poison](std::string_view data, const Mac& chain, Mac& mac) {
      return data.find(poison) == std::string_view::npos && real->Sum(data, chain, mac);
    };
    signingWriter w(out, std::move(cfg));
    ASSERT_OK(w.writeSOAToInner());
    if (c.rotate) w.noteNewFile();
    const std::string a = "{\"a\":1}\n", poisoned = "{\"poison\":2}\n", b = "{\"b\":3}\n";
    const Entry entries[] = {{3, a}, {3, poisoned}, {3, b}};
    const auto r = w.WriteEntries(entries, 3);
    EXPECT_EQ(r.error().message(),
              "loglib: chain signature: the line's mac could not be computed; the line was not written");
    const auto lines = out->Lines();
    EXPECT_EQ(lines.size(), 3u) << out->Text();
    for (const std::string& l : lines) {
      EXPECT_NE(macOf(l), std::string(64, '0')) << l;
      EXPECT_EQ(l.find(c.lost), std::string::npos) << l;
    }
    if (c.rotate) continue;
    // The chain holds over what was written: b chains on a.
    EXPECT_EQ(macOf(lines[2]), oracleHex("secret", "{\"b\":3", unhex(macOf(lines[1]))));
    w.RequestAnchor();
    ASSERT_EQ(anchors.size(), 1u);
    EXPECT_EQ(anchors[0].LineCount, 3u);
  }
  // Segment 0's start line: nothing is written, and configuring fails.
  auto out = std::make_shared<RecordingWriter>();
  SignerConfig cfg = config("secret");
  cfg.mac = [](std::string_view, const Mac&, Mac&) { return false; };
  signingWriter w(out, std::move(cfg));
  EXPECT_FALSE(w.writeSOAToInner().ok());
  EXPECT_EQ(out->Text(), "");
}

TEST(SigningWriterTest, ChainIDsComeFromTheRandomSourceOrTheFallback) {
  EXPECT_EQ(newChainID("svc",
                       [](unsigned char* p, std::size_t n) {
                         for (std::size_t i = 0; i < n; ++i) p[i] = 0xab;
                         return true;
                       }),
            "abababababababababababababababab");
  const std::regex hex32("[0-9a-f]{32}");
  const std::string fallback = newChainID("svc", [](unsigned char*, std::size_t) { return false; });
  EXPECT_TRUE(std::regex_match(fallback, hex32)) << fallback;
  EXPECT_TRUE(std::regex_match(newChainID("svc", nullptr), hex32));
  EXPECT_NE(newChainID("svc", nullptr), newChainID("svc", nullptr));
}

// Anchors, position and writes from several threads at once (for TSan).
TEST(SigningWriterTest, AnchorsAndPositionFromOtherThreads) {
  auto out = std::make_shared<RecordingWriter>();
  std::atomic<int> anchors{0};
  auto w = std::make_shared<signingWriter>(out, config("secret", nullptr, [&](const ChainAnchor&) { ++anchors; }));
  ASSERT_TRUE(w->writeSOAToInner().ok());
  std::thread writer([&] {
    for (int i = 0; i < 2000; ++i) {
      if (i % 100 == 0) w->noteNewFile();
      (void)w->Write("{\"i\":1}\n");
    }
  });
  for (int i = 0; i < 500; ++i) {
    w->RequestAnchor();
    (void)w->position();
  }
  writer.join();
  ASSERT_OK(w->Close());
  EXPECT_EQ(w->position().second, 20u);
  EXPECT_GE(anchors.load(), 21);
}

}  // namespace
}  // namespace loglib::detail

namespace loglib::detail {
namespace {

// One call with many lines over a file that rotates by size: the runs end
// where the file rotates, so every file begins with its start line and holds
// no line past the one that crossed the limit.
TEST(SigningWriterTest, RunsOfLinesEndWhereTheFileRotates) {
  testsupport::TempDir dir;
  std::atomic<int> tick{0};
  RotatingFileOptions fo;
  fo.filename = dir.path() + "/app.jsonl";
  fo.maxSize = 1000;
  fo.now = [&] { return noon() + std::chrono::seconds(tick.fetch_add(1)); };
  auto file = RotatingFileWriter::Open(std::move(fo));
  ASSERT_OK(file.error());
  auto w = std::make_shared<signingWriter>(file.value(), config("secret"));
  ASSERT_TRUE(w->writeSOAToInner().ok());
  attachToFile(w, *file.value());
  std::vector<std::string> texts;
  for (int i = 0; i < 200; ++i)
    texts.push_back("{\"i\":" + std::to_string(i) + ",\"pad\":\"" + std::string(i % 50, 'x') + "\"}\n");
  std::vector<Entry> entries;
  std::size_t bytes = 0;
  for (const auto& t : texts) {
    entries.push_back(Entry{3, t});
    bytes += t.size();
  }
  auto r = w->WriteEntries(entries.data(), entries.size());
  ASSERT_OK(r.error());
  EXPECT_EQ(r.value(), bytes);
  ASSERT_OK(w->Close());
  std::size_t files = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
    if (e.is_symlink()) continue;
    ++files;
    const std::string text = testsupport::readFile(e.path().string());
    SCOPED_TRACE(e.path().string());
    EXPECT_EQ(text.find("{\"time\""), 0u);
    EXPECT_EQ(text.find("chain_init"), text.rfind("chain_init"));
    const auto lastLine = text.rfind('\n', text.size() - 2);
    EXPECT_LE(lastLine + 1, 1000u);  // only the last line passes the limit
  }
  EXPECT_GT(files, 10u);
  VerifyOptions o;
  o.secret = "secret";
  auto v = VerifyChainLogs({dir.path()}, o);
  ASSERT_OK(v.error());
  EXPECT_TRUE(v.value().ok()) << (v.value().faults.empty() ? "" : v.value().faults[0].Text());
  EXPECT_EQ(v.value().chains.at(0).segments, files);
  EXPECT_EQ(v.value().chains.at(0).lines, 200u + files);
}

// Rotations asked from another thread while lines are being written: every
// file still begins with its start line, and the set verifies.
TEST(SigningWriterTest, RotationFromAnotherThreadNeverPutsALineAheadOfTheStartLine) {
  testsupport::TempDir dir;
  std::atomic<int> tick{0};
  RotatingFileOptions fo;
  fo.filename = dir.path() + "/app.jsonl";
  // Every file gets a name of its own.
  fo.now = [&] { return noon() + std::chrono::seconds(tick.fetch_add(1)); };
  auto file = RotatingFileWriter::Open(std::move(fo));
  ASSERT_OK(file.error());
  auto w = std::make_shared<signingWriter>(file.value(), config("secret"));
  ASSERT_TRUE(w->writeSOAToInner().ok());
  attachToFile(w, *file.value());
  std::atomic<bool> stop{false};
  std::atomic<int> written{0};
  std::thread writer([&] {
    for (int i = 0; !stop || i < 100; ++i) {
      (void)w->Write("{\"i\":" + std::to_string(i) + "}\n");
      ++written;
      std::this_thread::yield();
    }
  });
  const int rotations = 40;
  for (int i = 0; i < rotations; ++i) {
    // Rotate while lines are flowing.
    const int seen = written.load();
    while (written.load() < seen + 5) std::this_thread::yield();
    ASSERT_OK(file.value()->Rotate());
  }
  while (written.load() < 100) std::this_thread::yield();
  stop = true;
  writer.join();
  ASSERT_OK(w->Write("{\"last\":1}\n"));  // the last file gets its start line
  ASSERT_OK(w->Close());
  VerifyOptions o;
  o.secret = "secret";
  auto r = VerifyChainLogs({dir.path()}, o);
  ASSERT_OK(r.error());
  EXPECT_TRUE(r.value().ok()) << (r.value().faults.empty() ? "" : r.value().faults[0].Text());
  EXPECT_EQ(r.value().chains.at(0).segments, static_cast<std::uint64_t>(rotations) + 1);
}

}  // namespace
}  // namespace loglib::detail
