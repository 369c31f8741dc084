// The product's web interface: a status page and a health endpoint over
// plain HTTP/1.1.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "utilz/error.h"
#include "zelk_version.h"

namespace zelkd {

// What the pages show.
struct StatusInfo {
  std::string productName;
  std::string version;
  std::string hostName;
  std::chrono::seconds uptime{0};
};

struct ServerOptions {
  std::string address = "0.0.0.0";
  std::uint16_t port = zelk::kWebPort;
  // Limits that keep one client from holding the server. Everything a
  // connection makes the server hold is bounded by the two sizes: header
  // fields, a chunk's size line with its extensions and the trailer fields
  // must each fit in maxHeaderBytes; bodies in maxBodyBytes.
  std::size_t maxHeaderBytes = 8 * 1024;
  std::size_t maxBodyBytes = 8 * 1024;
  // A whole request must arrive within this, counted from the connect or
  // from the previous answer; a silent keep-alive connection ends with it.
  std::chrono::milliseconds readTimeout{5000};
  // At either cap the connection that has been quiet longest is closed to
  // make room, so idle clients never lock out a fresh one.
  std::size_t maxConnections = 256;
  std::size_t maxConnectionsPerAddress = 128;
  // Client mistakes and accept failures are reported at most this often.
  std::chrono::milliseconds reportInterval{60000};
  // Pause before accepting again when accept fails with nothing to free.
  std::chrono::milliseconds acceptRetryDelay{100};
  // On a stop signal the server stops accepting and lets the requests under
  // way finish; a connection still without a request after drainGrace is
  // closed, and whatever is left after drainLimit. Connections not yet
  // accepted stay queued on the listening socket (for the next daemon, when
  // systemd holds it).
  std::chrono::milliseconds drainGrace{100};
  std::chrono::milliseconds drainLimit{2000};
};

// Requests turned away since the last report, by answer (400, 413, 417,
// 431), and connections closed to make room for new ones.
struct RejectedRequests {
  std::uint64_t badRequest = 0;
  std::uint64_t payloadTooLarge = 0;
  std::uint64_t expectationFailed = 0;
  std::uint64_t headerTooLarge = 0;
  std::uint64_t evicted = 0;
  bool any() const { return badRequest + payloadTooLarge + expectationFailed + headerTooLarge + evicted != 0; }
};

// Hooks for what the server reports; each may be empty.
struct ServerEvents {
  std::function<void(const std::string& address, std::uint16_t port)> listening;
  std::function<void(const std::string& what, const std::string& detail)> problem;
  // A summary of client mistakes, at most once per reportInterval.
  std::function<void(const RejectedRequests&)> rejected;
  // A stop signal arrived; the server drains and returns from Run.
  std::function<void(int signo)> stopping;
};

// Serves on one thread (the caller's) until Stop or SIGTERM/SIGINT.
class WebServer {
 public:
  WebServer(ServerOptions options, std::function<StatusInfo()> status, ServerEvents events = {});
  ~WebServer();
  WebServer(const WebServer&) = delete;
  WebServer& operator=(const WebServer&) = delete;

  // Binds and listens; the port actually bound (useful with port 0).
  utilz::Error Listen();
  // Serves on a listening TCP socket made by another (systemd), instead of
  // Listen; the server owns fd from then on. The options' address and port
  // become the socket's.
  utilz::Error Adopt(int fd);
  std::uint16_t port() const;
  // Serves an open stream socket as one more client connection (address
  // "local"), with the limits of an accepted one; the server owns fd from
  // then on. Safe from any thread; it is served while Run runs. Lets a test
  // drive the request path in-process, over a socketpair.
  void ServeConnection(int fd);
  // Runs until stopped; returns the signal that ended it, 0 after Stop.
  int Run(bool handleSignals);
  // Safe from any thread.
  void Stop();

  // Internal; public only so the connection handlers can name it.
  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace zelkd
