/*
 * Checks signed log files against their HMAC chains and reports where the chains break.
 * VerifyChainLogs expands the given paths into log files, and Verifier::File reads each one line
 * by line through LineReader. Each start line opens a Segment, and each later line must carry
 * HMAC(key, body ‖ previous chain value), which advances the segment's chain value. Finish then
 * groups segments by chain ID, orders them by sequence number, checks gaps, duplicates and
 * prev_mac links, and finally compares the anchors against the values recorded while reading.
 * Faults are kept per file, per segment (the first only) and per chain (the first only).
 */
#include "loglib/chain_verify.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <set>

#include "chain/chain_format.h"
#include "utilz/format.h"
#include "utilz/hex.h"
#include "utilz/posix.h"

namespace loglib {

// Exact text: the verifier's users and tests.
std::string VerifyFault::Text() const {
  // A line of 0 marks a fault about the whole file, such as not being a regular file or unpacking
  // too far, so no position is printed.
  if (line == 0) return utilz::Sprintf("refusing %s: %s", file, reason);
  return utilz::Sprintf("%s:%d: %s", file, line, reason);
}

namespace {

using detail::Mac;

// A line longer than this cannot come from the writer; reading stops there.
constexpr std::size_t kMaxLine = 64u << 20;

// Reads lines from a plain or gzip file.
class LineReader {
 public:
  // The reader owns the gz handle and closes it, which also closes the descriptor that gzdopen
  // adopted.
  LineReader(gzFile f, std::uint64_t maxUnpacked) : f_(f), maxUnpacked_(maxUnpacked) {}
  ~LineReader() { gzclose(f_); }
  LineReader(const LineReader&) = delete;
  LineReader& operator=(const LineReader&) = delete;

  enum class Status { kLine, kCut, kEnd, kError, kTooLong, kUnpacksTooFar };
  // The next line without its line feed; kCut for a last line without one.
  Status Next(std::string& line) {
    line.clear();
    for (;;) {
      // Bytes from pos_ to len_ in buf_ are read but not yet returned. A line feed among them ends
      // the line without another read.
      const auto nl = std::memchr(buf_.data() + pos_, '\n', len_ - pos_);
      if (nl != nullptr) {
        const std::size_t end = static_cast<std::size_t>(static_cast<const char*>(nl) - buf_.data());
        line.append(buf_.data() + pos_, end - pos_);
        pos_ = end + 1;
        return line.size() > kMaxLine ? Status::kTooLong : Status::kLine;
      }
      line.append(buf_.data() + pos_, len_ - pos_);
      // The buffer is spent, so the partial line stays in `line` and the next gzread refills buf_
      // from its start.
      pos_ = len_ = 0;
      if (line.size() > kMaxLine) return Status::kTooLong;
      const int n = gzread(f_, buf_.data(), static_cast<unsigned>(buf_.size()));
      if (n < 0) return Status::kError;
      // gzdirect is nonzero when the file is not gzip and bytes pass through unchanged. Only
      // unpacked gzip output counts toward maxUnpacked_, which bounds how far a small compressed
      // file can expand.
      if (gzdirect(f_) == 0) {
        unpacked_ += static_cast<std::uint64_t>(n);
        if (unpacked_ > maxUnpacked_) return Status::kUnpacksTooFar;
      }
      // A read of zero bytes is the end of input, and gzerror tells a clean end from a damaged
      // stream. Text still pending at that point is a final line without a line feed.
      if (n == 0) {
        int err = Z_OK;
        (void)gzerror(f_, &err);  // code-only
        if (err != Z_OK && err != Z_STREAM_END) return Status::kError;
        return line.empty() ? Status::kEnd : Status::kCut;
      }
      len_ = static_cast<std::size_t>(n);
    }
  }
  std::string ErrorText() {
    int err = Z_OK;
    const char* t = gzerror(f_, &err);
    // Z_ERRNO means the underlying system read failed, so errno carries the cause.
    if (err == Z_ERRNO) return std::strerror(errno);
    return t != nullptr && *t != '\0' ? t : "read error";
  }

