// The daemon's request path, raw bytes in to the answers out: the HTTP
// parser, the framing rules, the routing and the replies, over one
// keep-alive connection carrying the whole input, with the limits of the
// service. The connection is a socketpair served by a real WebServer.
//
// The answers must be well-formed responses, one for each request the
// input holds, in order: the same parser, run over the input alone, finds
// those requests. The server may refuse a request (400, 413, 417, 431) and
// then answers nothing after it; it answers nothing after a response that
// closes the connection; it sends "100 Continue" only to a request that
// asked for it.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/beast/http.hpp>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "fuzz_check.h"
#include "web_server.h"

namespace {

namespace http = boost::beast::http;
using Clock = std::chrono::steady_clock;

const zelkd::ServerOptions kOptions;  // the service's limits

zelkd::WebServer& server() {
  static zelkd::WebServer* s = [] {
    ::signal(SIGPIPE, SIG_IGN);
    auto* w = new zelkd::WebServer(kOptions, [] {
      return zelkd::StatusInfo{"ZELK", "3.1.2", "fuzz-host", std::chrono::seconds(93784)};
    });
    // Serves for the rest of the process; the listening socket stays closed.
    std::thread([w] { w->Run(false); }).detach();
    return w;
  }();
  return *s;
}

// Sends the input, closes the sending half and reads the answers to the
// end; the server has no reason to take longer than its read time limit.
std::string exchange(std::string_view input) {
  int sv[2];
  FUZZ_CHECK(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) == 0, "socketpair");
  server().ServeConnection(sv[1]);
  const int fd = sv[0];
  ::fcntl(fd, F_SETFL, O_NONBLOCK);
  std::string out;
  std::size_t sent = 0;
  bool sending = true;
  if (input.empty()) {
    ::shutdown(fd, SHUT_WR);
    sending = false;
  }
  const auto deadline = Clock::now() + kOptions.readTimeout + std::chrono::seconds(5);
  for (;;) {
    FUZZ_CHECK(Clock::now() < deadline, "the server neither answered nor closed (sent %zu of %zu bytes)", sent,
               input.size());
    pollfd p{fd, static_cast<short>(POLLIN | (sending ? POLLOUT : 0)), 0};
    if (::poll(&p, 1, 1000) < 0) continue;
    if (sending && (p.revents & (POLLOUT | POLLERR | POLLHUP))) {
      const ssize_t n = ::send(fd, input.data() + sent, input.size() - sent, MSG_NOSIGNAL);
      if (n > 0) sent += static_cast<std::size_t>(n);
      // The server may stop reading after it refused a request.
      if ((n < 0 && errno != EAGAIN) || sent == input.size()) {
        ::shutdown(fd, SHUT_WR);
        sending = false;
      }
    }
    if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
      char buf[65536];
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n > 0) {
        out.append(buf, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EAGAIN) {
        break;
      }
    }
  }
  ::close(fd);
  return out;
}

struct Asked {
  bool head = false;
  bool keepAlive = false;
  bool expects = false;
  unsigned version = 11;
};

Asked askedBy(const http::request_parser<http::string_body>& p) {
  const auto& req = p.get();
  return {req.method() == http::verb::head, req.keep_alive(), req.find(http::field::expect) != req.end(),
          req.version()};
}

// The requests the input holds, as the server's parser with the server's
// limits reads them; broken is set when the bytes after them are no request,
// and last holds the request after them whose header is whole (cut short
// or broken in its body).
std::vector<Asked> requestsIn(std::string_view input, bool& broken, std::optional<Asked>& last) {
  std::vector<Asked> out;
  broken = false;
  last.reset();
  while (!input.empty()) {
    http::request_parser<http::string_body> p;
    p.header_limit(static_cast<std::uint32_t>(kOptions.maxHeaderBytes));
    p.body_limit(kOptions.maxBodyBytes);
    p.eager(true);
    boost::beast::error_code ec;
    while (!input.empty() && !p.is_done()) {
      const std::size_t n = p.put(boost::asio::buffer(input.data(), input.size()), ec);
      input.remove_prefix(n);
      if (ec == http::error::need_more) {
        if (n == 0) break;  // the input ends inside this request
        ec = {};
        continue;
      }
      if (ec) break;
    }
    if (!p.is_done()) {
      // The input ends inside this request, or it breaks off.
      broken = ec && ec != http::error::need_more;
      if (p.is_header_done()) last = askedBy(p);
      return out;
    }
    out.push_back(askedBy(p));
  }
  return out;
}

bool refusal(unsigned status) { return status == 400 || status == 413 || status == 417 || status == 431; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::string answers = exchange(input);
  bool broken = false;
  std::optional<Asked> last;
  const std::vector<Asked> asked = requestsIn(input, broken, last);

  std::string_view rest = answers;
  std::size_t i = 0;
  bool closed = false;
  while (!rest.empty()) {
    FUZZ_CHECK(!closed, "bytes after a response that closed the connection");
    const bool forRequest = i < asked.size();
    // The answer to a request, or the refusal of the bytes after them.
    const std::optional<Asked> to = forRequest ? std::optional<Asked>(asked[i]) : last;
    http::response_parser<http::string_body> p;
    p.eager(true);
    p.skip(to && to->head);
    boost::beast::error_code ec;
    while (!rest.empty() && !p.is_done()) {
      const std::size_t n = p.put(boost::asio::buffer(rest.data(), rest.size()), ec);
      rest.remove_prefix(n);
      if (ec == http::error::need_more && n != 0) {
        ec = {};
        continue;
      }
      break;
    }
    FUZZ_CHECK(!ec && p.is_done(), "answer %zu is no complete response: %s", i, ec.message().c_str());
    const auto& res = p.get();
    const unsigned status = res.result_int();
    if (status == 100) {
      FUZZ_CHECK(to && to->expects, "100 Continue to request %zu, which did not ask for it", i);
      continue;
    }
    FUZZ_CHECK(res[http::field::server] == "zelkd", "answer %zu has no Server field", i);
    FUZZ_CHECK(res.has_content_length(), "answer %zu has no Content-Length", i);
    if (refusal(status)) {
      // A refused request, or bytes after the last request that are no
      // request (or are cut short).
      FUZZ_CHECK(!res.keep_alive(), "refusal %u keeps the connection", status);
      closed = true;
      ++i;
      continue;
    }
    FUZZ_CHECK(forRequest, "answer %zu (status %u) to no request: the input holds %zu", i, status, asked.size());
    FUZZ_CHECK(status == 200 || status == 404 || status == 405, "status %u", status);
    FUZZ_CHECK(res.version() == asked[i].version, "answer %zu in HTTP version %u", i, res.version());
    FUZZ_CHECK(res.keep_alive() == asked[i].keepAlive, "answer %zu: keep-alive differs from its request", i);
    if (asked[i].head) FUZZ_CHECK(res.body().empty(), "answer %zu to HEAD has a body", i);
    closed = !res.keep_alive();
    ++i;
  }
  // Every request answered, unless the connection closed before it.
  if (!closed) {
    FUZZ_CHECK(i == asked.size(), "%zu answers to %zu requests", i, asked.size());
    FUZZ_CHECK(!broken, "no refusal for bytes that are no request");
  }
  return 0;
}
