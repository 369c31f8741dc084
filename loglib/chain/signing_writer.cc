/*
 * Sits between the logger and its output stream and turns each JSON line into a link of an HMAC
 * chain before passing it on. Construction picks the chain id, keys segment 0 and zeroes the chain
 * value, and writeSOAToInner then writes the first start line. Every write runs under mu_ through
 * writeLocked. It takes the rotated_ flag raised by the file's new-file hook and uses it to open a
 * new segment, then signs lines into buf_ and writes them in runs. Anchors built under the lock
 * reach the sink through deliver.
 */
#include "chain/signing_writer.h"

#include <openssl/evp.h>

#include "core/line_stamp.h"
#include "core/writers.h"
#include "files/rotating_file.h"
#include "utilz/hex.h"
#include "utilz/posix.h"

namespace loglib::detail {

namespace {

bool systemRandom(unsigned char* out, std::size_t n) { return utilz::RandomBytes(out, n).ok(); }

// Exact text: the logger's callers and tests.
const char* kUnsignedText = "loglib: chain signature: the line's mac could not be computed; the line was not written";

// Signed lines are written in runs of at most this many bytes.
constexpr std::size_t kMaxRun = 256 * 1024;

std::string macHex(const Mac& m) {
  std::string s;
  utilz::AppendHex(s, m.data(), m.size());
  return s;
}

}  // namespace

std::string newChainID(std::string_view serviceName, const std::function<bool(unsigned char*, std::size_t)>& random) {
  unsigned char id[32] = {};
  // Only the first 16 bytes of id are ever encoded. The SHA-256 fallback fills all 32. The last
  // resort stores the nanosecond count's 8 low-order bytes, least significant first, and leaves
  // bytes 8 to 15 zero.
  if (!(random ? random(id, 16) : systemRandom(id, 16))) {
    const auto ns =
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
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
  utilz::AppendHex(out, id, 16);
  return out;
}

signingWriter::signingWriter(std::shared_ptr<Writer> inner, SignerConfig c)
    : inner_(std::move(inner)),
      file_(dynamic_cast<RotatingFileWriter*>(inner_.get())),
      secret_(std::move(c.secret)),
      serviceName_(std::move(c.serviceName)),
      useLocalTime_(c.useLocalTime),
      chainID_(newChainID(serviceName_, c.random)),
      keyForFile_(std::move(c.keyForFile)),
      anchorSink_(std::move(c.anchorSink)),
      clock_(std::move(c.now)),
      mac_(std::move(c.mac)) {
  std::lock_guard lk(mu_);
  // Keyed before any line, so segment 0's start line already uses the key source's key when it
  // gives one, else the chain secret.
  keyFor(0);
  resetChain();
}

signingWriter::~signingWriter() {
  std::lock_guard lk(mu_);
  wipe(secret_);
}

bool signingWriter::keyed() const {
  std::lock_guard lk(mu_);
  return keyed_;
}

std::chrono::system_clock::time_point signingWriter::now() const {
  return clock_ ? clock_() : std::chrono::system_clock::now();
}

// Example: a key source returning "" for segment 3 leaves segment 2's key in place, so both are
// signed alike. For segment 0 an empty chain secret leaves keyed_ false, and every sum then fails.
void signingWriter::keyFor(std::uint64_t seq) {
  if (keyForFile_) {
    std::string k = keyForFile_(chainID_, seq);
    if (!k.empty()) {
      wipe(secret_);
      secret_ = std::move(k);
      // A rejected key leaves hmac_ unkeyed rather than on the old key, which was already wiped.
      keyed_ = hmac_.SetKey(secret_);
      return;
    }
  }
  // The chain secret (segment 0) or the previous segment's key stays.
  if (seq == 0) keyed_ = hmac_.SetKey(secret_);
}

void signingWriter::resetChain() {
  // Each segment's chain starts from zeros. The link back to the previous segment is the start
  // line's prev_mac.
  prevSig_.fill(0);
  anchoredThrough_ = 0;
}

bool signingWriter::sum(std::string_view data, const Mac& chain, Mac& out) {
  // When the test seam is set it replaces hmac_ entirely, keyed or not.
  return mac_ ? mac_(data, chain, out) : hmac_.Sum(data, chain, out);
}

std::optional<std::string> signingWriter::buildSOALine() {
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
  if (!sum(line, prevSig_, value)) return std::nullopt;
  prevSig_ = value;
  // The start line counts as the segment's first line. Segment 0 has no prevFileSig_, so its start
  // line has no prev_mac.
  lineCount_ = 1;
  if (anchorSink_) first_ = last_ = t;
  appendMacSuffix(line, value);
  return line;
}

utilz::Error signingWriter::writeSOAToInner() {
  std::lock_guard lk(mu_);
  resetChain();
  const std::optional<std::string> line = buildSOALine();
  if (!line) return utilz::Error::New(kUnsignedText);
  (void)inner_->Write(*line);  // best-effort
  return {};
}

std::optional<ChainAnchor> signingWriter::anchorLocked(bool final) {
  if (!anchorSink_ || lineCount_ == 0) return std::nullopt;
  // Example: after an anchor at 5 lines, RequestAnchor with no new lines gives nothing, but a
  // final anchor is still made.
  if (!final && lineCount_ == anchoredThrough_) return std::nullopt;
  anchoredThrough_ = lineCount_;
  return ChainAnchor{chainID_, chainSeq_, lineCount_, macHex(prevSig_), first_, last_, final};
}

utilz::Error signingWriter::writeInner(std::string_view data) {
  return file_ != nullptr ? file_->WriteThenRotate(data) : inner_->Write(data);
}

utilz::Result<std::size_t> signingWriter::writeLocked(const Entry* entries, std::size_t n,
                                                      std::vector<ChainAnchor>& anchors) {
  utilz::Error first;
  std::size_t taken = 0;
  bool segmentFresh = false;  // a start line was just written and no line after it yet
  for (std::size_t i = 0; i < n;) {
    // A due file opens before the run is signed, so its notice is seen here.
    const std::int64_t room = file_ != nullptr ? file_->PrepareWrite() : INT64_MAX;
    bool expected = true;
    // One start line per line at most, even when a start line alone passes
    // the size limit.
    if (!segmentFresh && rotated_.load(std::memory_order_relaxed) &&
        rotated_.compare_exchange_strong(expected, false)) {
      if (auto a = anchorLocked(true)) anchors.push_back(std::move(*a));
      // The ending segment's last chain value becomes the new start line's prev_mac.
      prevFileSig_ = prevSig_;
      ++chainSeq_;
      keyFor(chainSeq_);
      resetChain();
      segmentFresh = true;
      const std::optional<std::string> start = buildSOALine();
      if (utilz::Error e = start ? writeInner(*start) : utilz::Error::New(kUnsignedText); !e.ok()) {
        // The segment has begun all the same; the line waiting for it is lost.
        if (first.ok()) first = e;
        ++i;
      }
      // Loops back so PrepareWrite measures the file again after the start line.
      continue;
    }
    segmentFresh = false;
    buf_.clear();
    std::size_t bytes = 0;
    std::uint64_t added = 0;
    while (i < n) {
      const std::string_view line = entries[i++].line;
      bytes += line.size();
      // Lines under 2 bytes have no "}\n" to cut. They pass unsigned and do not advance the chain
      // or lineCount_.
      if (line.size() < 2) {
        buf_.append(line);
      } else {
        // Example: `{"a":1}\n` gives the body `{"a":1`, which is rebuilt as
        // `{"a":1,"mac":"<hex>"}\n`.
        const std::string_view body = line.substr(0, line.size() - 2);
        Mac value{};
        if (!sum(body, prevSig_, value)) {
          // Never a line that looks signed without being so.
          if (first.ok()) first = utilz::Error::New(kUnsignedText);
          // A dropped line is left out of bytes, so taken counts only written lines.
          bytes -= line.size();
          continue;
        }
        prevSig_ = value;  // the chain advances even when the write fails
        buf_.append(body);
        appendMacSuffix(buf_, value);
        ++added;
      }
      // The line that passes the file's limit ends the run, as the file
      // itself would end it.
      if (static_cast<std::int64_t>(buf_.size()) > room || buf_.size() >= kMaxRun) break;
    }
    if (utilz::Error e = writeInner(buf_); !e.ok()) {
      if (first.ok()) first = e;
      // A failed run is not retried. Its bytes and lines stay out of taken and lineCount_.
      continue;
    }
    taken += bytes;
    lineCount_ += added;
    if (anchorSink_ && added > 0) last_ = now();
  }
  // Any failure makes the whole call an error, even when other runs were written.
  if (!first.ok()) return first;
  return taken;
}

void signingWriter::deliver(const std::optional<ChainAnchor>& anchor) {
  if (anchor && anchorSink_) anchorSink_(*anchor);
}

utilz::Result<std::size_t> signingWriter::write(const Entry* entries, std::size_t n) {
  std::vector<ChainAnchor> anchors;
  utilz::Result<std::size_t> r = std::size_t{0};
  {
    std::lock_guard lk(mu_);
    r = writeLocked(entries, n, anchors);
  }
  // Sent after mu_ is released, so a sink calling back into this signer cannot deadlock on the
  // non-recursive mutex.
  for (const ChainAnchor& a : anchors) deliver(a);
  return r;
}

utilz::Result<std::size_t> signingWriter::WriteEntry(const Entry& entry) { return write(&entry, 1); }

utilz::Result<std::size_t> signingWriter::WriteEntries(const Entry* entries, std::size_t n) {
  return write(entries, n);
}

utilz::Error signingWriter::Write(std::string_view line) {
  const Entry e{3, line};
  // Only the error is passed on; the byte count is dropped.
  return write(&e, 1).error();
}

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
    // A second Close gives no anchor and does not close the inner stream again.
    if (closed_) return {};
    closed_ = true;
    anchor = anchorLocked(true);
  }
  deliver(anchor);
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
  // The hook only raises rotated_, and it returns an empty string. The new segment begins on the
  // next write.
  file.SetOnNewFile([notice] {
    if (auto w = notice.lock()) w->noteNewFile();
    return std::string();
  });
  // Rotation runs under mu_, so it never falls between signing a run and writing it. Once the
  // signer is gone, it runs ungated.
  file.SetRotateGate([notice](const std::function<utilz::Error()>& rotate) {
    if (auto w = notice.lock()) return w->whileIdle(rotate);
    return rotate();
  });
}

}  // namespace loglib::detail