 private:
  gzFile f_;
  const std::uint64_t maxUnpacked_;
  std::uint64_t unpacked_ = 0;
  std::vector<char> buf_ = std::vector<char>(64 * 1024);
  std::size_t pos_ = 0, len_ = 0;
};

struct Mark {
  Mac mac{};
  std::uint64_t line = 0;
};

// One segment as found: a start line and the lines after it in its file.
struct Segment {
  std::string chainID, service;
  std::uint64_t seq = 0;
  std::optional<Mac> prevMac;
  std::size_t file = 0;
  std::uint64_t startLine = 0, lastLine = 0;
  std::uint64_t lineCount = 0;  // verified lines, start line included
  Mac value{};                  // chain value after the last verified line
  std::optional<VerifyFault> fault;
  std::map<std::uint64_t, Mark> marks;  // chain value at the line counts anchors name
};

std::string hex(const Mac& m) {
  std::string s;
  utilz::AppendHex(s, m.data(), m.size());
  return s;
}

class Verifier {
 public:
  explicit Verifier(const VerifyOptions& o) : opt_(o) {
    // Builds chain ID → segment number → set of line counts named by anchors, so mark stores chain
    // values only at those counts. For example, an anchor with ChainID "x", Seq 2 and LineCount
    // 100 adds 100 to wanted_["x"][2].
    for (const ChainAnchor& a : o.anchors) wanted_[a.ChainID][a.Seq].insert(a.LineCount);
  }

  void File(const std::string& path) {
    // idx is taken before the push_back, so it is this file's index in files_, which Segment::file
    // and at() use later.
    FileWalk w{path, files_.size()};
    files_.push_back(path);
    gzFile gz = openLog(path);
    if (gz == nullptr) return;
    LineReader in(gz, opt_.maxUnpacked);
    std::string line;
    // Line numbers are 1-based, and any status other than kLine ends the file, through endLines.
    for (std::uint64_t no = 1;; ++no) {
      const auto st = in.Next(line);
      if (st != LineReader::Status::kLine) return endLines(w, in, st, no);
      if (!takeLine(w, line, no)) return;
      // The swap keeps the previous line for the repeat message without a copy, and Next clears
      // the buffer that now holds the older line.
      w.prevLine.swap(line);
    }
  }

  VerifyReport Finish() {
    VerifyReport r;
    r.files = files_.size();
    r.faults = fileFaults_;
    // Chains in order of first appearance, segments by number.
    std::vector<std::string> order;
    std::map<std::string, std::vector<Segment*>> chains;
    for (const auto& s : segs_) {
      auto& list = chains[s->chainID];
      if (list.empty()) order.push_back(s->chainID);
      list.push_back(s.get());
    }
    for (const std::string& id : order) {
      auto& list = chains[id];
      // A stable sort keeps two segments with the same number in reading order, so checkChain
      // blames the one read second.
      std::stable_sort(list.begin(), list.end(), [](const Segment* a, const Segment* b) { return a->seq < b->seq; });
      ChainReport c = checkChain(id, list);
      if (c.fault) r.faults.push_back(*c.fault);
      r.chains.push_back(std::move(c));
    }
    return r;
  }

 private:
  // One file being read: its segment so far and the line before.
  struct FileWalk {
    const std::string& path;
    std::size_t idx = 0;
    Segment* seg = nullptr;
    std::string prevLine;
  };

  // The file as a stream of lines, or nullptr with its fault noted.
  gzFile openLog(const std::string& path) {
    // O_NONBLOCK keeps the open from waiting on a fifo before fstat rejects it.
    utilz::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (!fd.valid()) {
      fileFault(path, 1, utilz::Sprintf("cannot open: %s", std::strerror(errno)));
      return nullptr;
    }
    // A device or a fifo never ends; only the file itself is a log file.
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
      fileFault(path, 0, "not a regular file");
      return nullptr;
    }
    gzFile gz = gzdopen(fd.get(), "rb");
    if (gz == nullptr) {
      fileFault(path, 1, "cannot open");
      return nullptr;
    }
    // gz closes the descriptor from now on.
    (void)fd.release();  // adopted
    return gz;
  }

