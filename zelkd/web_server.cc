#include "web_server.h"

#include "respond.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <exception>
#include <list>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

namespace zelkd {

namespace beast = boost::beast;
namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {
class Session;
}  // namespace

struct WebServer::Impl {
  ServerOptions options;
  std::function<StatusInfo()> status;
  ServerEvents events;
  // Declared before the io_context: sessions still pending when it is
  // destroyed touch these on their way out.
  // Every open connection, the one quiet longest first.
  std::list<Session*> sessions;
  std::unordered_map<std::string, std::size_t> perAddress;
  RejectedRequests rejected;
  bool reportPending = false;
  std::uint64_t acceptFailures = 0;
  std::chrono::steady_clock::time_point lastAcceptReport{};
  int stopSignal = 0;
  // After a stop signal: no more accepts, no more keep-alive.
  bool draining = false;
  asio::io_context ioc{1};
  tcp::acceptor acceptor{ioc};
  asio::signal_set signals{ioc};
  asio::steady_timer acceptPause{ioc};
  // One timer for every connection's deadline: a timer per read and write
  // would cost system calls on every request.
  asio::steady_timer sweepTimer{ioc};
  asio::steady_timer reportTimer{ioc};
  asio::steady_timer drainTimer{ioc};
  asio::steady_timer drainLimitTimer{ioc};

  void problem(const std::string& what, const std::string& detail) {
    if (events.problem) events.problem(what, detail);
  }

  void accept();
  // Serves a connection within the limits, closing the quietest at a cap.
  void admit(tcp::socket socket, std::string address);
  void onAcceptFailed(const beast::error_code& ec);
  // Closes the quietest connection (of the address, when given); false when
  // there is none.
  bool evictQuietest(const std::string* address);
  // Counts a client's mistake for the next summary.
  void countRejected(std::uint64_t RejectedRequests::*counter);
  void report();
  // Closes the connections whose deadline has passed, then again later.
  void sweep();
  // Stops accepting and ends Run once the requests under way are answered.
  void drain();
  // Closes the connections that wait for a request; keepAliveOnly spares
  // those that have not had their first one yet.
  void closeWaiting(bool keepAliveOnly);
  void stopWhenDrained() {
    if (draining && sessions.empty()) ioc.stop();
  }
};

namespace {

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

std::string_view trimmed(boost::beast::string_view b) {
  std::string_view v(b.data(), b.size());
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
  return v;
}

using Clock = std::chrono::steady_clock;

constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";

// One client connection; lives as long as an operation on it is pending.
class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(tcp::socket socket, WebServer::Impl& server, std::string address)
      : socket_(std::move(socket)),
        // Room for a full header and the start of what follows it; a chunk
        // size line or trailer section that does not fit ends the request.
        buffer_(server.options.maxHeaderBytes + 1024),
        server_(server),
        address_(std::move(address)) {
    pos_ = server_.sessions.insert(server_.sessions.end(), this);
    ++server_.perAddress[address_];
  }
  ~Session() { release(); }

  const std::string& address() const { return address_; }
  // Between requests: nothing of a next one parsed yet.
  bool waiting() const { return waiting_ && buffer_.size() == 0; }
  bool servedBefore() const { return served_ != 0; }

  void start() { readHeader(); }

  // Closes the connection now and gives its slot back at once; the pending
  // operation ends with an error and takes the session with it.
  void evict() {
    release();
    close();
  }

 private:
  void release() {
    if (released_) return;
    released_ = true;
    server_.sessions.erase(pos_);
    auto it = server_.perAddress.find(address_);
    if (it != server_.perAddress.end() && --it->second == 0) server_.perAddress.erase(it);
    server_.stopWhenDrained();
  }

  // Marks the connection as the most recently active.
  void touch() {
    if (released_) return;
    server_.sessions.splice(server_.sessions.end(), server_.sessions, pos_);
  }

  void readHeader() {
    parser_.emplace();
    parser_->header_limit(static_cast<std::uint32_t>(server_.options.maxHeaderBytes));
    parser_->body_limit(server_.options.maxBodyBytes);
    deadline_ = Clock::now() + server_.options.readTimeout;
    waiting_ = true;
    http::async_read_header(socket_, buffer_, *parser_,
                            [self = shared_from_this()](beast::error_code ec, std::size_t) { self->onHeader(ec); });
  }

