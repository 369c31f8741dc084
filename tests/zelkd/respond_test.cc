// The answers of the web interface, request by request.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <sstream>

#include "respond.h"

namespace {

using zelkd::http::field;
using zelkd::http::status;
using zelkd::http::verb;

// The host name holds each HTML-special character the page must escape, and 93784 s is 86400 +
// 7200 + 180 + 4, which the status page renders as days, hours, minutes and seconds.
zelkd::StatusInfo info() {
  zelkd::StatusInfo i;
  i.productName = "Quelvanta ZELK!";
  i.version = "3.1.2";
  i.hostName = "node<1>&\"x\"";
  i.uptime = std::chrono::seconds(93784);  // 1d 2h 3m 4s
  return i;
}

// Answers one request built from method, target and HTTP version, where 11 means 1.1 and 10 means
// 1.0, against a fresh info() each time.
zelkd::Response ask(verb method, const char* target, unsigned version = 11) {
  zelkd::Request req{method, target, version};
  return zelkd::respond(req, info());
}

TEST(RespondTest, StatusCodesByMethodAndPath) {
  struct Case {
    verb method;
    const char* target;
    status want;
  };
  // Only "/" and "/health" match, with any query ignored; a trailing slash, longer name, "//" or
  // "*" gives 404, while a method other than GET or HEAD gives 405 even on a path that would be
  // 404.
  const Case cases[] = {
      {verb::get, "/", status::ok},
      {verb::head, "/", status::ok},
      {verb::get, "/health", status::ok},
      {verb::get, "/health?probe=1", status::ok},
      {verb::head, "/health", status::ok},
      {verb::get, "/healthz", status::not_found},
      {verb::get, "/health/", status::not_found},
      {verb::get, "/index.html", status::not_found},
      {verb::get, "//", status::not_found},
      {verb::get, "*", status::not_found},
      {verb::post, "/", status::method_not_allowed},
      {verb::put, "/health", status::method_not_allowed},
      {verb::delete_, "/nothing", status::method_not_allowed},
      {verb::options, "/", status::method_not_allowed},
  };
  for (const Case& c : cases) {
    // Labels any failure with the method and target of the case.
    SCOPED_TRACE(std::string(zelkd::http::to_string(c.method)) + " " + c.target);
    zelkd::Response res = ask(c.method, c.target);
    EXPECT_EQ(res.result(), c.want);
    if (c.want == status::method_not_allowed) {
      // Each 405 must name the methods that are allowed.
      EXPECT_EQ(res[field::allow], "GET, HEAD");
    }
  }
}

TEST(RespondTest, HealthIsJsonWithVersionAndUptime) {
  zelkd::Response res = ask(verb::get, "/health");
  EXPECT_EQ(res[field::content_type], "application/json");
  // The exact bytes fix the key order, the absence of spaces and the trailing newline.
  EXPECT_EQ(res.body(), "{\"status\":\"ok\",\"version\":\"3.1.2\",\"uptime_seconds\":93784}\n");
  // A version that needs escapes, and a new one after it: the body follows.
  for (const char* version : {"3.2.0-\"rc\"\\1", "3.2.0"}) {
    zelkd::StatusInfo i = info();
    i.version = version;
    i.uptime = std::chrono::seconds(0);
    // Parsing the body shows that quotes and backslashes in the version are escaped so the JSON
    // stays valid, and the plain version after it shows that each answer uses only the info it was
    // given.
    auto j = nlohmann::json::parse(zelkd::respond(zelkd::Request{verb::get, "/health", 11}, i).body());
    EXPECT_EQ(j["status"], "ok");
    EXPECT_EQ(j["version"], version);
    EXPECT_EQ(j["uptime_seconds"], 0);
  }
}

// The bytes the server sends are those the HTTP library's own serializer
// makes of the same answer.
TEST(RespondTest, WireBytesMatchTheLibrarySerializer) {
  struct Case {
    const char* name;
    zelkd::Response res;
  };
  Case cases[] = {
      {"GET / 1.1", ask(verb::get, "/")},
      {"GET /health 1.1", ask(verb::get, "/health")},
      {"GET /health 1.0", ask(verb::get, "/health", 10)},
      {"HEAD /health", ask(verb::head, "/health")},
      {"404", ask(verb::get, "/nothing")},
      {"405", ask(verb::post, "/")},
      {"refusal 431", zelkd::refusal(status::request_header_fields_too_large)},
      {"refusal 413", zelkd::refusal(status::payload_too_large)},
  };
  // This response is changed after respond() built it, so appendWire is also checked on a header
  // the caller set.
  cases[2].res.keep_alive(true);  // a 1.0 client that asked to keep the connection
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::ostringstream library;
    library << c.res;
    // Starting from existing text shows appendWire appends to the buffer and keeps what was
    // already there.
    std::string ours = "before";
    zelkd::appendWire(ours, c.res);
    EXPECT_EQ(ours, "before" + library.str());
  }
}

TEST(RespondTest, StatusPageShowsProductVersionEscapedHostAndUptime) {
  zelkd::Response res = ask(verb::get, "/");
  EXPECT_EQ(res[field::content_type], "text/html; charset=utf-8");
  const std::string& body = res.body();
  for (const char* want : {"Quelvanta ZELK!", "3.1.2", "node&lt;1&gt;&amp;&quot;x&quot;", "1d 2h 3m 4s"}) {
    EXPECT_NE(body.find(want), std::string::npos) << want << "\n" << body;
  }
  // The raw form would appear only if escaping were skipped somewhere.
  EXPECT_EQ(body.find("node<1>"), std::string::npos) << "host name must not reach the page raw";
}

// HEAD announces the length of the GET answer but carries no body.
TEST(RespondTest, HeadHasGetLengthAndNoBody) {
  for (const char* target : {"/", "/health"}) {
    SCOPED_TRACE(target);
    zelkd::Response get = ask(verb::get, target);
    zelkd::Response head = ask(verb::head, target);
    EXPECT_TRUE(head.body().empty());
    // Content-Length is the decimal size of the GET body.
    EXPECT_EQ(head[field::content_length], std::to_string(get.body().size()));
  }
}

}  // namespace