  // Every fault ends the file: nothing after it can be proved, and a
  // hostile file must not be read to its end.
  void fault(FileWalk& w, std::uint64_t no, std::string why) {
    // Inside a segment, the fault becomes that segment's fault and reaches the report through
    // checkChain. Before any start line, it is recorded against the file.
    if (w.seg != nullptr) {
      segFault(*w.seg, w.path, no, std::move(why));
    } else {
      fileFault(w.path, no, std::move(why));
    }
  }

  // Exact text: the verifier's users and tests.
  void endLines(FileWalk& w, LineReader& in, LineReader::Status st, std::uint64_t no) {
    switch (st) {
      case LineReader::Status::kEnd:
      case LineReader::Status::kLine: return;
      case LineReader::Status::kError: return fault(w, no, "cannot read: " + in.ErrorText());
      case LineReader::Status::kTooLong: return fault(w, no, "line is too long to be a log line");
      case LineReader::Status::kUnpacksTooFar:
        return fault(w, 0, utilz::Sprintf("unpacks beyond %d bytes", opt_.maxUnpacked));
      case LineReader::Status::kCut: return fault(w, no, "last line is cut short: it has no line end");
    }
  }

  // Takes one line into the file's segment or starts a new one; false when
  // the line ends the file with a fault.
  bool takeLine(FileWalk& w, const std::string& line, std::uint64_t no) {
    const auto parsed = split(line);
    std::optional<detail::StartLine> start;
    if (parsed) start = detail::parseStartLineBody(parsed->first);
    // A line that merely looks like a start line but chains on is ordinary.
    if (start && w.seg != nullptr && chainsOn(*w.seg, parsed->first, parsed->second)) start.reset();
    if (start) {
      segs_.push_back(std::make_unique<Segment>());
      w.seg = segs_.back().get();
      beginSegment(*w.seg, *start, w.idx, no, parsed->first, parsed->second, w.path);
      // A start line whose mac fails has already recorded a segment fault, so false stops reading
      // this file.
      return !w.seg->fault;
    }
    // Exact text: the verifier's users and tests.
    if (w.seg == nullptr) {
      fault(w, no, "file does not begin with a chain start line");
    } else if (!parsed) {
      fault(w, no, "line is not signed: it does not end with a mac");
    } else if (!chainsOn(*w.seg, parsed->first, parsed->second)) {
      fault(w, no,
            line == w.prevLine ? "line repeats the line before it"
                               : "mac does not match: the line was altered, or lines before it were "
                                 "removed, inserted or reordered");
    } else {
      advance(*w.seg, parsed->second, no);
      return true;
    }
    return false;
  }

  // Body and mac of a signed line.
  static std::optional<std::pair<std::string_view, Mac>> split(std::string_view line) {
    // The line needs at least one body byte in front of the 74-byte suffix.
    if (line.size() < detail::kMacSuffixLen + 1) return std::nullopt;
    const std::size_t at = line.size() - detail::kMacSuffixLen;
    const std::string_view suffix = line.substr(at);
    if (!suffix.starts_with(",\"mac\":\"") || !suffix.ends_with("\"}")) return std::nullopt;
    // The mac's hex digits start 8 bytes into the suffix, after the mac key and its opening quote.
    const auto mac = detail::parseMacHex(suffix.substr(8, 64));
    if (!mac) return std::nullopt;
    return std::make_pair(line.substr(0, at), *mac);
  }

  bool chainsOn(Segment& s, std::string_view body, const Mac& mac) {
    detail::HmacSha256& h = hmacFor(s.chainID, s.seq);
    Mac v{};
    return h.Sum(body, s.value, v) && v == mac;
  }