  // True when the read ended because the peer or the server gave up, which
  // needs no answer.
  static bool gone(const beast::error_code& ec) {
    return ec == http::error::end_of_stream || ec == asio::error::operation_aborted ||
           ec == asio::error::connection_reset || ec == asio::error::eof || ec == asio::error::broken_pipe ||
           ec == asio::error::bad_descriptor;
  }

  void onHeader(beast::error_code ec) {
    waiting_ = false;
    if (released_ || gone(ec)) return close();
    if (ec) return rejectRead(ec);
    const Request& req = parser_->get();
    if (!framingOk(req)) return reject(http::status::bad_request);
    if (auto expect = req.find(http::field::expect); expect != req.end()) {
      if (!iequals(trimmed(expect->value()), "100-continue")) return reject(http::status::expectation_failed);
      if (!parser_->is_done()) {
        // The client waits for this before it sends the body.
        asio::async_write(socket_, asio::buffer(kContinue.data(), kContinue.size()),
                          [self = shared_from_this()](beast::error_code ec, std::size_t) {
                            if (ec || self->released_) return self->close();
                            self->readBody();
                          });
        return;
      }
    }
    readBody();
  }

  // One Transfer-Encoding of exactly "chunked" and no Content-Length beside
  // it, and the one Host that HTTP/1.1 requires: anything else leaves the
  // request's length or target in doubt.
  static bool framingOk(const Request& req) {
    const auto hosts = req.count(http::field::host);
    if (hosts > 1 || (req.version() >= 11 && hosts == 0)) return false;
    const auto encodings = req.count(http::field::transfer_encoding);
    if (encodings == 0) return true;
    if (encodings > 1 || req.version() < 11 || req.count(http::field::content_length) != 0) return false;
    return iequals(trimmed(req[http::field::transfer_encoding]), "chunked");
  }

  void readBody() {
    if (parser_->is_done()) return onRequest({});
    http::async_read(socket_, buffer_, *parser_,
                     [self = shared_from_this()](beast::error_code ec, std::size_t) { self->onRequest(ec); });
  }

  void onRequest(beast::error_code ec) {
    if (released_ || gone(ec)) return close();
    if (ec) return rejectRead(ec);
    touch();
    Request req = parser_->release();
    send(respond(req, server_.status()));
  }

  void rejectRead(const beast::error_code& ec) {
    if (ec == http::error::header_limit || (ec == http::error::buffer_overflow && !parser_->is_header_done())) {
      return reject(http::status::request_header_fields_too_large);
    }
    if (ec == http::error::body_limit || ec == http::error::buffer_overflow) {
      return reject(http::status::payload_too_large);
    }
    reject(http::status::bad_request);
  }

  // Answers a request the server will not read and drops the connection.
  void reject(http::status status) {
    using R = RejectedRequests;
    switch (status) {
      case http::status::request_header_fields_too_large: server_.countRejected(&R::headerTooLarge); break;
      case http::status::payload_too_large: server_.countRejected(&R::payloadTooLarge); break;
      case http::status::expectation_failed: server_.countRejected(&R::expectationFailed); break;
      default: server_.countRejected(&R::badRequest);
    }
    rejected_ = true;
    send(refusal(status, parser_->is_header_done() && parser_->get().method() == http::verb::head));
  }

  // The answer goes out as one buffer of the session's own, kept from
  // answer to answer: no serializer state and no allocation per request.
  void send(Response res) {
    if (server_.draining) res.keep_alive(false);
    ++served_;
    keepAlive_ = res.keep_alive();
    out_.clear();
    appendWire(out_, res);
    deadline_ = Clock::now() + server_.options.readTimeout;
    asio::async_write(socket_, asio::buffer(out_), [self = shared_from_this()](beast::error_code ec, std::size_t) {
      if (!ec && self->rejected_ && !self->released_) return self->linger();
      if (ec || !self->keepAlive_ || self->released_) return self->close();
      self->touch();
      self->readHeader();
    });
  }

