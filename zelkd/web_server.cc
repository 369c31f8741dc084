#include "web_server.h"

#include <csignal>
#include <exception>
#include <string_view>
#include <utility>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <nlohmann/json.hpp>

namespace zelkd {

namespace beast = boost::beast;
namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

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
  long long d = s / 86400, h = s / 3600 % 24, m = s / 60 % 60, sec = s % 60;
  std::string out;
  if (d > 0) out += std::to_string(d) + "d ";
  if (d > 0 || h > 0) out += std::to_string(h) + "h ";
  if (d > 0 || h > 0 || m > 0) out += std::to_string(m) + "m ";
  out += std::to_string(sec) + "s";
  return out;
}

std::string statusPage(const StatusInfo& info) {
  const std::string name = htmlEscape(info.productName);
  std::string page =
      "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
      "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
      "<title>" + name + "</title>\n"
      "<style>body{font-family:sans-serif;margin:3em;color:#333}"
      "h1{color:#F45B06}th{text-align:left;padding-right:2em;color:#666}</style>\n"
      "</head>\n<body>\n<h1>" + name + "</h1>\n<table>\n";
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

Response plain(const Request& req, http::status status, std::string body) {
  Response res{status, req.version()};
  res.set(http::field::content_type, "text/plain; charset=utf-8");
  res.body() = std::move(body);
  return res;
}

}  // namespace

Response respond(const Request& req, const StatusInfo& info) {
  Response res;
  const bool head = req.method() == http::verb::head;
  if (req.method() != http::verb::get && !head) {
    res = plain(req, http::status::method_not_allowed, "method not allowed\n");
    res.set(http::field::allow, "GET, HEAD");
  } else {
    std::string_view target(req.target().data(), req.target().size());
    if (auto q = target.find_first_of("?#"); q != std::string_view::npos) target = target.substr(0, q);
    if (target == "/") {
      res = Response{http::status::ok, req.version()};
      res.set(http::field::content_type, "text/html; charset=utf-8");
      res.body() = statusPage(info);
    } else if (target == "/health") {
      res = Response{http::status::ok, req.version()};
      res.set(http::field::content_type, "application/json");
      nlohmann::ordered_json j;
      j["status"] = "ok";
      j["version"] = info.version;
      j["uptime_seconds"] = info.uptime.count();
      res.body() = j.dump() + "\n";
    } else {
      res = plain(req, http::status::not_found, "not found\n");
    }
  }
  res.set(http::field::server, "zelkd");
  res.set(http::field::cache_control, "no-store");
  res.keep_alive(req.keep_alive());
  res.prepare_payload();
  if (head) res.body().clear();  // Content-Length stays that of the GET
  return res;
}

struct WebServer::Impl {
  ServerOptions options;
  std::function<StatusInfo()> status;
  ServerEvents events;
  // Declared before the io_context: sessions still pending when it is
  // destroyed touch these on their way out.
  std::size_t connections = 0;
  int stopSignal = 0;
  asio::io_context ioc{1};
  tcp::acceptor acceptor{ioc};
  asio::signal_set signals{ioc};

  void problem(const std::string& what, const std::string& detail) {
    if (events.problem) events.problem(what, detail);
  }

  void accept();
};

namespace {

// One client connection; lives as long as an operation on it is pending.
class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(tcp::socket socket, WebServer::Impl& server)
      : stream_(std::move(socket)), server_(server) {
    ++server_.connections;
  }
  ~Session() { --server_.connections; }

  void start() { read(); }

 private:
  void read() {
    parser_.emplace();
    parser_->header_limit(static_cast<std::uint32_t>(server_.options.maxHeaderBytes));
    parser_->body_limit(server_.options.maxBodyBytes);
    stream_.expires_after(server_.options.readTimeout);
    http::async_read(stream_, buffer_, *parser_,
                     [self = shared_from_this()](beast::error_code ec, std::size_t) {
                       self->onRead(ec);
                     });
  }

