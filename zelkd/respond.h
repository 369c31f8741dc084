// The web interface's answers, apart from the network.
#pragma once

#include <boost/beast/http.hpp>

#include "web_server.h"

namespace zelkd {

namespace http = boost::beast::http;

using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;

// The answer to one request, without touching the network:
//   GET/HEAD /        the status page (HTML)
//   GET/HEAD /health  {"status":"ok","version":...,"uptime_seconds":N}
//   other methods     405 with "Allow: GET, HEAD"
//   other paths       404
// A query string is ignored. HEAD gets the GET headers without a body.
Response respond(const Request& req, const StatusInfo& info);

// The answer to a request the server will not read: the status and its
// reason, and the connection closes. An answer to HEAD has no body.
Response refusal(http::status status, bool head = false);

// Appends the answer's bytes as they go out: the status line, the fields in
// their order, a blank line and the body (empty for HEAD).
void appendWire(std::string& out, const Response& res);

}  // namespace zelkd