  void advance(Segment& s, const Mac& mac, std::uint64_t no) {
    s.value = mac;
    ++s.lineCount;
    s.lastLine = no;
    // mark runs after the count is raised, so counts include the start line: an anchor with
    // LineCount 1 names the value right after the start line.
    mark(s);
  }

  void mark(Segment& s) {
    const auto c = wanted_.find(s.chainID);
    if (c == wanted_.end()) return;
    const auto q = c->second.find(s.seq);
    if (q == c->second.end() || q->second.count(s.lineCount) == 0) return;
    // The file line number is stored with the value so anchor faults can point at the line where
    // the count was reached.
    s.marks[s.lineCount] = Mark{s.value, s.lastLine};
  }

  void beginSegment(Segment& s, const detail::StartLine& st, std::size_t file, std::uint64_t no, std::string_view body,
                    const Mac& mac, const std::string& path) {
    s.chainID = st.chainID;
    s.service = st.service;
    s.seq = st.seq;
    s.prevMac = st.prevMac;
    s.file = file;
    s.startLine = s.lastLine = no;
    detail::HmacSha256& h = hmacFor(s.chainID, s.seq);
    Mac v{};
    // A start line chains on a zeroed previous value, and its own mac becomes the segment's first
    // chain value.
    const Mac zero{};
    if (!h.Sum(body, zero, v)) {
      // Sum fails when SetKey failed, for example on an empty key, or when the hash library
      // reports an error.
      segFault(s, path, no, utilz::Sprintf("no key for segment %d", s.seq));
    } else if (v != mac) {
      segFault(s, path, no, "start line's mac does not match: wrong key, or the line was altered");
    } else {
      s.value = mac;
      s.lineCount = 1;
      mark(s);
    }
  }

  // The key of a segment by the writer's rule, keyed once per segment.
  detail::HmacSha256& hmacFor(const std::string& chainID, std::uint64_t seq) {
    // Keys are cached per chain and segment number, so each segment's key is derived and set only
    // once.
    auto& slot = hmacs_[{chainID, seq}];
    if (slot) return *slot;
    slot = std::make_unique<detail::HmacSha256>();
    std::string key;
    if (opt_.keyForSegment) {
      // Walks down from seq until keyForSegment returns a key; for example, seq 5 with a key only
      // at 3 tries 5, 4 and 3, then uses 3. The s == 0 test ends the walk before the unsigned
      // counter wraps.
      for (std::uint64_t s = seq;; --s) {
        key = opt_.keyForSegment(chainID, s);
        if (!key.empty() || s == 0) break;
      }
    }
    if (key.empty()) key = opt_.secret;
    // An unkeyed hmac fails every Sum, which reports the segment.
    (void)slot->SetKey(key);  // rechecked
    // Once SetKey has absorbed the key into the hash states, the key text is no longer needed and
    // is wiped.
    detail::wipe(key);
    return *slot;
  }

  void fileFault(const std::string& path, std::uint64_t no, std::string why) {
    fileFaults_.push_back(VerifyFault{path, no, std::move(why)});
  }
  static void segFault(Segment& s, const std::string& path, std::uint64_t no, std::string why) {
    // Only a segment's first fault is kept; later lines in that file are not read anyway.
    if (!s.fault) s.fault = VerifyFault{path, no, std::move(why)};
  }

  VerifyFault at(const Segment& s, std::uint64_t line, std::string why) const {
    return VerifyFault{files_[s.file], line, std::move(why)};
  }