  // A client still sending when it is refused would get a reset that can
  // destroy the answer on its way; read and drop a little of what it sends
  // first, for a short while.
  void linger() {
    beast::error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_send, ignored);
    deadline_ = Clock::now() + std::chrono::seconds(1);
    drain(64 * 1024);
  }

  void drain(std::size_t budget) {
    buffer_.clear();
    socket_.async_read_some(buffer_.prepare(std::min(budget, buffer_.max_size())),
                            [self = shared_from_this(), budget](beast::error_code ec, std::size_t n) {
                              if (ec || self->released_ || n >= budget) return self->close();
                              self->drain(budget - n);
                            });
  }

  void close() {
    beast::error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_send, ignored);
    socket_.close(ignored);
  }

 public:
  bool pastDeadline(Clock::time_point now) const { return now >= deadline_; }
  // Ends the pending operation; the session goes with it.
  void timeOut() { close(); }

 private:
  tcp::socket socket_;
  Clock::time_point deadline_ = Clock::time_point::max();
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  WebServer::Impl& server_;
  std::string address_;
  std::list<Session*>::iterator pos_;
  std::string out_;  // the answer being written
  bool keepAlive_ = false;
  bool released_ = false;
  bool rejected_ = false;
  bool waiting_ = false;
  std::uint64_t served_ = 0;
};

bool outOfDescriptors(const beast::error_code& ec) {
  return ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space || ec == asio::error::no_memory ||
         ec.value() == ENFILE;
}

}  // namespace

bool WebServer::Impl::evictQuietest(const std::string* address) {
  for (Session* s : sessions) {
    if (address == nullptr || s->address() == *address) {
      s->evict();
      countRejected(&RejectedRequests::evicted);
      return true;
    }
  }
  return false;
}

void WebServer::Impl::countRejected(std::uint64_t RejectedRequests::*counter) {
  ++(rejected.*counter);
  if (reportPending) return;
  reportPending = true;
  reportTimer.expires_after(options.reportInterval);
  reportTimer.async_wait([this](beast::error_code ec) {
    if (!ec) report();
  });
}

void WebServer::Impl::sweep() {
  const auto now = Clock::now();
  for (Session* s : sessions) {
    if (s->pastDeadline(now)) s->timeOut();
  }
  sweepTimer.expires_after(std::min<Clock::duration>(options.readTimeout / 4, std::chrono::milliseconds(250)));
  sweepTimer.async_wait([this](beast::error_code ec) {
    if (!ec) sweep();
  });
}

void WebServer::Impl::closeWaiting(bool keepAliveOnly) {
  // Closing releases the session, which edits the list: collect first.
  std::vector<Session*> idle;
  for (Session* s : sessions) {
    if (s->waiting() && (!keepAliveOnly || s->servedBefore())) idle.push_back(s);
  }
  for (Session* s : idle) s->evict();
}

void WebServer::Impl::drain() {
  if (draining) return;
  draining = true;
  beast::error_code ignored;
  acceptor.close(ignored);
  acceptPause.cancel();
  // A keep-alive client copes with a connection closed between requests;
  // one that has just connected is about to send its first.
  closeWaiting(/*keepAliveOnly=*/true);
  drainTimer.expires_after(options.drainGrace);
  drainTimer.async_wait([this](beast::error_code ec) {
    if (!ec) closeWaiting(/*keepAliveOnly=*/false);
  });
  drainLimitTimer.expires_after(options.drainLimit);
  drainLimitTimer.async_wait([this](beast::error_code ec) {
    if (!ec) ioc.stop();
  });
  stopWhenDrained();
}

void WebServer::Impl::report() {
  reportPending = false;
  if (!rejected.any()) return;
  if (events.rejected) events.rejected(rejected);
  rejected = {};
}

// Exact text: the service's journal.
void WebServer::Impl::onAcceptFailed(const beast::error_code& ec) {
  ++acceptFailures;
  const auto now = std::chrono::steady_clock::now();
  if (lastAcceptReport == std::chrono::steady_clock::time_point{} || now - lastAcceptReport >= options.reportInterval) {
    problem("accept failed", ec.message() + " (" + std::to_string(acceptFailures) + " times since the last report)");
    lastAcceptReport = now;
    acceptFailures = 0;
  }
}

