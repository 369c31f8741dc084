/*
 * Checks ConsoleWriter, which turns one JSON log line into readable text for a sink: time, a
 * three-letter level, the caller if any, then ">" and the remaining pairs, the message and the
 * stack, optionally with colour codes. Console writes a single entry through a writer over a
 * RecordingWriter and returns what the sink received; lines that are not a readable JSON object
 * pass through unchanged.
 */
#include "core/console_writer.h"

#include <gtest/gtest.h>

#include "capture.h"
#include "test_support.h"

namespace loglib::detail {
namespace {

using loglib::testing::ClosableWriter;
using loglib::testing::RecordingWriter;

std::string Console(std::string_view jsonLine, bool color) {
  auto sink = std::make_shared<RecordingWriter>();
  ConsoleWriter w(sink, color);
  auto r = w.WriteEntry(Entry{3, jsonLine});
  EXPECT_OK(r.error());
  // WriteEntry reports the input's length as written, not the length of the text produced.
  EXPECT_EQ(r.value(), jsonLine.size());
  return sink->Text();
}

TEST(ConsoleWriterTest, PlainLine) {
  EXPECT_EQ(Console(R"({"time":"2025-01-01 12:00:00.000","level":"info","service":"t","subsystem":"installer"})"
                    "\n",
                    false),
            "2025-01-01 12:00:00.000 INF > service=\"t\" subsystem=\"installer\" \n");
}

TEST(ConsoleWriterTest, ValuesKeepTheirJSONFormOrAreQuotedText) {
  EXPECT_EQ(Console(R"({"time":"T","level":"warn","n":1.5,"b":true,"o":{"a":[1,"x"]},"s":"a\"b\\c\u003c\n","z":null,)"
                    R"("k":"v","k":"w"})",
                    false),
            "T WRN > n=1.5 b=true o={\"a\":[1,\"x\"]} s=\"a\\\"b\\\\c<\\n\" z=null k=\"v\" k=\"w\" \n");
  // White space after a bare value is not part of it.
  EXPECT_EQ(Console("{\"time\":\"T\",\"level\":\"info\",\"n\":7\n,\"m\":8\t}", false), "T INF > n=7 m=8 \n");
}

// Escapes including a surrogate pair become UTF-8, a lone high surrogate becomes U+FFFD, \/
// becomes / and a tab is escaped again.
TEST(ConsoleWriterTest, JSONEscapesAreDecoded) {
  EXPECT_EQ(Console(R"({"time":"T","level":"info","s":"\u00e9\ud83d\ude00\ud800x\/\t"})", false),
            "T INF > s=\"\xc3\xa9\xf0\x9f\x98\x80\xef\xbf\xbdx/\\t\" \n");
  // A broken escape makes the line unreadable; it passes unchanged.
  EXPECT_EQ(Console(R"({"s":"\q"})", false), R"({"s":"\q"})");
}

TEST(ConsoleWriterTest, LevelAbbreviations) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"trace", "TRC"}, {"debug", "DBG"}, {"info", "INF"},  {"warn", "WRN"},
      {"error", "ERR"}, {"fatal", "FTL"}, {"panic", "PNC"}, {"loud", "???"},
  };
  for (const auto& [level, abbrev] : cases) {
    SCOPED_TRACE(level);
    EXPECT_EQ(Console(R"({"time":"T","level":")" + level + R"("})", false), "T " + abbrev + " > \n");
  }
  EXPECT_EQ(Console(R"({"time":"T"})", false), "T ??? > \n");
}

// The first "time", "level", message, "caller", "callerfunc" and "stack" are
// taken out of the pairs; later ones stay pairs. The message ends the line,
// the stack follows it; the caller's function is not shown.
TEST(ConsoleWriterTest, SpecialKeys) {
  EXPECT_EQ(Console(R"({"time":"T","level":"info","msg":"hello","time":"again","caller":"f.cc:1","stack":"a\nb",)"
                    R"("k":1})",
                    false),
            "T INF f.cc:1 > time=\"again\" k=1 hello\na\nb\n");
  EXPECT_EQ(Console(R"({"time":"T","level":"info","callerfunc":"f","k":1,"callerfunc":"g"})", false),
            "T INF > k=1 callerfunc=\"g\" \n");
}

// Each part is wrapped in its own ANSI colour sequence; a text-valued error pair is coloured
// whole, while other pairs colour key and value apart.
TEST(ConsoleWriterTest, ColouredLine) {
  EXPECT_EQ(Console(R"({"time":"T","level":"error","service":"t","error":"disk full","n":2})", true),
            "\x1b[90mT\x1b[0m \x1b[31mERR\x1b[0m \x1b[36m>\x1b[0m"
            " \x1b[36mservice=\x1b[90m\"t\"\x1b[0m"
            " \x1b[31merror=\"disk full\"\x1b[0m"
            " \x1b[36mn=\x1b[90m2\x1b[0m"
            "\x1b[0m \n");
  // A null error is an ordinary pair.
  EXPECT_EQ(Console(R"({"time":"T","level":"trace","error":null})", true),
            "\x1b[90mT\x1b[0m \x1b[35mTRC\x1b[0m \x1b[36m>\x1b[0m \x1b[36merror=\x1b[90mnull\x1b[0m\x1b[0m \n");
}

// Plain text, an unclosed string, an array and a key with no colon all count as not an object.
TEST(ConsoleWriterTest, TextThatIsNotAJSONObjectPassesUnchanged) {
  for (const char* raw : {"plain text\n", "{\"unterminated\":\"x\n", "[1,2]\n", "{\"k\" 1}\n"}) {
    SCOPED_TRACE(raw);
    EXPECT_EQ(Console(raw, false), raw);
  }
}

TEST(ConsoleWriterTest, CloseClosesAClosableSink) {
  auto sink = std::make_shared<ClosableWriter>();
  ConsoleWriter w(sink, false);
  EXPECT_OK(w.Close());
  EXPECT_TRUE(sink->Closed());
}

}  // namespace
}  // namespace loglib::detail