  // Exact text: the verifier's users and tests (here and in checkAnchors).
  ChainReport checkChain(const std::string& id, const std::vector<Segment*>& list) {
    ChainReport c;
    c.chainID = id;
    // The list is sorted by seq, so front and back hold the lowest and highest segment numbers.
    c.service = list.front()->service;
    c.firstSeq = list.front()->seq;
    c.lastSeq = list.back()->seq;
    std::set<std::size_t> files;
    for (const Segment* s : list) {
      ++c.segments;
      c.lines += s->lineCount;
      files.insert(s->file);
    }
    c.files = files.size();
    // The loop stops at the first fault in segment order, so a chain reports one fault.
    for (std::size_t i = 0; i < list.size() && !c.fault; ++i) {
      const Segment& s = *list[i];
      if (s.seq == 0 && s.prevMac) {
        c.fault = at(s, s.startLine, "start line of segment 0 carries a prev_mac");
      } else if (s.seq > 0 && !s.prevMac) {
        c.fault = at(s, s.startLine, "start line of a later segment has no prev_mac");
      } else if (i == 0) {
        if (s.seq > 0 && !opt_.allowMissingHead) {
          c.fault = at(s, s.startLine,
                       s.seq == 1 ? std::string("chain begins at segment 1: segment 0 is missing")
                                  : utilz::Sprintf("chain begins at segment %d: segments 0 to %d are missing", s.seq,
                                                   s.seq - 1));
        }
      } else {
        const Segment& p = *list[i - 1];
        if (s.seq == p.seq) {
          c.fault = at(s, s.startLine,
                       utilz::Sprintf("segment %d appears twice (first at %s:%d)", s.seq, files_[p.file], p.startLine));
        } else if (s.seq == p.seq + 2) {
          c.fault = at(s, s.startLine, utilz::Sprintf("segment %d is missing", p.seq + 1));
        } else if (s.seq > p.seq + 2) {
          c.fault = at(s, s.startLine, utilz::Sprintf("segments %d to %d are missing", p.seq + 1, s.seq - 1));
        } else if (*s.prevMac != p.value) {
          c.fault = at(s, s.startLine,
                       utilz::Sprintf("prev_mac does not match the end of segment %d at %s:%d: lines were cut from its "
                                      "end or the segment was replaced",
                                      p.seq, files_[p.file], p.lastLine));
        }
      }
      // A segment's reading fault counts only after the structural checks on that segment pass.
      if (!c.fault && s.fault) c.fault = s.fault;
    }
    // Anchors are checked only for a chain with no structural fault.
    if (!c.fault) c.fault = checkAnchors(id, list, c.anchors);
    return c;
  }

  std::optional<VerifyFault> checkAnchors(const std::string& id, const std::vector<Segment*>& list,
                                          std::uint64_t& used) {
    // The earliest fault in chain order: by segment, then line.
    std::optional<std::pair<std::pair<std::uint64_t, std::uint64_t>, VerifyFault>> first;
    auto note = [&](std::uint64_t seq, std::uint64_t line, VerifyFault f) {
      const auto key = std::make_pair(seq, line);
      if (!first || key < first->first) first = std::make_pair(key, std::move(f));
    };
    const Segment& last = *list.back();
    for (const ChainAnchor& a : opt_.anchors) {
      if (a.ChainID != id) continue;
      const auto it = std::find_if(list.begin(), list.end(), [&](const Segment* s) { return s->seq == a.Seq; });
      if (it == list.end()) {
        // With a missing head allowed, anchors for segments before the first one found are skipped
        // and are not counted in used.
        if (a.Seq < list.front()->seq && opt_.allowMissingHead) continue;
        ++used;
        // A missing segment beyond the chain is reported at the last verified line; any other
        // missing segment is reported at the first start line.
        const bool after = a.Seq > last.seq;
        note(a.Seq, after ? last.lastLine : list.front()->startLine,
             at(after ? last : *list.front(), after ? last.lastLine : list.front()->startLine,
                utilz::Sprintf("segment %d, named by an anchor, is missing", a.Seq)));
        continue;
      }
      ++used;
      const Segment& s = **it;
      // An anchor counting more lines than were verified means lines were lost from the segment's
      // end.
      if (a.LineCount > s.lineCount) {
        note(s.seq, s.lastLine,
             at(s, s.lastLine,
                utilz::Sprintf("lines are missing from the end of segment %d after this line: an anchor counts %d, "
                               "the log has %d",
                               s.seq, a.LineCount, s.lineCount)));
        continue;
      }
      const auto m = s.marks.find(a.LineCount);
      // A mark exists only when verification reached exactly that count. Counts start at 1, so a
      // LineCount of 0 never matches, and the value is compared as hex text against ChainMAC.
      if (a.LineCount == 0 || m == s.marks.end() || hex(m->second.mac) != a.ChainMAC) {
        const std::uint64_t line = m == s.marks.end() ? s.startLine : m->second.line;
        note(s.seq, line,
             at(s, line,
                utilz::Sprintf("chain value after %d lines of segment %d does not match its anchor", a.LineCount,
                               s.seq)));
        continue;
      }
      // A final anchor fixes the segment's length, so any verified line beyond its count is
      // reported at the line after the mark.
      if (a.Final && a.LineCount < s.lineCount) {
        note(s.seq, m->second.line + 1,
             at(s, m->second.line + 1,
                utilz::Sprintf("line after the end of segment %d: its final anchor counts %d lines", s.seq,
                               a.LineCount)));
      }
    }
    if (!first) return std::nullopt;
    return first->second;
  }