  void onRead(beast::error_code ec) {
    if (ec == http::error::end_of_stream || ec == beast::error::timeout ||
        ec == asio::error::operation_aborted || ec == asio::error::connection_reset) {
      close();
      return;
    }
    if (ec) {
      // A request we cannot read: say so once and drop the connection.
      http::status status = http::status::bad_request;
      if (ec == http::error::header_limit) status = http::status::request_header_fields_too_large;
      if (ec == http::error::body_limit) status = http::status::payload_too_large;
      Request dummy{http::verb::get, "/", 11};
      Response res = plain(dummy, status, std::string(http::obsolete_reason(status)) + "\n");
      res.set(http::field::server, "zelkd");
      res.keep_alive(false);
      res.prepare_payload();
      send(std::move(res));
      return;
    }
    Request req = parser_->release();
    Response res = respond(req, server_.status());
    send(std::move(res));
  }

  void send(Response res) {
    auto msg = std::make_shared<Response>(std::move(res));
    stream_.expires_after(server_.options.readTimeout);
    http::async_write(stream_, *msg, [self = shared_from_this(), msg](beast::error_code ec, std::size_t) {
      if (ec || !msg->keep_alive()) {
        self->close();
        return;
      }
      self->read();
    });
  }

  void close() {
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
    stream_.socket().close(ignored);
  }

  beast::tcp_stream stream_;
  // Unbounded here: the parser's limits bound what one request may hold.
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  WebServer::Impl& server_;
};

}  // namespace

void WebServer::Impl::accept() {
  acceptor.async_accept(ioc, [this](beast::error_code ec, tcp::socket socket) {
    if (ec == asio::error::operation_aborted || !acceptor.is_open()) return;
    if (ec) {
      problem("accept failed", ec.message());
    } else if (connections >= options.maxConnections) {
      beast::error_code ignored;
      socket.close(ignored);  // at capacity: refuse rather than queue
    } else {
      std::make_shared<Session>(std::move(socket), *this)->start();
    }
    accept();
  });
}

WebServer::WebServer(ServerOptions options, std::function<StatusInfo()> status, ServerEvents events)
    : impl_(std::make_unique<Impl>()) {
  impl_->options = std::move(options);
  impl_->status = std::move(status);
  impl_->events = std::move(events);
}

WebServer::~WebServer() = default;

utilz::Error WebServer::Listen() {
  beast::error_code ec;
  auto address = asio::ip::make_address(impl_->options.address, ec);
  if (ec) return utilz::Error::New("bad listen address " + impl_->options.address + ": " + ec.message());
  tcp::endpoint ep{address, impl_->options.port};
  auto& acc = impl_->acceptor;
  const std::string where = impl_->options.address + ":" + std::to_string(impl_->options.port);
  if (acc.open(ep.protocol(), ec); ec) return utilz::Error::New("open socket: " + ec.message());
  if (acc.set_option(asio::socket_base::reuse_address(true), ec); ec) {
    return utilz::Error::New("set socket option: " + ec.message());
  }
  if (acc.bind(ep, ec); ec) return utilz::Error::New("listen on " + where + ": " + ec.message());
  if (acc.listen(asio::socket_base::max_listen_connections, ec); ec) {
    return utilz::Error::New("listen on " + where + ": " + ec.message());
  }
  return {};
}

std::uint16_t WebServer::port() const {
  beast::error_code ec;
  auto ep = impl_->acceptor.local_endpoint(ec);
  return ec ? 0 : ep.port();
}

int WebServer::Run(bool handleSignals) {
  Impl& s = *impl_;
  if (handleSignals) {
    s.signals.add(SIGTERM);
    s.signals.add(SIGINT);
    s.signals.async_wait([&s](beast::error_code ec, int signo) {
      if (ec) return;
      s.stopSignal = signo;
      s.ioc.stop();
    });
  }
  if (s.events.listening) s.events.listening(s.options.address, port());
  s.accept();
  // A fault in one handler must not take the service down; report it and
  // carry on with the other connections.
  while (true) {
    try {
      s.ioc.run();
      break;
    } catch (const std::exception& e) {
      s.problem("request handler failed", e.what());
    } catch (...) {
      s.problem("request handler failed", "unknown fault");
    }
  }
  beast::error_code ignored;
  s.acceptor.close(ignored);
  return s.stopSignal;
}

void WebServer::Stop() {
  asio::post(impl_->ioc, [this] { impl_->ioc.stop(); });
}

}  // namespace zelkd
