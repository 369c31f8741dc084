// The syslog writer: every line one syslog message to a daemon over a
// network or local socket, with a connection that another thread can cut.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "core/entry_writer.h"
#include "utilz/error.h"
#include "utilz/posix.h"

namespace loglib::detail {

// Sends each line as "<pri>timestamp [host ]tag[pid]: marker line".
// Exact text: the syslog daemons that read it.
// Connects at the first line, and again when a write fails (once per line)
// or, on a stream, when the daemon has closed its end since the last line.
// Each line has one deadline for all of its connecting and sending: a
// daemon that stops reading costs the line that waited past it (its error),
// and the next line connects afresh, so a caller waiting for the queue is
// never held longer.
// Interrupt and Close are final: a dial or write in progress fails at once
// and every later line fails with a dial error.
class syslogWriter final : public EntryWriter, public Closer, public Interrupter {
 public:
  ~syslogWriter() override;
  syslogWriter(const syslogWriter&) = delete;
  syslogWriter& operator=(const syslogWriter&) = delete;

  utilz::Result<std::size_t> WriteEntry(const Entry& entry) override;
  void Interrupt() override;
  utilz::Error Close() override;

  // The message for one line at the moment t; host is used only for
  // network addresses (addresses not beginning with "/").
  std::string Message(const Entry& entry, std::chrono::system_clock::time_point t) const;
  // The host name taken from the first connection; empty before it.
  std::string Host() const;

 private:
  friend utilz::Result<std::shared_ptr<syslogWriter>> newSyslogWriter(std::string network, std::string address,
                                                                      std::string tag, std::string marker,
                                                                      std::chrono::nanoseconds deadline);
  syslogWriter(std::string network, std::string address, std::string tag, std::string marker, std::string dialHost,
               std::string dialPort, int family, int sockType, utilz::UniqueFd cancelFd,
               std::chrono::nanoseconds deadline);

  using Deadline = std::chrono::steady_clock::time_point;

  // A new connected socket, or the dial error; fails at once when cancelled.
  utilz::Result<utilz::UniqueFd> dial(Deadline deadline);
  // Replaces the current connection by a new one (writeMu_ held).
  utilz::Error reconnectLocked(Deadline deadline);
  // Sends the whole message, waiting for room until the deadline or a
  // cancellation (writeMu_ held).
  utilz::Error sendLocked(std::string_view msg, Deadline deadline);
  // True when the daemon has closed its end of the stream (writeMu_ held).
  bool peerGoneLocked();
  void dropConnLocked();

  const std::string network_, address_, tag_, marker_;
  const std::string dialHost_, dialPort_;  // IP networks only
  const int family_, sockType_;
  const bool local_;  // address begins with "/": classic timestamp, no host
  const pid_t pid_;
  const std::chrono::nanoseconds deadline_;
  const utilz::UniqueFd cancelFd_;  // readable once cancelled
  std::atomic<bool> cancelled_{false};

  std::mutex writeMu_;   // serialises connecting and writing
  bool closed_ = false;  // guarded by writeMu_

  mutable std::mutex mu_;  // guards conn_ and host_; held only for short steps
  utilz::UniqueFd conn_;
  bool haveHost_ = false;
  std::string hostName_;
};

// A writer for network "tcp", "tcp4", "tcp6", "udp", "udp4", "udp6" with
// a host:port address ("[v6]:port" for IPv6), or "unix" (stream) and
// "unixgram" (datagram) with a socket path. Nothing is connected yet; an
// unknown network or an address without a port is an error now rather than
// at every line. An empty tag stands for the program's name. deadline
// bounds all that one line waits for: its connecting, its send, and the
// reconnection and resend after a failed send.
constexpr std::chrono::nanoseconds kSyslogDeadline = std::chrono::seconds(6);
utilz::Result<std::shared_ptr<syslogWriter>> newSyslogWriter(std::string network, std::string address, std::string tag,
                                                             std::string marker,
                                                             std::chrono::nanoseconds deadline = kSyslogDeadline);

}  // namespace loglib::detail
