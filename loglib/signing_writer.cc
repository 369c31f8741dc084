/*
 * Signs each line with an HMAC chained over the previous MAC and writes the line, with the MAC
 * appended, to an inner writer. A chain has a random id and a segment number. Each segment opens
 * with a start line that carries the previous segment's last MAC and is chained itself. When the
 * rotated_ flag is found set, the next write closes the segment with a final anchor, advances the
 * segment, rekeys and writes a new start line. Anchors are built under mu_ but handed to the sink
 * after it is released.
 */
#include "signing_writer.h"

#include <openssl/evp.h>
#include <sys/random.h>

#include <cerrno>

#include "logger.h"
#include "rotating_file.h"
#include "writers.h"

namespace loglib::detail {

namespace {

bool systemRandom(unsigned char* out, std::size_t n) {
  std::size_t got = 0;
  while (got < n) {
    const ssize_t r = ::getrandom(out + got, n - got, 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    got += static_cast<std::size_t>(r);
  }
  return true;
}

std::string macHex(const Mac& m) {
  std::string s;
  appendHexBytes(s, m.data(), m.size());
  return s;
}

}  // namespace

std::string newChainID(std::string_view serviceName, const std::function<bool(unsigned char*, std::size_t)>& random) {
  unsigned char id[32] = {};
  // The id is 16 random bytes, shown as 32 hex characters. Without randomness, the first 16 bytes
  // of SHA-256 over the service name and the current nanoseconds are used instead.
  if (!(random ? random(id, 16) : systemRandom(id, 16))) {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
    std::string data(serviceName);
    data += std::to_string(ns);
    unsigned int n = 0;
    if (EVP_Digest(data.data(), data.size(), id, &n, EVP_sha256(), nullptr) != 1) {
      // Nothing better is left; the time alone still tells chains apart.
      for (int i = 0; i < 8; ++i) id[i] = static_cast<unsigned char>(ns >> (8 * i));
    }
  }
  std::string out;
  appendHexBytes(out, id, 16);
  return out;
}

signingWriter::signingWriter(std::shared_ptr<Writer> inner, SignerConfig c)
    : inner_(std::move(inner)),
      secret_(std::move(c.secret)),
      serviceName_(std::move(c.serviceName)),
      useLocalTime_(c.useLocalTime),
      chainID_(newChainID(serviceName_, c.random)),
      keyForFile_(std::move(c.keyForFile)),
      anchorSink_(std::move(c.anchorSink)),
      clock_(std::move(c.now)) {
  std::lock_guard lk(mu_);
  // Only keys the chain; the first start line is written by writeSOAToInner.
  keyFor(0);
  resetChain();
}

signingWriter::~signingWriter() {
  std::lock_guard lk(mu_);
  // The secret is wiped under mu_ before the members are destroyed.
  wipe(secret_);
}

bool signingWriter::keyed() const {
  std::lock_guard lk(mu_);
  return keyed_;
}

std::chrono::system_clock::time_point signingWriter::now() const {
  return clock_ ? clock_() : std::chrono::system_clock::now();
}

void signingWriter::keyFor(std::uint64_t seq) {
  if (keyForFile_) {
    // A non-empty key from the callback replaces the secret for this segment. An empty one keeps
    // the current key, and segment 0 then keys from the configured secret.
    std::string k = keyForFile_(chainID_, seq);
    if (!k.empty()) {
      wipe(secret_);
      secret_ = std::move(k);
      keyed_ = hmac_.SetKey(secret_);
      return;
    }
  }
  // The chain secret (segment 0) or the previous segment's key stays.
  if (seq == 0) keyed_ = hmac_.SetKey(secret_);
}

void signingWriter::resetChain() {
  prevSig_.fill(0);
  anchoredThrough_ = 0;
}

std::string signingWriter::buildSOALine() {
  const auto t = now();
  StartLine s;
  appendStamp(s.time, t, useLocalTime_);
  s.service = serviceName_;
  s.chainID = chainID_;
  s.seq = chainSeq_;
  s.prevMac = prevFileSig_;
  std::string line;
  line.reserve(300);
  appendStartLineBody(line, s);
  Mac value{};
  (void)hmac_.Sum(line, prevSig_, value);
  prevSig_ = value;
  lineCount_ = 1;
  if (anchorSink_) first_ = last_ = t;
  appendMacSuffix(line, value);
  return line;
}

void signingWriter::writeSOAToInner() {
  std::lock_guard lk(mu_);
  resetChain();
  (void)inner_->Write(buildSOALine());
}

std::optional<ChainAnchor> signingWriter::anchorLocked(bool final) {
  // Nothing is anchored without a sink or when no line has been signed.
  if (!anchorSink_ || lineCount_ == 0) return std::nullopt;
  // A non-final request with no new lines since the last anchor is skipped. A final anchor is
  // always sent.
  if (!final && lineCount_ == anchoredThrough_) return std::nullopt;
  anchoredThrough_ = lineCount_;
  return ChainAnchor{chainID_, chainSeq_, lineCount_, macHex(prevSig_), first_, last_, final};
}

utilz::Result<std::size_t> signingWriter::writeLocked(std::string_view line, std::optional<ChainAnchor>& anchor) {
  bool expected = true;
  // The relaxed load skips the atomic exchange in the common case. The compare-exchange clears the
  // flag, so each notice starts exactly one new segment.
  if (rotated_.load(std::memory_order_relaxed) && rotated_.compare_exchange_strong(expected, false)) {
    anchor = anchorLocked(true);
    prevFileSig_ = prevSig_;
    ++chainSeq_;
    keyFor(chainSeq_);
    resetChain();
    // If this start line fails, the segment has already advanced and the caller's line is not
    // written.
    if (utilz::Error e = inner_->Write(buildSOALine()); !e.ok()) return e;
  }
  // Lines shorter than two bytes pass through unsigned and do not count in lineCount_.
  if (line.size() < 2) {
    if (utilz::Error e = inner_->Write(line); !e.ok()) return e;
    return line.size();
  }
  // The last two bytes are left out of the MAC and replaced by the suffix appendMacSuffix writes.
  const std::string_view body = line.substr(0, line.size() - 2);
  Mac value{};
  (void)hmac_.Sum(body, prevSig_, value);
  prevSig_ = value;  // the chain advances even when the write fails
  buf_.clear();
  buf_.reserve(line.size() + kMacSuffixLen);
  buf_.append(body);
  appendMacSuffix(buf_, value);
  if (utilz::Error e = inner_->Write(buf_); !e.ok()) return e;
  ++lineCount_;
  if (anchorSink_) last_ = now();
  // Reports the caller's length, not the length with the MAC suffix.
  return line.size();
}

void signingWriter::deliver(std::optional<ChainAnchor>& anchor) {
  if (anchor && anchorSink_) anchorSink_(*anchor);
}

utilz::Result<std::size_t> signingWriter::writeLine(std::string_view line) {
  std::optional<ChainAnchor> anchor;
  utilz::Result<std::size_t> r = std::size_t{0};
  {
    std::lock_guard lk(mu_);
    r = writeLocked(line, anchor);
  }
  // The sink runs without mu_ held, so it can call back into this writer.
  deliver(anchor);
  return r;
}

utilz::Result<std::size_t> signingWriter::WriteEntry(const Entry& entry) { return writeLine(entry.line); }

utilz::Error signingWriter::Write(std::string_view line) { return writeLine(line).error(); }

void signingWriter::RequestAnchor() {
  std::optional<ChainAnchor> anchor;
  {
    std::lock_guard lk(mu_);
    anchor = anchorLocked(false);
  }
  deliver(anchor);
}

utilz::Error signingWriter::Close() {
  std::optional<ChainAnchor> anchor;
  {
    std::lock_guard lk(mu_);
    if (closed_) return {};
    closed_ = true;
    anchor = anchorLocked(true);
  }
  deliver(anchor);
  // The inner writer is closed only on the first Close, after the final anchor has been delivered.
  if (auto* c = dynamic_cast<Closer*>(inner_.get()); c != nullptr) return c->Close();
  return {};
}

void signingWriter::Interrupt() { interrupt(inner_.get()); }

std::pair<std::string, std::uint64_t> signingWriter::position() const {
  std::lock_guard lk(mu_);
  return {chainID_, chainSeq_};
}

void attachToFile(const std::shared_ptr<signingWriter>& signer, RotatingFileWriter& file) {
  // Weak: the signer owns the file, not the other way round.
  std::weak_ptr<signingWriter> notice = signer;
  // Returns no header bytes; it only makes the next write start a new segment.
  file.SetOnNewFile([notice] {
    if (auto w = notice.lock()) w->noteNewFile();
    return std::string();
  });
  file.SetRotateGate([notice](const std::function<utilz::Error()>& rotate) {
    if (auto w = notice.lock()) return w->whileIdle(rotate);
    // Once the signer is gone, rotation runs directly.
    return rotate();
  });
}

}  // namespace loglib::detail
