// signingWriter: HMAC-chains every JSON line on its way to the final stream.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "chain/chain_format.h"
#include "core/entry_writer.h"
#include "loglib/chain.h"

namespace loglib::detail {

struct SignerConfig {
  std::string secret;  // the chain secret; a key source may override it per segment
  std::string serviceName;
  bool useLocalTime = false;
  ChainKeyFunc keyForFile;
  ChainAnchorSink anchorSink;
  // Test seams: the clock, the random source (false when it fails) and the
  // mac of a line body on the chain value (false when it fails).
  std::function<std::chrono::system_clock::time_point()> now;
  std::function<bool(unsigned char* out, std::size_t n)> random;
  std::function<bool(std::string_view data, const Mac& chain, Mac& out)> mac;
};

// Signs each line with the chain value: line n's mac is HMAC(key, line n
// without "}\n" ‖ mac n-1), "mac" appended as its last member. A segment
// begins with a start line; noteNewFile makes the next write begin the next
// segment, whose start line carries the last value of the one before.
// Anchors go to the sink outside the lock. The key bytes are wiped on
// destruction. A line whose mac cannot be computed is never written: it is
// the write's error, and the chain goes on from the line before it.
class RotatingFileWriter;
class signingWriter final : public EntryWriter,
                            public BatchEntryWriter,
                            public Writer,
                            public Closer,
                            public Interrupter {
 public:
  signingWriter(std::shared_ptr<Writer> inner, SignerConfig config);
  ~signingWriter() override;
  signingWriter(const signingWriter&) = delete;
  // Whether segment 0 has a key: from the key source, else the chain secret.
  bool keyed() const;
  signingWriter& operator=(const signingWriter&) = delete;

  // Starts segment 0 with its start line; a write error is ignored, a start
  // line that cannot be signed is the error (nothing is written).
  utilz::Error writeSOAToInner();
  // Signs and writes one line; on success the count is the length of the
  // line received. Lines shorter than 2 bytes pass unsigned.
  utilz::Result<std::size_t> WriteEntry(const Entry& entry) override;
  utilz::Error Write(std::string_view line) override;
  // Signs the lines in order and writes them in runs, one write per run that
  // the current file takes whole; a line and its mac are never split.
  utilz::Result<std::size_t> WriteEntries(const Entry* entries, std::size_t n) override;
  // An anchor of the current position when lines were added since the last.
  void RequestAnchor();
  // Ends the chain with a final anchor; closes the inner stream when it can
  // be closed (borrowed streams cannot).
  utilz::Error Close() override;
  void Interrupt() override;

  // The new-file notice: the next write begins a new segment. Any thread.
  void noteNewFile() { rotated_.store(true); }
  // Runs fn while no line is being written, so a file opened by fn gets its
  // start line before any other line.
  template <typename F>
  auto whileIdle(F&& fn) {
    std::lock_guard lk(mu_);
    return fn();
  }
  // (chain id, segment number), for the cleaner.
  std::pair<std::string, std::uint64_t> position() const;
  const std::string& chainID() const { return chainID_; }

 private:
  utilz::Result<std::size_t> write(const Entry* entries, std::size_t n);
  utilz::Error writeInner(std::string_view data);
  void resetChain();
  // Sets the key for the segment; false when no usable key is in place.
  void keyFor(std::uint64_t seq);
  // HMAC(key, data ‖ chain); false when it cannot be computed.
  bool sum(std::string_view data, const Mac& chain, Mac& out);
  // The signed start line, or nothing when it cannot be signed.
  std::optional<std::string> buildSOALine();
  std::optional<ChainAnchor> anchorLocked(bool final);
  // Final anchors of the segments that ended go to anchors.
  utilz::Result<std::size_t> writeLocked(const Entry* entries, std::size_t n, std::vector<ChainAnchor>& anchors);
  void deliver(const std::optional<ChainAnchor>& anchor);
  std::chrono::system_clock::time_point now() const;

  const std::shared_ptr<Writer> inner_;
  RotatingFileWriter* const file_;  // inner_ when it is a log file
  std::string secret_;              // key of the current segment
  Mac prevSig_{};
  std::atomic<bool> rotated_{false};
  const std::string serviceName_;
  const bool useLocalTime_;
  const std::string chainID_;  // fixed at construction
  std::uint64_t chainSeq_ = 0;
  std::optional<Mac> prevFileSig_;
  const ChainKeyFunc keyForFile_;
  const ChainAnchorSink anchorSink_;
  const std::function<std::chrono::system_clock::time_point()> clock_;
  const std::function<bool(std::string_view, const Mac&, Mac&)> mac_;

  mutable std::mutex mu_;  // guards the chain state, counters, times, the HMAC and the buffer
  HmacSha256 hmac_;
  bool keyed_ = false;
  std::string buf_;  // the signed line being assembled
  std::uint64_t lineCount_ = 0;
  std::chrono::system_clock::time_point first_, last_;
  std::uint64_t anchoredThrough_ = 0;
  bool closed_ = false;
};

// Makes the signer the file's partner: every new file starts a new segment,
// and a rotation asked from another thread waits for the line in progress.
// Call after segment 0's start line is written.
void attachToFile(const std::shared_ptr<signingWriter>& signer, RotatingFileWriter& file);

// 32 lowercase hex digits from 16 random bytes; when the source fails, from
// SHA-256 of the service name and the time in nanoseconds.
std::string newChainID(std::string_view serviceName, const std::function<bool(unsigned char*, std::size_t)>& random);

}  // namespace loglib::detail