  const VerifyOptions& opt_;
  std::map<std::string, std::map<std::uint64_t, std::set<std::uint64_t>>> wanted_;
  std::vector<std::string> files_;
  std::vector<std::unique_ptr<Segment>> segs_;
  std::vector<VerifyFault> fileFaults_;
  std::map<std::pair<std::string, std::uint64_t>, std::unique_ptr<detail::HmacSha256>> hmacs_;
};

bool isLogName(const std::string& name) { return name.ends_with(".jsonl") || name.ends_with(".jsonl.gz"); }

// The files named and the log files directly inside the folders named, each
// once, in the order given (a folder's by name).
utilz::Result<std::vector<std::string>> logFilesOf(const std::vector<std::string>& paths) {
  namespace fs = std::filesystem;
  std::vector<std::string> files;
  std::set<std::string> seen;
  auto add = [&](const std::string& p) {
    std::error_code ec;
    const fs::path canon = fs::canonical(p, ec);
    // Duplicates are found by canonical path, or by the given text when canonical fails, but the
    // list keeps the path as it was given.
    if (seen.insert(ec ? p : canon.string()).second) files.push_back(p);
  };
  for (const std::string& p : paths) {
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) return utilz::Errorf("%s: %w", p, utilz::ErrnoError("stat"));
    if (!S_ISDIR(st.st_mode)) {
      add(p);
      continue;
    }
    std::vector<std::string> names;
    std::error_code ec;
    for (fs::directory_iterator it(p, ec), end; !ec && it != end; it.increment(ec)) {
      const std::string name = it->path().filename().string();
      std::error_code sec;
      // symlink_status keeps symlinks in a folder out of the list, whereas a file named directly
      // is taken whatever its type.
      if (isLogName(name) && it->symlink_status(sec).type() == fs::file_type::regular) names.push_back(name);
    }
    if (ec) return utilz::Errorf("%s: %w", p, utilz::Error::FromErrno(ec.value(), "list folder"));
    // Names are sorted so a folder's files are read in the same order every run.
    std::sort(names.begin(), names.end());
    for (const std::string& n : names) add((fs::path(p) / n).string());
  }
  // Exact text: the verifier's users and tests.
  if (files.empty()) return utilz::Error::New("no log files (.jsonl or .jsonl.gz) to verify");
  return files;
}

}  // namespace

utilz::Result<VerifyReport> VerifyChainLogs(const std::vector<std::string>& paths, const VerifyOptions& options) {
  // A caller's key function or an allocation that fails must not unwind
  // through the library.
  try {
    auto files = logFilesOf(paths);
    if (!files.ok()) return files.error();
    Verifier v(options);
    for (const std::string& f : files.value()) v.File(f);
    return v.Finish();
  } catch (const std::exception& e) {
    return utilz::Errorf("loglib: verify: %s", e.what());
  }
}

}  // namespace loglib
