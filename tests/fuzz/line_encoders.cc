// The line encoders as round trips. Arbitrary keys and values, set through
// the entry's setters, give one JSON line that the JSON library reads back
// with the same members and values (invalid UTF-8 replaced by U+FFFD, one
// for every byte that starts no well-formed sequence); the W3C writer's line
// for it decodes back to the values of its fields; and its syslog message is
// the header, the marker and the line, with a line feed only at its end.
//
// Input: a level byte, then setter calls, each an opcode byte and its
// operands (texts with a length byte before them).
#include <arpa/inet.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>

#include "core/json_line.h"
#include "files/w3c_formatter.h"
#include "fuzz_check.h"
#include "json_members.h"
#include "loglib/generic.h"
#include "loglib/loglib.h"
#include "net/syslog_writer.h"

namespace {

using fuzz::Members;
using nlohmann::json;

// Hands the line the logger wrote to the fuzzing thread.
class LineTaker : public loglib::Writer {
 public:
  utilz::Error Write(std::string_view data) override {
    std::lock_guard lk(mu_);
    line_ = data;
    ready_ = true;
    cv_.notify_one();
    return {};
  }
  std::string Take() {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return ready_; });
    ready_ = false;
    return std::move(line_);
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool ready_ = false;
  std::string line_;
};

struct Fixture {
  std::shared_ptr<LineTaker> taker = std::make_shared<LineTaker>();
  std::shared_ptr<loglib::Logger> log;
  std::shared_ptr<loglib::detail::syslogWriter> local, network;
  Fixture() {
    using namespace loglib;
    log = New("fz", {OptSeverity(SeverityTrace), OptDestination(DstCustomJSON), OptIOWriter(taker), OptBufferSize(0)})
              .value();
    // Neither connects before its first line.
    local = detail::newSyslogWriter("unixgram", "/nonexistent/log", "fz", "@cee: ").value();
    network = detail::newSyslogWriter("udp", "127.0.0.1:9", "fz", "").value();
  }
};

Fixture& fixture() {
  static Fixture* f = new Fixture();  // lives to the process's end
  return *f;
}

// The text the encoder promises for s: well-formed UTF-8 (Unicode's table
// of well-formed byte sequences) kept, every other byte U+FFFD.
std::string replaced(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size();) {
    const auto b = [&](std::size_t k) { return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0; };
    const auto in = [](unsigned char c, unsigned lo, unsigned hi) { return c >= lo && c <= hi; };
    std::size_t n = 0;
    const unsigned char c = b(0);
    if (c < 0x80) {
      n = 1;
    } else if (in(c, 0xC2, 0xDF)) {
      n = in(b(1), 0x80, 0xBF) ? 2 : 0;
    } else if (c == 0xE0) {
      n = in(b(1), 0xA0, 0xBF) && in(b(2), 0x80, 0xBF) ? 3 : 0;
    } else if (in(c, 0xE1, 0xEC) || in(c, 0xEE, 0xEF)) {
      n = in(b(1), 0x80, 0xBF) && in(b(2), 0x80, 0xBF) ? 3 : 0;
    } else if (c == 0xED) {
      n = in(b(1), 0x80, 0x9F) && in(b(2), 0x80, 0xBF) ? 3 : 0;
    } else if (c == 0xF0) {
      n = in(b(1), 0x90, 0xBF) && in(b(2), 0x80, 0xBF) && in(b(3), 0x80, 0xBF) ? 4 : 0;
    } else if (in(c, 0xF1, 0xF3)) {
      n = in(b(1), 0x80, 0xBF) && in(b(2), 0x80, 0xBF) && in(b(3), 0x80, 0xBF) ? 4 : 0;
    } else if (c == 0xF4) {
      n = in(b(1), 0x80, 0x8F) && in(b(2), 0x80, 0xBF) && in(b(3), 0x80, 0xBF) ? 4 : 0;
    }
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  return out;
}

using Check = std::function<void(const Members::Member&)>;

