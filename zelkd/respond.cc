/*
 * Builds the daemon's HTTP answers as Beast response objects and turns them into bytes, with no
 * socket involved. respond picks an answer for a parsed GET or HEAD by its path: the HTML status
 * page or the JSON health body, both built from a StatusInfo. Any other request gets a plain-text
 * 405 or 404, and refusal builds the closing answer for a request that was not read. Both fill in
 * the headers with prepare_payload before a HEAD body is dropped, so the length matches the GET.
 * appendWire then writes either answer into one string.
 */
#include "respond.h"

#include <charconv>
#include <string_view>

#include <nlohmann/json.hpp>

namespace zelkd {

namespace {

// Replaces the five HTML-special characters with entities so that names and values show in the
// page as text; the reserve is only a starting size, since each replaced character adds up to five
// bytes.
std::string htmlEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string humanUptime(std::chrono::seconds up) {
  long long s = up.count();
  // Splits the seconds into units and leaves out only leading zero units: 90061 gives "1d 1h 1m
  // 1s", 3605 gives "1h 0m 5s" and 42 gives "42s".
  long long d = s / 86400, h = s / 3600 % 24, m = s / 60 % 60, sec = s % 60;
  std::string out;
  if (d > 0) out += std::to_string(d) + "d ";
  if (d > 0 || h > 0) out += std::to_string(h) + "h ";
  if (d > 0 || h > 0 || m > 0) out += std::to_string(m) + "m ";
  out += std::to_string(sec) + "s";
  return out;
}

// Exact text: web clients (the daemon's answer tests).
std::string statusPage(const StatusInfo& info) {
  // Escaped once and used for both the title and the heading.
  const std::string name = htmlEscape(info.productName);
  std::string page =
      "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
      "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
      "<title>" +
      name +
      "</title>\n"
      "<style>body{font-family:sans-serif;margin:3em;color:#333}"
      "h1{color:#F45B06}th{text-align:left;padding-right:2em;color:#666}</style>\n"
      "</head>\n<body>\n<h1>" +
      name + "</h1>\n<table>\n";
  // Only the value is escaped; labels are written as given, and every caller passes a fixed
  // literal.
  auto row = [&](std::string_view label, const std::string& value) {
    page += "<tr><th>";
    page += label;
    page += "</th><td>" + htmlEscape(value) + "</td></tr>\n";
  };
  row("Status", "running");
  row("Version", info.version);
  row("Host", info.hostName);
  row("Uptime", humanUptime(info.uptime));
  page += "</table>\n</body>\n</html>\n";
  return page;
}

// {"status":"ok","version":...,"uptime_seconds":N} and a line end. Only
// the uptime changes from answer to answer, so the JSON encoder runs once
// per version instead of once per request.
std::string healthBody(const StatusInfo& info) {
  struct Head {
    std::string version;
    std::string text;  // up to the uptime's digits
  };
  // Each thread keeps its own copy, so no lock is needed. The copy is rebuilt on its first use,
  // when the text is empty, and whenever the version changes; nlohmann's dump keeps quotes and
  // control characters in the version valid JSON.
  static thread_local Head head;
  if (head.text.empty() || head.version != info.version) {
    head.version = info.version;
    head.text = "{\"status\":\"ok\",\"version\":" + nlohmann::json(info.version).dump() + ",\"uptime_seconds\":";
  }
  char digits[24];
  // The buffer of 24 holds any long long in decimal with its sign; to_chars writes no terminator,
  // so the end pointer gives the length: an uptime of 125 gives three digits.
  const auto end = std::to_chars(digits, digits + sizeof digits, info.uptime.count()).ptr;
  std::string body;
  // The extra two bytes are for the closing brace and the line end, so the appends below need no
  // reallocation.
  body.reserve(head.text.size() + static_cast<std::size_t>(end - digits) + 2);
  body.append(head.text).append(digits, end).append("}\n");
  return body;
}

Response plain(const Request& req, http::status status, std::string body) {
  Response res{status, req.version()};
  res.set(http::field::content_type, "text/plain; charset=utf-8");
  res.body() = std::move(body);
  return res;
}

}  // namespace

// Exact text: web clients and health checks (the daemon's answer tests).
Response respond(const Request& req, const StatusInfo& info) {
  Response res;
  // HEAD takes the same path as GET; only its body is removed at the end.
  const bool head = req.method() == http::verb::head;
  if (req.method() != http::verb::get && !head) {
    res = plain(req, http::status::method_not_allowed, "method not allowed\n");
    res.set(http::field::allow, "GET, HEAD");
  } else {
    std::string_view target(req.target().data(), req.target().size());
    // Only the path picks the answer: "/health?full=1" and "/#top" are cut to "/health" and "/"
    // before the comparison.
    if (auto q = target.find_first_of("?#"); q != std::string_view::npos) target = target.substr(0, q);
    if (target == "/") {
      res = Response{http::status::ok, req.version()};
      res.set(http::field::content_type, "text/html; charset=utf-8");
      res.body() = statusPage(info);
    } else if (target == "/health") {
      res = Response{http::status::ok, req.version()};
      res.set(http::field::content_type, "application/json");
      res.body() = healthBody(info);
    } else {
      res = plain(req, http::status::not_found, "not found\n");
    }
  }
  // These fields are set on every answer, including the 404 and 405 ones.
  res.set(http::field::server, "zelkd");
  res.set(http::field::cache_control, "no-store");
  res.keep_alive(req.keep_alive());
  // prepare_payload sets Content-Length from the full body, which is why a HEAD body may be
  // cleared only after it.
  res.prepare_payload();
  if (head) res.body().clear();  // Content-Length stays that of the GET
  return res;
}

Response refusal(http::status status, bool head) {
  // plain uses only this request's version, so every refusal goes out as HTTP/1.1 whatever the
  // refused request said.
  const Request none{http::verb::get, "/", 11};
  // The body is the status's standard reason and a line end: 413 gives "Payload Too Large".
  Response res = plain(none, status, std::string(http::obsolete_reason(status)) + "\n");
  res.set(http::field::server, "zelkd");
  // With HTTP/1.1 this makes the answer carry "Connection: close".
  res.keep_alive(false);
  res.prepare_payload();
  // A client would read a body to HEAD as the start of the next answer.
  if (head) res.body().clear();  // Content-Length stays that of the GET
  return res;
}

void appendWire(std::string& out, const Response& res) {
  const unsigned version = res.version();
  const unsigned code = res.result_int();
  // The template is patched in place: positions 5 and 7 take the version's digits and 9 to 11 the
  // code's, so version 11 and code 404 give "HTTP/1.1 404 "; the size minus one leaves out the
  // terminator.
  char line[] = "HTTP/1.1 200 ";
  line[5] = static_cast<char>('0' + version / 10);
  line[7] = static_cast<char>('0' + version % 10);
  line[9] = static_cast<char>('0' + code / 100 % 10);
  line[10] = static_cast<char>('0' + code / 10 % 10);
  line[11] = static_cast<char>('0' + code % 10);
  out.append(line, sizeof line - 1);
  const auto reason = res.reason();
  out.append(reason.data(), reason.size()).append("\r\n");
  // Fields go out in the order the response holds them, each name and value as stored.
  for (const auto& f : res) {
    const auto name = f.name_string();
    const auto value = f.value();
    out.append(name.data(), name.size()).append(": ").append(value.data(), value.size()).append("\r\n");
  }
  out.append("\r\n").append(res.body());
}

}  // namespace zelkd
