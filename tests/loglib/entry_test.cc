/*
 * Checks the text that LogEntry builders put into a logger's JSON lines. The fixture opens a
 * logger named t at trace severity whose custom JSON destination is an in-memory RecordingWriter;
 * each test chains setters on entries from Inf() and the other level methods, calls Write, then
 * closes the logger and reads the sink, mostly through FieldsOf. The cases cover escaping of keys
 * and texts, each setter's key and when it adds nothing, number, duration, time and address
 * formats, generic and structured values, the qualifiedName and shortFuncName helpers, and entries
 * written late or abandoned.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <map>
#include <optional>
#include <regex>
#include <source_location>

#include "capture.h"
#include "core/func_name.h"
#include "loglib/generic.h"
#include "loglib/loglib.h"
#include "test_support.h"

namespace loglib {
namespace {

using namespace std::chrono_literals;
using testing::FieldsOf;
using testing::RecordingWriter;

// A logger named "t" that writes plain JSON lines of every severity into
// memory; Fields() retires it and gives each line's added fields.
class EntryTest : public ::testing::Test {
 protected:
  // Trace severity lets every entry method through, and OptIOWriter sends each line to sink_, so
  // tests read what was written from memory.
  void SetUp() override {
    auto r =
        New("t", {OptSeverity(SeverityTrace), OptDestination(DstCustomJSON), OptIOWriter(sink_), OptBufferSize(1000)});
    ASSERT_OK(r.error());
    log_ = r.value();
  }
  // Closes the logger before reading the sink, so all of a test's writes must come first; One and
  // RunTable call it once, after writing.
  std::vector<std::string> Fields() {
    log_->Close();
    std::vector<std::string> out;
    for (const auto& l : sink_->Lines()) out.push_back(FieldsOf(l));
    return out;
  }
  // Returns a marker such as <0 lines> instead of fields when the entry gave anything but one
  // line, so a missing or extra line fails with its count.
  std::string One(const std::function<void(LogEntry&)>& build) {
    LogEntry e = log_->Inf();
    build(e);
    e.Write();
    auto f = Fields();
    return f.size() == 1 ? f[0] : "<" + std::to_string(f.size()) + " lines>";
  }

  struct Case {
    std::function<void(LogEntry&)> build;
    std::string want;
  };
  // Builds one line per case and compares its fields.
  void RunTable(const std::vector<Case>& cases) {
    for (const auto& c : cases) {
      LogEntry e = log_->Inf();
      c.build(e);
      e.Write();
    }
    auto f = Fields();
    ASSERT_EQ(f.size(), cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
      SCOPED_TRACE(cases[i].want);
      EXPECT_EQ(f[i], cases[i].want);
    }
  }

  std::shared_ptr<RecordingWriter> sink_ = std::make_shared<RecordingWriter>();
  std::shared_ptr<Logger> log_;
};

// The full line: time as date, time and milliseconds, level and service from the logger, then the
// added fields in call order with the duplicate k kept twice.
TEST_F(EntryTest, LineLayoutIsTimeLevelServiceThenFieldsInCallOrder) {
  log_->Wrn().Svc("installer").Fn("installFiles").Str("k", "v").Str("k", "w").Tag("+entry").Write();
  log_->Close();
  auto lines = sink_->Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(std::regex_match(
      lines[0], std::regex(R"(\{"time":"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}","level":"warn","service":"t",)"
                           R"("subsystem":"installer","fn":"installFiles","k":"v","k":"w","tag":"\+entry"\})")))
      << lines[0];
  EXPECT_EQ(sink_->Text().back(), '\n');
}

TEST_F(EntryTest, LevelWordsFollowTheEntryMethod) {
  log_->Trc().Write();
  log_->Dbg().Write();
  log_->Inf().Write();
  log_->Wrn().Write();
  log_->Err().Write();
  log_->Close();
  auto lines = sink_->Lines();
  ASSERT_EQ(lines.size(), 5u);
  const char* words[] = {"trace", "debug", "info", "warn", "error"};
  for (int i = 0; i < 5; ++i) {
    EXPECT_NE(lines[i].find(std::string("\"level\":\"") + words[i] + "\""), std::string::npos) << lines[i];
  }
}

TEST_F(EntryTest, TextEscapes) {
  EXPECT_EQ(One([](LogEntry& e) { e.Str("k", "a\nb\"c'd<e>f&g\th\ri\\j\x01k\x1f\x7f\xc3\xa9"); }),
            R"(,"k":"a\nb\"c\u0027d\u003ce>f&g\th\ri\\j\u0001k\u001f)"
            "\x7f\xc3\xa9\"");
}

// Every kind of byte at every place of a longer text, among plain ones: the
// plain run before it and the rest after it must come out whole.
TEST_F(EntryTest, TextEscapesAtEveryPlace) {
  const std::vector<std::pair<std::string, std::string>> kinds = {
      {"\"", "\\\""},
      {"\\", "\\\\"},
      {"'", "\\u0027"},
      {"<", "\\u003c"},
      {"\n", "\\n"},
      {"\x01", "\\u0001"},
      {"\x7f", "\x7f"},
      {"\xc3\xa9", "\xc3\xa9"},
      {"\xff", "\xef\xbf\xbd"},
      {"~", "~"},
      // The edges of the plain range, which the scan tests eight bytes at a time.
      {"\x1f", "\\u001f"},
      {" ", " "},
      {"\x80", "\xef\xbf\xbd"},
      {std::string(1, '\0'), "\\u0000"}};
  std::vector<Case> cases;
  for (const auto& [raw, escaped] : kinds) {
    // Texts long and short around the widths the scan looks at (8, 16), so
    // the byte lands in every kind of look, the last overlapping one too.
    for (std::size_t at = 0; at <= 40; ++at) {
      for (const std::size_t after : {std::size_t{0}, std::size_t{1}, std::size_t{7}, std::size_t{8},
                                      std::size_t{15}, std::size_t{16}, std::size_t{17}, 40 - at}) {
        const std::string text = std::string(at, 'a') + raw + std::string(after, 'b');
        cases.push_back({[text](LogEntry& e) { e.Str("k", text); },
                         ",\"k\":\"" + std::string(at, 'a') + escaped + std::string(after, 'b') + "\""});
      }
    }
  }
  RunTable(cases);
}

// Setters whose condition fails add nothing; the unconditional ones write
// also empty texts and zeros.
TEST_F(EntryTest, ConditionalAndUnconditionalSetters) {
  // Each setter gets an empty text or list, null, a default address or a default time, and the
  // expected fields are empty, so each adds nothing for such input.
  log_->Inf()
      .StrOpt("a", "")
      .Mtd("")
      .Tag("")
      .Comment("")
      .Strf("b", "")
      .Strs("c", {})
      .Bytes("d", std::string_view())
      .Hex("e", std::string_view())
      .Error(utilz::Error())
      .Any("f", nullptr)
      .CliIPs("")
      .SrvIPs("")
      .Proto("")
      .Sess("")
      .User("")
      .CliIP(IPAddress())
      .Latm(std::chrono::steady_clock::time_point{})
      .Latsh(std::chrono::system_clock::time_point{})
      .Write();
  // These write their key even for an empty text or a zero number.
  log_->Inf().Str("k", "").Svc("").CliPort(0).SrvPort(0).Status(0).Write();
  auto f = Fields();
  ASSERT_EQ(f.size(), 2u);
  EXPECT_EQ(f[0], "");
  EXPECT_EQ(f[1], R"(,"k":"","subsystem":"","clientPort":0,"serverPort":0,"statusCode":0)");
}

// Comment and Strf format their arguments first, %s, %d, %t and %v as shown, and %% still
// collapses with no arguments; Dur gives milliseconds, DurHuman text and Hex lowercase digit
// pairs.
TEST_F(EntryTest, FixedKeySetters) {
  const std::vector<Case> cases = {
      {[](LogEntry& e) { e.Svc("installer"); }, R"(,"subsystem":"installer")"},
      {[](LogEntry& e) { e.Fn("installFiles"); }, R"(,"fn":"installFiles")"},
      {[](LogEntry& e) { e.Error(utilz::Error::New("disk <full>")); }, R"(,"error":"disk \u003cfull>")"},
      {[](LogEntry& e) { e.Mtd("GET"); }, R"(,"method":"GET")"},
      {[](LogEntry& e) { e.CliIPs("10.0.0.1"); }, R"(,"clientIP":"10.0.0.1")"},
      {[](LogEntry& e) { e.SrvIPs("::1"); }, R"(,"serverIP":"::1")"},
      {[](LogEntry& e) { e.CliPort(443).SrvPort(-1); }, R"(,"clientPort":443,"serverPort":-1)"},
      {[](LogEntry& e) { e.Status(200); }, R"(,"statusCode":200)"},
      {[](LogEntry& e) { e.Proto("https"); }, R"(,"protocol":"https")"},
      {[](LogEntry& e) { e.Sess("s1"); }, R"(,"sessionID":"s1")"},
      {[](LogEntry& e) { e.User("root"); }, R"(,"username":"root")"},
      {[](LogEntry& e) { e.Tag("+exit"); }, R"(,"tag":"+exit")"},
      {[](LogEntry& e) { e.Comment("Installing %s (%d files, %t)", "zelkd", 3, true); },
       R"x(,"comment":"Installing zelkd (3 files, true)")x"},
      // The format always goes through the formatter.
      {[](LogEntry& e) { e.Comment("100%% done"); }, R"(,"comment":"100% done")"},
      {[](LogEntry& e) { e.Strf("k", "%v-%s", 1.5, "x"); }, R"(,"k":"1.5-x")"},
      {[](LogEntry& e) {
         e.Strs("k", {"a", "b\"c"});
       },
       R"(,"k":["a","b\"c"])"},
      {[](LogEntry& e) { e.Bool("a", true).Bool("b", false); }, R"(,"a":true,"b":false)"},
      {[](LogEntry& e) {
         e.Bytes("k", std::vector<std::uint8_t>{'h', 'i', '\n'});
       },
       R"(,"k":"hi\n")"},
      // Bytes that are not UTF-8 become U+FFFD, so the line stays JSON.
      {[](LogEntry& e) {
         e.Bytes("k", std::vector<std::uint8_t>{0xff, 'a', 0xc3});
       },
       ",\"k\":\"\xef\xbf\xbd"
       "a\xef\xbf\xbd\""},
      {[](LogEntry& e) {
         e.Hex("k", std::vector<std::uint8_t>{0x00, 0xab});
       },
       R"(,"k":"00ab")"},
      {[](LogEntry& e) { e.TypeOf("x", 7); }, R"(,"x_typeOf":"int")"},
      {[](LogEntry& e) { e.Dur("d", 1s); }, R"(,"d":1000)"},
      {[](LogEntry& e) { e.DurHuman("d", 1500us); }, R"(,"d":"1.5ms")"},
  };
  RunTable(cases);
}

// Integers keep their full range and doubles lose a trailing .0; a double NaN becomes the text
// NaN, while a bool, a string or a duration is not taken as a number and writes the text NAN.
TEST_F(EntryTest, NumByType) {
  RunTable({
      {[](LogEntry& e) { e.Num("k", 7); }, R"(,"k":7)"},
      {[](LogEntry& e) { e.Num("k", std::int8_t{-5}); }, R"(,"k":-5)"},
      {[](LogEntry& e) { e.Num("k", std::numeric_limits<std::uint64_t>::max()); }, R"(,"k":18446744073709551615)"},
      {[](LogEntry& e) { e.Num("k", std::numeric_limits<std::int64_t>::min()); }, R"(,"k":-9223372036854775808)"},
      {[](LogEntry& e) { e.Num("k", 2.5); }, R"(,"k":2.5)"},
      {[](LogEntry& e) { e.Num("k", 3.0); }, R"(,"k":3)"},
      {[](LogEntry& e) { e.Num("k", std::nan("")); }, R"(,"k":"NaN")"},
      {[](LogEntry& e) { e.Num("k", 0.1f); }, R"(,"k":0.1)"},
      {[](LogEntry& e) { e.Num("k", true); }, R"(,"k":"NAN")"},
      {[](LogEntry& e) { e.Num("k", std::string("7")); }, R"(,"k":"NAN")"},
      {[](LogEntry& e) { e.Num("k", 5s); }, R"(,"k":"NAN")"},
  });
}

// The float rule, for doubles and floats.
TEST_F(EntryTest, FloatRule) {
  // Doubles print as plain decimals from 1e-6 up to below 1e21 and with an exponent outside that;
  // -0 prints as 0, infinities and NaN as quoted text. For 2^60 = 1152921504606846976 the shortest
  // digits that read back, 1152921504606847, are padded with three zeros.
  const double inf = std::numeric_limits<double>::infinity();
  const std::vector<std::pair<double, std::string>> doubles = {
      {2.0, "2"},
      {-0.0, "0"},
      {2.5, "2.5"},
      {0.1, "0.1"},
      {123456.789, "123456.789"},
      {1e-6, "0.000001"},
      {9.99e-7, "9.99e-7"},
      {1e-7, "1e-7"},
      {1.5e-7, "1.5e-7"},
      {-1e-7, "-1e-7"},
      {1.234e-6, "0.000001234"},
      {1.5e-10, "1.5e-10"},
      {-2.5e-300, "-2.5e-300"},
      {9007199254740992.0, "9007199254740992"},
      {9007199254740994.0, "9007199254740994"},
      {1e20, "100000000000000000000"},
      // Past 2^53 the shortest digits are padded with zeros, not the exact
      // binary value.
      {1152921504606846976.0, "1152921504606847000"},
      {-1152921504606846976.0, "-1152921504606847000"},
      {9007199254740996.0, "9007199254740996"},
      {9.999999999999999e20, "999999999999999900000"},
      {1e21, "1e+21"},
      {1.2345e21, "1.2345e+21"},
      {-1.5e22, "-1.5e+22"},
      {inf, "\"+Inf\""},
      {-inf, "\"-Inf\""},
      {std::nan(""), "\"NaN\""},
  };
  // Floats take the shortest digits that read back as the same float: 16777217 is not a float and
  // arrives as 16777216, and 2^30 = 1073741824 prints as 1073741800 since eight digits already
  // identify it.
  const std::vector<std::pair<float, std::string>> floats = {
      {3.0f, "3"},
      {0.1f, "0.1"},
      {1e-7f, "1e-7"},
      {1e21f, "1e+21"},
      {16777217.0f, "16777216"},
      {1.5e-7f, "1.5e-7"},
      {0.3f, "0.3"},
      {-2.5f, "-2.5"},
      {1073741824.0f, "1073741800"},
      {1e20f, "100000000000000000000"},
      {-3.4e38f, "-3.4e+38"},
  };
  for (const auto& [v, want] : doubles) log_->Inf().Num("k", v).Write();
  for (const auto& [v, want] : floats) log_->Inf().Num("k", v).Write();
  auto f = Fields();
  ASSERT_EQ(f.size(), doubles.size() + floats.size());
  std::size_t i = 0;
  for (const auto& [v, want] : doubles) {
    SCOPED_TRACE(want);
    EXPECT_EQ(f[i++], ",\"k\":" + want);
  }
  for (const auto& [v, want] : floats) {
    SCOPED_TRACE(want);
    EXPECT_EQ(f[i++], ",\"k\":" + want);
  }
}

// Dur writes whole milliseconds as an integer and otherwise six decimals, 1500us giving 1.500000;
// DurHuman uses ns, µs, ms or s below a minute and h, m and s from there; the minimum,
// -9223372036854775808ns, is -9223372036854.775808 ms.
TEST_F(EntryTest, DurationsInMillisecondsAndAsText) {
  const std::vector<std::tuple<std::chrono::nanoseconds, std::string, std::string>> cases = {
      {0ns, "0", "0s"},
      {1ns, "0.000001", "1ns"},
      {800ns, "0.000800", "800ns"},
      {12us, "0.012000", "12µs"},
      {1500ns, "0.001500", "1.5µs"},
      {250us, "0.250000", "250µs"},
      {1500us, "1.500000", "1.5ms"},
      {-1500us, "-1.500000", "-1.5ms"},
      {30s, "30000", "30s"},
      {59999ms, "59999", "59.999s"},
      {2min, "120000", "2m0s"},
      {1h, "3600000", "1h0m0s"},
      {1h + 2min + 3500ms, "3723500", "1h2m3.5s"},
      {1s + 1ns, "1000.000001", "1.000000001s"},
      {std::chrono::nanoseconds::min(), "-9223372036854.775808", "-2562047h47m16.854775808s"},
  };
  for (const auto& [d, millis, text] : cases) log_->Inf().Dur("d", d).DurHuman("h", d).Write();
  auto f = Fields();
  ASSERT_EQ(f.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& [d, millis, text] = cases[i];
    SCOPED_TRACE(text);
    EXPECT_EQ(f[i], ",\"d\":" + millis + ",\"h\":\"" + text + "\"");
  }
}

// Fractions are cut to milliseconds, not rounded, and trailing zeros dropped: 1999999us past noon
// shows .999. An offset moves the clock reading, noon with -12h30m becoming 23:30 the day before,
// and is written as a signed hh:mm suffix.
TEST_F(EntryTest, TimePointsAsRFC3339) {
  using std::chrono::system_clock;
  // 2025-01-01 12:00:00 UTC
  const system_clock::time_point noon = system_clock::time_point{} + 1735732800s;
  RunTable({
      {[&](LogEntry& e) { e.Time("t", noon); }, R"(,"t":"2025-01-01T12:00:00Z")"},
      {[&](LogEntry& e) { e.Time("t", noon + 120ms); }, R"(,"t":"2025-01-01T12:00:00.12Z")"},
      {[&](LogEntry& e) { e.Time("t", noon + 1999999us); }, R"(,"t":"2025-01-01T12:00:01.999Z")"},
      {[&](LogEntry& e) { e.Time("t", noon, 2h); }, R"(,"t":"2025-01-01T14:00:00+02:00")"},
      {[&](LogEntry& e) { e.Time("t", noon, -(12h + 30min)); }, R"(,"t":"2024-12-31T23:30:00-12:30")"},
  });
}

// A 4-byte address and a 16-byte one with the ::ffff: prefix print dotted, a 3-byte one as empty
// text; other IPv6 addresses print lowercase with the longest run of two or more zero groups as
// ::, so 1:0:2:3:4:5:6:7 keeps its single 0 and ::102:304 stays IPv6.
TEST_F(EntryTest, IPAddresses) {
  const std::vector<std::uint8_t> v4 = {192, 168, 1, 20};
  const std::vector<std::uint8_t> mapped = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 10, 0, 0, 1};
  const std::vector<std::uint8_t> odd = {1, 2, 3};
  RunTable({
      {[&](LogEntry& e) { e.CliIP(IPAddress(v4)); }, R"(,"clientIP":"192.168.1.20")"},
      {[&](LogEntry& e) { e.SrvIP(IPAddress(mapped)); }, R"(,"serverIP":"10.0.0.1")"},
      {[&](LogEntry& e) { e.CliIP(IPAddress(odd)); }, R"(,"clientIP":"")"},
      {[&](LogEntry& e) { e.CliIP(IPAddress::Parse("::1")); }, R"(,"clientIP":"::1")"},
      {[&](LogEntry& e) { e.CliIP(IPAddress::Parse("2001:DB8:0:0:0:0:0:1")); }, R"(,"clientIP":"2001:db8::1")"},
      {[&](LogEntry& e) { e.CliIP(IPAddress::Parse("1:0:0:2:0:0:0:3")); }, R"(,"clientIP":"1:0:0:2::3")"},
      {[&](LogEntry& e) { e.CliIP(IPAddress::Parse("1:0:2:3:4:5:6:7")); }, R"(,"clientIP":"1:0:2:3:4:5:6:7")"},
      {[&](LogEntry& e) { e.CliIP(IPAddress::Parse("::")); }, R"(,"clientIP":"::")"},
      // On a tie the first longest run is compressed.
      {[&](LogEntry& e) { e.CliIP(IPAddress::Parse("1:0:0:2:0:0:3:4")); }, R"(,"clientIP":"1::2:0:0:3:4")"},
      {[&](LogEntry& e) { e.CliIP(IPAddress::Parse("0:0:1:0:0:0:0:0")); }, R"(,"clientIP":"0:0:1::")"},
      {[&](LogEntry& e) { e.CliIP(IPAddress::Parse("FE80::A:0:1")); }, R"(,"clientIP":"fe80::a:0:1")"},
      {[&](LogEntry& e) { e.CliIP(IPAddress::Parse("::102:304")); }, R"(,"clientIP":"::102:304")"},
  });
}

// Encoded through its to_json; the output shows its keys sorted.
struct Record {
  std::string name;
  int n = 0;
};
void to_json(nlohmann::json& j, const Record& r) { j = nlohmann::json{{"name", r.name}, {"n", r.n}}; }
// Its to_json throws, making the value unencodable.
struct Unencodable {};
void to_json(nlohmann::json&, const Unencodable&) { throw std::runtime_error("no"); }
// Has only a String() method, whose result Any writes as text.
struct Named {
  std::string String() const { return "named<1>"; }
};

TEST_F(EntryTest, StructEncodesJSONWithSortedKeysAndEscapes) {
  const std::map<std::string, std::string> bad = {{"k", "a\xff"}};
  const Record* none = nullptr;
  RunTable({
      {[](LogEntry& e) {
         e.Struct("s", Record{"<a&b>", 2});
       },
       R"(,"s":{"n":2,"name":"\u003ca\u0026b\u003e"})"},
      {[](LogEntry& e) {
         e.Struct("s", std::vector<int>{1, 2});
       },
       R"(,"s":[1,2])"},
      {[&](LogEntry& e) { e.Struct("s", bad); }, ",\"s\":{\"k\":\"a\xef\xbf\xbd\"}"},
      {[](LogEntry& e) { e.Struct("s", Unencodable{}); }, R"(,"s":"NAS")"},
      // Numbers inside follow the line's float rule; JSON has no NaN.
      {[](LogEntry& e) {
         e.Struct("s", std::map<std::string, double>{{"a", 2.0}, {"b", 0.5}, {"c", 1e-7}, {"d", 1e21}});
       },
       R"(,"s":{"a":2,"b":0.5,"c":1e-7,"d":1e+21})"},
      {[](LogEntry& e) {
         e.Struct("s", std::vector<double>{1.0, std::nan("")});
       },
       R"(,"s":"NAS")"},
      {[](LogEntry& e) {
         e.Struct("s", std::map<std::string, std::string>{{"<k>", "\n\x01"}});
       },
       R"(,"s":{"\u003ck\u003e":"\n\u0001"})"},
      {[&](LogEntry& e) { e.Struct("s", none); }, ""},
  });
}

// Texts escape like Str, a byte vector is text, durations are milliseconds, time points RFC 3339,
// an error its message and an empty error nothing, a type with String() its result. Maps come out
// as JSON with sorted keys but, unlike Struct, leave <, & and > raw; a map holding a non-UTF-8
// byte becomes a quoted string of its JSON instead. An empty optional or null pointer gives null,
// a pointer its target.
TEST_F(EntryTest, AnyEncodesGenericValues) {
  using std::chrono::system_clock;
  const std::optional<int> empty;
  const int* nullInt = nullptr;
  const int seven = 7;
  RunTable({
      {[](LogEntry& e) { e.Any("v", "te'xt"); }, R"(,"v":"te\u0027xt")"},
      {[](LogEntry& e) { e.Any("v", 42u); }, R"(,"v":42)"},
      {[](LogEntry& e) { e.Any("v", 2.0); }, R"(,"v":2)"},
      {[](LogEntry& e) { e.Any("v", false); }, R"(,"v":false)"},
      {[](LogEntry& e) {
         e.Any("v", std::vector<std::uint8_t>{'o', 'k'});
       },
       R"(,"v":"ok")"},
      {[](LogEntry& e) {
         e.Any("v", std::vector<std::string>{"a<", "b"});
       },
       R"(,"v":["a\u003c","b"])"},
      {[](LogEntry& e) {
         e.Any("v", std::vector<double>{1.0, 0.5});
       },
       R"(,"v":[1,0.5])"},
      {[](LogEntry& e) {
         e.Any("v", std::vector<std::chrono::nanoseconds>{1ms, 1500us});
       },
       R"(,"v":[1,1.500000])"},
      {[](LogEntry& e) { e.Any("v", 2s); }, R"(,"v":2000)"},
      {[](LogEntry& e) { e.Any("v", system_clock::time_point{} + 1735732800s); }, R"(,"v":"2025-01-01T12:00:00Z")"},
      {[](LogEntry& e) { e.Any("v", utilz::Error::New("bad")); }, R"(,"v":"bad")"},
      {[](LogEntry& e) { e.Any("v", utilz::Error()); }, ""},
      {[](LogEntry& e) { e.Any("v", IPAddress::Parse("10.1.2.3")); }, R"(,"v":"10.1.2.3")"},
      {[](LogEntry& e) { e.Any("v", Named{}); }, R"(,"v":"named\u003c1>")"},
      {[](LogEntry& e) {
         e.Any("v", std::map<std::string, std::string>{{"z", "<&>"}, {"a", "1"}});
       },
       R"(,"v":{"a":"1","z":"<&>"})"},
      {[](LogEntry& e) {
         e.Any("v", std::map<std::string, std::string>{{"k", "a\xff"}});
       },
       ",\"v\":\"{\\\"k\\\":\\\"a\xef\xbf\xbd\\\"}\""},
      {[](LogEntry& e) {
         e.Any("v", Record{"r", 1});
       },
       R"(,"v":{"n":1,"name":"r"})"},
      {[](LogEntry& e) {
         e.Any("v", std::map<std::string, double>{{"a", 3.0}, {"b", 1.5e-7}});
       },
       R"(,"v":{"a":3,"b":1.5e-7})"},
      {[&](LogEntry& e) { e.Any("v", empty); }, R"(,"v":null)"},
      {[&](LogEntry& e) { e.Any("v", nullInt); }, R"(,"v":null)"},
      {[&](LogEntry& e) { e.Any("v", &seven); }, R"(,"v":7)"},
  });
}

// Holds a float and a double, to show each keeps its own shortest text.
struct Sample {
  float ratio = 0;
  double exact = 0;
};
void to_json(nlohmann::json& j, const Sample& r) { j = nlohmann::json{{"ratio", r.ratio}, {"exact", r.exact}}; }

// 32-bit floats keep their own shortest text inside lists, maps and records.
TEST_F(EntryTest, FloatsInsideValuesKeepTheir32BitText) {
  // Each float keeps the digits of a float rather than of the double it widens to, while the
  // double third prints as 0.3333333333333333.
  RunTable({
      {[](LogEntry& e) { e.Any("v", 0.1f); }, R"(,"v":0.1)"},
      {[](LogEntry& e) {
         e.Any("v", std::vector<float>{0.1f, 2.0f});
       },
       R"(,"v":[0.1,2])"},
      {[](LogEntry& e) {
         e.Any("v", std::map<std::string, float>{{"a", 0.1f}, {"b", 1073741824.0f}});
       },
       R"(,"v":{"a":0.1,"b":1073741800})"},
      {[](LogEntry& e) {
         e.Struct("s", std::map<std::string, float>{{"a", 0.3f}});
       },
       R"(,"s":{"a":0.3})"},
      {[](LogEntry& e) {
         e.Struct("s", Sample{0.1f, 0.1});
       },
       R"(,"s":{"exact":0.1,"ratio":0.1})"},
      {[](LogEntry& e) {
         e.Any("v", Sample{0.7f, 1.0 / 3});
       },
       R"(,"v":{"exact":0.3333333333333333,"ratio":0.7})"},
  });
}

// Whatever the keys and texts hold, every line is one JSON object whose
// fields are exactly the ones added: keys are escaped like texts and bytes
// that are not UTF-8 become U+FFFD.
TEST_F(EntryTest, EveryLineIsJSONWithTheFieldsAdded) {
  const std::string fffd = "\xef\xbf\xbd";
  struct Case {
    std::string key, text;
    std::string wantKey, wantText;  // as decoded
  };
  const std::vector<Case> cases = {
      {"plain_key-1.x", "ok", "plain_key-1.x", "ok"},
      {"k\",\"level\":\"error", "v", "k\",\"level\":\"error", "v"},
      {"new\nline\\", "a\rb", "new\nline\\", "a\rb"},
      {"it's <k>", "x", "it's <k>", "x"},
      {"bad\xff",
       "a\xff"
       "b",
       "bad" + fffd, "a" + fffd + "b"},
      {"k", "\xc0\xaf", "k", fffd + fffd},                        // overlong "/"
      {"k", "\xed\xa0\x80", "k", fffd + fffd + fffd},             // surrogate
      {"k", "\xe2\x82", "k", fffd + fffd},                        // cut short
      {"k", "\xf4\x90\x80\x80", "k", fffd + fffd + fffd + fffd},  // past U+10FFFF
      {"k", "\xf0\x9f\x98\x80 \xc3\xa9 \xe2\x82\xac", "k", "\xf0\x9f\x98\x80 \xc3\xa9 \xe2\x82\xac"},
  };
  for (const Case& c : cases) {
    // The case's key goes through Any, Array, TypeOf and Str and its text through Bytes, Fields
    // and Str, so escaping is checked in each.
    log_->Inf()
        .Any(c.key, 1)
        .Array(c.key, std::map<std::string, int>{{c.key, 2}})
        .Bytes("b", c.text)
        .TypeOf(c.key, 1)
        .Fields({Value(1.5), Value(c.text)})
        .Str(c.key, c.text)
        .Write();
  }
  log_->Close();
  const auto lines = sink_->Lines();
  ASSERT_EQ(lines.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(lines[i]);
    // The keys of the line in the order written, duplicates included; the
    // last of a duplicate key is the value kept.
    std::vector<std::string> keys;
    // Records each top-level key as parsed; returning true keeps every element.
    nlohmann::json::parser_callback_t keep = [&](int depth, nlohmann::json::parse_event_t ev, nlohmann::json& v) {
      if (depth == 1 && ev == nlohmann::json::parse_event_t::key) keys.push_back(v.get<std::string>());
      return true;
    };
    nlohmann::json line;
    ASSERT_NO_THROW(line = nlohmann::json::parse(lines[i], keep));
    // The three logger fields, then Any, Array, Bytes, TypeOf with its _typeOf suffix, the Fields
    // pair whose key 1.5 comes from the double, and Str.
    const std::vector<std::string> want = {
        "time", "level", "service", c.wantKey, c.wantKey, "b", c.wantKey + "_typeOf", "1.5", c.wantKey};
    EXPECT_EQ(keys, want);
    // The parser keeps the last duplicate, Str's text, which is compared with the decoded text.
    EXPECT_EQ(line[c.wantKey], c.wantText);
    EXPECT_EQ(line["b"], c.wantText);
    EXPECT_EQ(line["1.5"], c.wantText);
  }
  // A key with nothing to escape is copied as it is.
  EXPECT_NE(lines[0].find(R"(,"plain_key-1.x":[{"plain_key-1.x":2}])"), std::string::npos) << lines[0];
}

// Anys writes each pair as a field and Array each as a one-key object, both in the map's sorted
// order, dropping the pair whose value is null; an empty map gives an empty array.
TEST_F(EntryTest, AnysAndArrayFollowTheMapOrder) {
  const std::map<std::string, Value> m = {{"a", 1}, {"b", "x"}, {"c", nullptr}};
  const std::map<std::string, int> none;
  RunTable({
      {[&](LogEntry& e) { e.Anys(m); }, R"(,"a":1,"b":"x")"},
      {[&](LogEntry& e) { e.Array("arr", m); }, R"(,"arr":[{"a":1},{"b":"x"}])"},
      {[&](LogEntry& e) { e.Array("arr", none); }, R"(,"arr":[])"},
  });
}

// Fields reads its list two at a time as key and value: the pair with an empty key is dropped, 3
// becomes the key "3" and the odd c is left over and dropped; a null key or null value drops the
// pair, and a bool key reads as true.
TEST_F(EntryTest, FieldsReadsPairs) {
  RunTable({
      {[](LogEntry& e) {
         e.Fields({"a", 1, "", 2, 3, "b", "c"});
       },
       R"(,"a":1,"3":"b")"},
      {[](LogEntry& e) {
         e.Fields({nullptr, 1, "k", nullptr, "s", "t<", true, 2.5});
       },
       R"(,"s":"t\u003c","true":2.5)"},
      {[](LogEntry& e) { e.Fields(std::vector<Value>{"only"}); }, ""},
      // Keys made from other values read as %v would and keep the line JSON.
      {[](LogEntry& e) {
         e.Fields({std::nan(""), 1, std::map<std::string, int>{{"a", 1}}, 2});
       },
       R"(,"NaN":1,"{\"a\":1}":2)"},
      {[](LogEntry& e) {
         e.Fields({std::chrono::system_clock::time_point{} + 1735732800s, 1});
       },
       R"(,"2025-01-01T12:00:00Z":1)"},
  });
}

namespace probe {
// The defaulted source_location is taken where callee is called, so from describes caller; Func
// names callee itself, in full with false and short with true, and FromFunc does the same for
// from.
void callee(LogEntry& e, std::source_location from = std::source_location::current()) {
  e.Func(false).Func(true).FromFunc(false, from).FromFunc(true, from);
}
void caller(LogEntry& e) { callee(e); }
}  // namespace probe

TEST_F(EntryTest, FuncAndFromFuncNameTheCallers) {
  EXPECT_EQ(One([](LogEntry& e) { probe::caller(e); }),
            R"(,"func":"loglib::{anonymous}::probe::callee","func":"callee",)"
            R"("fromFunc":"loglib::{anonymous}::probe::caller","fromFunc":"caller")");
}

// qualifiedName drops the return type, the parameters and any trailing qualifiers or [with ...]
// part, keeps operator names and lambda markers whole and does not treat cooperator as an
// operator.
TEST(FuncNameTest, QualifiedNameFromASignature) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"void installer::installFiles(const std::string&)", "installer::installFiles"},
      {"int main()", "main"},
      {"std::vector<int> ns::X<T>::get() const [with T = int]", "ns::X<T>::get"},
      {"ns::f()::<lambda(int)>", "ns::f()::<lambda(int)>"},
      {"bool ns::operator<(const ns::X&, const ns::X&)", "ns::operator<"},
      {"bool ns::operator>(const ns::X&, const ns::X&)", "ns::operator>"},
      {"ns::X& ns::X::operator<<=(int)", "ns::X::operator<<="},
      {"void ns::X::operator()()", "ns::X::operator()"},
      {"void* operator new(std::size_t)", "operator new"},
      {"ns::operator_t<int> ns::cooperator(int)", "ns::cooperator"},
  };
  for (const auto& [sig, want] : cases) {
    SCOPED_TRACE(sig);
    EXPECT_EQ(detail::qualifiedName(sig), want);
  }
}

// shortFuncName takes the last element after :: or /, ignoring trailing slashes; empty input gives
// . and only slashes give a single /.
TEST(FuncNameTest, ShortNameIsTheLastElement) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"installer::installFiles", "installFiles"},
      {"installFiles", "installFiles"},
      {"ns::f()::<lambda()>", "<lambda()>"},
      {"a/b.c", "b.c"},
      {"a/b.c//", "b.c"},
      {"dir/ns::f", "f"},
      {"ns::g/", "g"},
      {"", "."},
      {"/", "/"},
      {"///", "/"},
  };
  for (const auto& [name, want] : cases) {
    SCOPED_TRACE(name);
    EXPECT_EQ(detail::shortFuncName(name), want);
  }
}

struct Base {
  virtual ~Base() = default;
};
struct Derived : Base {};

// TypeOf reports the dynamic type behind a base reference.
TEST_F(EntryTest, TypeOfNamesTheDynamicType) {
  Derived d;
  const Base& b = d;
  EXPECT_EQ(One([&](LogEntry& e) { e.TypeOf("x", b).TypeOf("y", 2.5f); }),
            R"(,"x_typeOf":"loglib::(anonymous namespace)::Derived","y_typeOf":"float")");
}

// The value holds escaped newlines, so the stack text spans more than one line.
TEST_F(EntryTest, StackHoldsTheCallingThreadsFrames) {
  const std::string f = One([](LogEntry& e) { e.Stack(); });
  EXPECT_EQ(f.rfind(R"(,"stack":")", 0), 0u) << f;
  EXPECT_NE(f.find("\\n"), std::string::npos) << f;
}

TEST_F(EntryTest, LatenciesSinceStart) {
  // Starting 2.5s in the past gives about 2500ms; the patterns allow the extra time the test
  // itself takes.
  const auto start = std::chrono::steady_clock::now() - 2500ms;
  log_->Inf().Latm(start).Write();
  log_->Inf().Lats(start).Write();
  log_->Inf().Latmh(start).Write();
  log_->Inf().Latsh(std::chrono::system_clock::now() - 2s).Write();
  auto f = Fields();
  ASSERT_EQ(f.size(), 4u);
  EXPECT_TRUE(std::regex_match(f[0], std::regex(R"(,"latencyMilli":25\d\d)"))) << f[0];
  EXPECT_TRUE(std::regex_match(f[1], std::regex(R"(,"latencySec":2\.5\d*)"))) << f[1];
  EXPECT_TRUE(std::regex_match(f[2], std::regex(R"(,"latencyMilli":25\d\d,"latencyHuman":"2\.5\d*s")"))) << f[2];
  EXPECT_TRUE(std::regex_match(f[3], std::regex(R"(,"latencySec":2(\.\d+)?,"latencyHuman":"2(\.\d+)?s")"))) << f[3];
}

// Exit lines are prepared when a step starts and written when it ends.
TEST_F(EntryTest, PreparedEntryIsWrittenLaterAndOnlyOnce) {
  // Built here but written only when moved.Write() runs, after the first line.
  auto exitLine = log_->Inf().Svc("installer").Fn("step").Tag("+exit");
  log_->Inf().Str("k", "first").Write();
  LogEntry moved = std::move(exitLine);
  exitLine.Str("k", "ignored").Write();  // NOLINT: a moved-from entry does nothing
  moved.Write();
  // A second Write on an entry already written adds nothing.
  moved.Str("k", "again").Write();
  { auto abandoned = log_->Inf().Str("k", "never"); }
  // The abandoned entry, destroyed without Write, writes nothing, so only two lines result.
  auto f = Fields();
  ASSERT_EQ(f.size(), 2u);
  EXPECT_EQ(f[0], R"(,"k":"first")");
  EXPECT_EQ(f[1], R"(,"subsystem":"installer","fn":"step","tag":"+exit")");
}

}  // namespace
}  // namespace loglib