Check text(std::string want) {
  return [want = std::move(want)](const Members::Member& m) {
    FUZZ_CHECK(m.isText && m.text == want, "key %s: text differs", m.key.c_str());
  };
}
Check value(json want) {
  return [want = std::move(want)](const Members::Member& m) {
    FUZZ_CHECK(!m.isText && !m.nested && m.value == want, "key %s: %s, not %s", m.key.c_str(), m.value.dump().c_str(),
               want.dump().c_str());
  };
}
Check number(double want, double tolerance) {
  return [want, tolerance](const Members::Member& m) {
    FUZZ_CHECK(!m.isText && m.value.is_number(), "key %s: not a number", m.key.c_str());
    const double got = m.value.get<double>();
    FUZZ_CHECK(std::fabs(got - want) <= tolerance * std::fabs(want), "key %s: %.17g, not %.17g", m.key.c_str(), got,
               want);
  };
}
Check nonFinite(double v) { return text(std::isnan(v) ? "NaN" : v > 0 ? "+Inf" : "-Inf"); }
Check anyText() {
  return [](const Members::Member& m) { FUZZ_CHECK(m.isText, "key %s: not a text", m.key.c_str()); };
}
// An array or object, compared on the whole line's reading.
Check structured() {
  return [](const Members::Member& m) { FUZZ_CHECK(m.nested, "key %s: not an object or array", m.key.c_str()); };
}

template <typename T>
T pod(fuzz::Input& in) {
  T v{};
  const std::string_view b = in.take(sizeof v);
  std::memcpy(&v, b.data(), b.size());
  return v;
}

// One setter call; the check its member must pass, or none when the setter
// writes nothing for these operands.
std::optional<Check> apply(loglib::LogEntry& e, fuzz::Input& in, std::string& key,
                           std::vector<std::pair<std::string, json>>& nestedWant) {
  const std::uint8_t op = in.byte() % 14;
  key = std::string(in.counted());
  switch (op) {
    case 0: {
      const std::string_view v = in.counted();
      e.Str(key, v);
      return text(replaced(v));
    }
    case 1: {
      const auto v = pod<std::int64_t>(in);
      e.Num(key, v);
      return value(v);
    }
    case 2: {
      const auto v = pod<std::uint64_t>(in);
      e.Num(key, v);
      return value(v);
    }
    case 3: {
      const auto v = pod<double>(in);
      e.Num(key, v);
      if (!std::isfinite(v)) return nonFinite(v);
      return number(v, 0);  // the shortest text that reads back exactly
    }
    case 4: {
      const auto v = pod<float>(in);
      e.Num(key, v);
      if (!std::isfinite(v)) return nonFinite(v);
      return [v](const Members::Member& m) {
        FUZZ_CHECK(m.value.is_number() && static_cast<float>(m.value.get<double>()) == v, "key %s: float %.9g",
                   m.key.c_str(), static_cast<double>(v));
      };
    }
    case 5: {
      const bool v = in.byte() & 1;
      e.Bool(key, v);
      return value(v);
    }
    case 6: {
      const auto ns = pod<std::int64_t>(in);
      e.Dur(key, std::chrono::nanoseconds(ns));
      return number(static_cast<double>(ns) / 1e6, 1e-15);
    }
    case 7: {
      e.DurHuman(key, std::chrono::nanoseconds(pod<std::int64_t>(in)));
      return anyText();
    }
    case 8: {
      // Times the clock holds (the years 1678 to 2261), at any offset up to
      // a day.
      const auto ms = static_cast<std::int64_t>(pod<std::uint64_t>(in) % 18000000000000) - 9000000000000;
      const auto offset = std::chrono::seconds(pod<std::int32_t>(in) % 86400);
      e.Time(key, std::chrono::system_clock::time_point{} + std::chrono::milliseconds(ms), offset);
      return anyText();
    }
    case 9: {
      const std::string_view v = in.counted();
      e.Bytes(key, v);
      if (v.empty()) return std::nullopt;
      return text(replaced(v));
    }
    case 10: {
      const std::string_view v = in.counted();
      e.Hex(key, v);
      if (v.empty()) return std::nullopt;
      std::string hex;
      for (unsigned char c : v) {
        hex += "0123456789abcdef"[c >> 4];
        hex += "0123456789abcdef"[c & 15];
      }
      return text(hex);
    }
    case 11: {
      std::vector<std::string> list;
      for (int n = in.byte() % 4; n > 0; --n) list.emplace_back(in.counted());
      e.Strs(key, list);
      if (list.empty()) return std::nullopt;
      json want = json::array();
      for (const auto& s : list) want.push_back(replaced(s));
      nestedWant.emplace_back(key, want);
      return structured();
    }
    case 12: {
      std::map<std::string, std::string> m;
      for (int n = in.byte() % 4; n > 0; --n) m[std::string(in.counted())] = std::string(in.counted());
      e.Struct(key, m);
      // The JSON library's own reading of the map, invalid UTF-8 replaced
      // its way.
      nestedWant.emplace_back(key, json::parse(json(m).dump(-1, ' ', false, json::error_handler_t::replace)));
      return structured();
    }
    default: {
      const std::string_view b = in.take(in.byte() & 1 ? 16 : 4);
      const loglib::IPAddress ip(
          std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(b.data()), b.size()));
      key = "clientIP";
      e.CliIP(ip);
      if (b.empty()) return std::nullopt;
      if (b.size() != 4 && b.size() != 16) return text("");  // no address of that length
      return [b = std::string(b)](const Members::Member& m) {
        FUZZ_CHECK(m.isText, "address not a text");
        std::uint8_t back[16];
        const bool v4 = b.size() == 4 || std::memcmp(b.data(), "\0\0\0\0\0\0\0\0\0\0\xff\xff", 12) == 0;
        FUZZ_CHECK(inet_pton(v4 ? AF_INET : AF_INET6, m.text.c_str(), back) == 1, "address %s", m.text.c_str());
        FUZZ_CHECK(std::memcmp(back, b.data() + (v4 ? b.size() - 4 : 0), v4 ? 4 : 16) == 0, "address %s",
                   m.text.c_str());
      };
    }
  }
}