void WebServer::Impl::accept() {
  acceptor.async_accept(ioc, [this](beast::error_code ec, tcp::socket socket) {
    if (ec == asio::error::operation_aborted || !acceptor.is_open()) return;
    if (ec == asio::error::connection_aborted) return accept();  // the client gave up first
    if (ec) {
      onAcceptFailed(ec);
      // Out of descriptors: free the quietest connection's and take the
      // waiting client; with nothing to free, pause instead of spinning.
      if (outOfDescriptors(ec) && evictQuietest(nullptr)) return accept();
      acceptPause.expires_after(options.acceptRetryDelay);
      acceptPause.async_wait([this](beast::error_code waitEc) {
        if (!waitEc) accept();
      });
      return;
    }
    beast::error_code peerEc;
    const auto peer = socket.remote_endpoint(peerEc);
    if (peerEc) return accept();  // gone already
    admit(std::move(socket), peer.address().to_string());
    accept();
  });
}

void WebServer::Impl::admit(tcp::socket socket, std::string address) {
  bool room = true;
  if (auto it = perAddress.find(address); it != perAddress.end() && it->second >= options.maxConnectionsPerAddress) {
    room = evictQuietest(&address);
  } else if (sessions.size() >= options.maxConnections) {
    room = evictQuietest(nullptr);
  }
  if (room) {
    std::make_shared<Session>(std::move(socket), *this, std::move(address))->start();
  } else {
    beast::error_code ignored;
    socket.close(ignored);
  }
}

WebServer::WebServer(ServerOptions options, std::function<StatusInfo()> status, ServerEvents events)
    : impl_(std::make_unique<Impl>()) {
  impl_->options = std::move(options);
  impl_->status = std::move(status);
  impl_->events = std::move(events);
}

WebServer::~WebServer() = default;

// Exact text: the service's journal (the daemon's run tests).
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

// Exact text: the service's journal (the daemon's run tests).
utilz::Error WebServer::Adopt(int fd) {
  sockaddr_storage local{};
  socklen_t length = sizeof local;
  int type = 0, listening = 0;
  socklen_t size = sizeof type;
  const std::string what = "passed socket " + std::to_string(fd);
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) != 0 ||
      ::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &size) != 0 ||
      (size = sizeof listening, ::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &size)) != 0) {
    return utilz::ErrnoError(what);
  }
  if ((local.ss_family != AF_INET && local.ss_family != AF_INET6) || type != SOCK_STREAM || listening == 0) {
    return utilz::Error::New(what + " is not a listening TCP socket");
  }
  beast::error_code ec;
  auto& acc = impl_->acceptor;
  if (acc.assign(local.ss_family == AF_INET ? tcp::v4() : tcp::v6(), fd, ec); ec) {
    return utilz::Error::New(what + ": " + ec.message());
  }
  const auto ep = acc.local_endpoint(ec);
  if (ec) return utilz::Error::New(what + ": " + ec.message());
  impl_->options.address = ep.address().to_string();
  impl_->options.port = ep.port();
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
      if (s.events.stopping) s.events.stopping(signo);
      s.drain();
    });
  }
  if (s.events.listening) s.events.listening(s.options.address, port());
  s.accept();
  s.sweep();
  // A fault in one handler must not take the service down; report it and
  // carry on with the other connections.
  // Exact text: the service's journal.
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
  s.report();
  return s.stopSignal;
}

void WebServer::ServeConnection(int fd) {
  asio::post(impl_->ioc, [this, fd] {
    tcp::socket socket(impl_->ioc);
    beast::error_code ec;
    if (socket.assign(tcp::v4(), fd, ec); ec) {
      ::close(fd);
      return;
    }
    impl_->admit(std::move(socket), "local");
  });
}

void WebServer::Stop() {
  asio::post(impl_->ioc, [this] { impl_->ioc.stop(); });
}

}  // namespace zelkd
