/*
 * Converts chain anchors to and from JSON text. ChainAnchorJSON writes one object with its members
 * in a fixed order and its times as UTC RFC 3339 with nine fraction digits. ParseChainAnchors
 * reads either a JSON array of such objects or one object per line, and checks each through
 * anchorFrom. It stops at the first bad element and reports its 1-based position.
 */
#include <cstdio>
#include <ctime>

#include <nlohmann/json.hpp>

#include "loglib/chain.h"
#include "utilz/format.h"

namespace loglib {

namespace {

using SystemClock = std::chrono::system_clock;

std::string rfc3339(SystemClock::time_point t) {
  using namespace std::chrono;
  // floor, not a truncating cast, keeps the fraction in [0, 1 s) for times before the epoch.
  // Example: 1.5 s past a whole second prints ".500000000Z".
  const auto secs = floor<seconds>(t);
  const auto ns = duration_cast<nanoseconds>(t - secs).count();
  const std::time_t tt = SystemClock::to_time_t(secs);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%09lldZ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<long long>(ns));
  return buf;
}

// Reads the UTC form written above; fractions of any length up to 9 digits.
bool parseRFC3339(const std::string& s, SystemClock::time_point& out) {
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, sec = 0, used = 0;
  // %n records how many characters the six fields used, so the rest can be checked for a fraction
  // and the closing Z.
  if (std::sscanf(s.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%n", &y, &mo, &d, &h, &mi, &sec, &used) != 6) return false;
  std::string rest = s.substr(static_cast<std::size_t>(used));
  long long ns = 0;
  if (!rest.empty() && rest[0] == '.') {
    std::size_t i = 1;
    int digits = 0;
    // Example: ".5Z" reads 5, which is scaled by ten eight times to 500000000 ns. A tenth digit
    // stops the loop and then fails the Z check.
    while (i < rest.size() && rest[i] >= '0' && rest[i] <= '9' && digits < 9) {
      ns = ns * 10 + (rest[i] - '0');
      ++i;
      ++digits;
    }
    if (digits == 0) return false;
    for (; digits < 9; ++digits) ns *= 10;
    rest = rest.substr(i);
  }
  if (rest != "Z") return false;
  using namespace std::chrono;
  const year_month_day ymd{year{y}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}};
  // A seconds value of 60 is accepted for a leap second and rolls into the next minute.
  if (!ymd.ok() || h > 23 || mi > 59 || sec > 60) return false;
  out = sys_days{ymd} + hours{h} + minutes{mi} + seconds{sec} + nanoseconds{ns};
  return true;
}

}  // namespace

std::string ChainAnchorJSON(const ChainAnchor& a) {
  nlohmann::ordered_json j;
  j["ChainID"] = a.ChainID;
  j["Seq"] = a.Seq;
  j["LineCount"] = a.LineCount;
  j["ChainMAC"] = a.ChainMAC;
  j["First"] = rfc3339(a.First);
  j["Last"] = rfc3339(a.Last);
  j["Final"] = a.Final;
  // The replace handler turns invalid UTF-8 in the text members into replacement characters
  // instead of throwing.
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

namespace {

utilz::Result<ChainAnchor> anchorFrom(const nlohmann::json& j) {
  if (!j.is_object()) return utilz::Error::New("not a JSON object");
  ChainAnchor a;
  auto text = [&](const char* key, std::string& out) -> utilz::Error {
    const auto it = j.find(key);
    if (it == j.end() || !it->is_string()) return utilz::Errorf("%s must be a text", key);
    out = it->get<std::string>();
    return {};
  };
  auto number = [&](const char* key, std::uint64_t& out) -> utilz::Error {
    const auto it = j.find(key);
    // Negative and fractional numbers fail this check.
    if (it == j.end() || !it->is_number_unsigned()) return utilz::Errorf("%s must be an unsigned number", key);
    out = it->get<std::uint64_t>();
    return {};
  };
  auto time = [&](const char* key, SystemClock::time_point& out) -> utilz::Error {
    const auto it = j.find(key);
    if (it == j.end()) return {};  // times are informative; the verifier does not need them
    if (!it->is_string() || !parseRFC3339(it->get<std::string>(), out)) {
      return utilz::Errorf("%s must be an RFC 3339 UTC time", key);
    }
    return {};
  };
  // All six checks run before the loop inspects them, and the first failure in list order is
  // returned. A missing First or Last keeps the anchor's default time.
  for (utilz::Error e : {text("ChainID", a.ChainID), number("Seq", a.Seq), number("LineCount", a.LineCount),
                         text("ChainMAC", a.ChainMAC), time("First", a.First), time("Last", a.Last)}) {
    if (!e.ok()) return e;
  }
  // When Final is absent, the ChainAnchor default stays.
  if (const auto it = j.find("Final"); it != j.end()) {
    if (!it->is_boolean()) return utilz::Error::New("Final must be true or false");
    a.Final = it->get<bool>();
  }
  return a;
}

}  // namespace

utilz::Result<std::vector<ChainAnchor>> ParseChainAnchors(std::string_view text) {
  std::vector<ChainAnchor> out;
  std::size_t first = text.find_first_not_of(" \t\r\n");
  // The format is chosen by the first non-whitespace character. Empty or blank text gives an empty
  // list.
  if (first != std::string_view::npos && text[first] == '[') {
    const auto j = nlohmann::json::parse(text, nullptr, false);
    if (j.is_discarded() || !j.is_array()) return utilz::Error::New("anchors: not a valid JSON array");
    for (std::size_t i = 0; i < j.size(); ++i) {
      auto a = anchorFrom(j[i]);
      if (!a.ok()) return utilz::Errorf("anchors: element %d: %w", static_cast<int>(i + 1), a.error());
      out.push_back(std::move(a).value());
    }
    return out;
  }
  std::size_t lineNo = 0;
  while (!text.empty()) {
    ++lineNo;
    const auto nl = text.find('\n');
    const std::string_view line = text.substr(0, nl);
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    // Blank lines are skipped but still counted, so the reported numbers match the text's lines.
    if (line.find_first_not_of(" \t\r") == std::string_view::npos) continue;
    const auto j = nlohmann::json::parse(line, nullptr, false);
    if (j.is_discarded()) return utilz::Errorf("anchors: line %d: not valid JSON", static_cast<int>(lineNo));
    auto a = anchorFrom(j);
    if (!a.ok()) return utilz::Errorf("anchors: line %d: %w", static_cast<int>(lineNo), a.error());
    out.push_back(std::move(a).value());
  }
  return out;
}

}  // namespace loglib