// A W3C field back to its value: "-" for none, else query-escaped or, for
// the quoted fields, control-escaped with quotes doubled.
void checkW3CField(std::string_view field, std::string_view v, bool quoted) {
  if (field == "-") {
    FUZZ_CHECK(v.empty() || (!quoted && v == "-"), "W3C '-' for a value");
    return;
  }
  std::string want;
  if (quoted) {
    FUZZ_CHECK(field.size() >= 2 && field.front() == '"' && field.back() == '"', "W3C field not quoted");
    want = "\"";
    for (const char ch : v) {
      const auto c = static_cast<unsigned char>(ch);
      if (c == '\r') {
        want += "\\r";
      } else if (c == '\n') {
        want += "\\n";
      } else if (c == '\t') {
        want += "\\t";
      } else if (c < 0x20 || c == 0x7F) {
        char buf[8];
        std::snprintf(buf, sizeof buf, "\\x%02x", c);
        want += buf;
      } else {
        want += ch;
        if (ch == '"') want += '"';
      }
    }
    want += '"';
    FUZZ_CHECK(field == want, "W3C quoted field differs");
    return;
  }
  std::string back;
  for (std::size_t i = 0; i < field.size(); ++i) {
    if (field[i] == '+') {
      back += ' ';
    } else if (field[i] == '%' && i + 2 < field.size()) {
      back += static_cast<char>(std::stoi(std::string(field.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      back += field[i];
    }
  }
  FUZZ_CHECK(back == v, "W3C field does not decode to its value");
}

void checkW3C(const std::string& jsonLine) {
  loglib::detail::ParsedLine p;
  FUZZ_CHECK(loglib::detail::parseLine(std::string_view(jsonLine).substr(0, jsonLine.size() - 1), p),
             "the W3C writer's reader refused the line");
  const std::string line = loglib::detail::w3cLine(p, fuzz::kNoon);
  fuzz::checkW3CLine(line);
  if (!p.message.empty()) return;  // a comment line
  // Twenty fields: date, time and the eighteen sources, a quoted one
  // holding blanks.
  std::vector<std::string_view> fields;
  std::string_view rest = std::string_view(line).substr(0, line.size() - 2);
  while (!rest.empty()) {
    std::size_t end = 0;
    if (rest.front() == '"') {
      end = 1;
      while (end < rest.size() && !(rest[end] == '"' && (end + 1 == rest.size() || rest[end + 1] != '"'))) {
        end += rest[end] == '"' ? 2 : 1;
      }
      ++end;
    } else {
      end = rest.find(' ');
    }
    fields.push_back(rest.substr(0, end));
    rest.remove_prefix(end == std::string_view::npos || end >= rest.size() ? rest.size() : end + 1);
  }
  FUZZ_CHECK(fields.size() == 20, "W3C line has %zu fields", fields.size());
  static constexpr std::pair<std::string_view, bool> kSources[] = {
      {"clientIp", false},      {"username", false},      {"serverIp", false},        {"serverPort", false},
      {"method", false},        {"path", false},          {"queryString", false},     {"statusCode", false},
      {"srvToCliBytes", false}, {"cliToSrvBytes", false}, {"latencyMillisec", false}, {"userAgent", true},
      {"nodeId", false},        {"sessionId", false},     {"protocol", false},        {"service", false},
      {"latencyHuman", true},   {"comment", true},
  };
  for (std::size_t i = 0; i < 18; ++i) {
    std::string_view v;
    for (const auto& pair : p.pairs) {
      if (pair.key == kSources[i].first) v = pair.value;
    }
    checkW3CField(fields[i + 2], v, kSources[i].second);
  }
}

void checkSyslog(const std::string& line, int level) {
  const loglib::Entry entry{level, line};
  for (auto* w : {fixture().local.get(), fixture().network.get()}) {
    const std::string m = w->Message(entry, fuzz::kNoon);
    const char pri = level == 1 || level == 2 ? '7' : level == 4 ? '4' : level == 5 ? '3' : '6';
    FUZZ_CHECK(m.size() > 3 && m[0] == '<' && m[1] == pri && m[2] == '>', "syslog priority");
    const std::string tail = "fz[" + std::to_string(::getpid()) + "]: " + (w == fixture().local.get() ? "@cee: " : "");
    FUZZ_CHECK(m.ends_with(tail + line), "syslog message does not end in the header's tail and the line");
    FUZZ_CHECK(m.find('\n') == m.size() - 1, "syslog message has a line feed before its end");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Input in(data, size);
  const int level = 1 + in.byte() % 5;
  loglib::LogEntry e = fixture().log->Sev(static_cast<loglib::Severity>(level));
  std::vector<std::pair<std::string, Check>> want;
  std::vector<std::pair<std::string, json>> nestedWant;
  while (!in.empty() && want.size() < 64) {
    std::string key;
    if (auto check = apply(e, in, key, nestedWant)) want.emplace_back(key, std::move(*check));
  }
  e.Write();
  const std::string line = fixture().taker->Take();

  FUZZ_CHECK(line.ends_with("}\n") && line.find('\n') == line.size() - 1, "not one line");
  Members ref;
  FUZZ_CHECK(json::sax_parse(line, &ref, json::input_format_t::json, true) && ref.topIsObject,
             "the line is not a JSON object");
  FUZZ_CHECK(ref.members.size() == 3 + want.size(), "%zu members for %zu fields", ref.members.size(), want.size());
  FUZZ_CHECK(ref.members[0].key == "time" && ref.members[1].key == "level" && ref.members[2].key == "service",
             "time, level and service not first");
  for (std::size_t i = 0; i < want.size(); ++i) {
    const auto& m = ref.members[3 + i];
    FUZZ_CHECK(m.key == replaced(want[i].first), "key %zu differs", i);
    want[i].second(m);
  }
  // Nested values against the whole line's reading, where their key is
  // not repeated (the library keeps only one of a repeated key).
  const json whole = json::parse(line);
  for (const auto& [key, v] : nestedWant) {
    std::size_t n = 0;
    for (const auto& m : ref.members) n += m.key == replaced(key);
    if (n == 1) FUZZ_CHECK(whole.at(replaced(key)) == v, "key %s: nested value differs", key.c_str());
  }
  checkW3C(line);
  checkSyslog(line, level);
  return 0;
}
