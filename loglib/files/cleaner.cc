/*
 * Reads the first line of each listed file, through a gzip decompressor when the name ends in .gz,
 * to learn whether it starts a signed segment, and records that in a RetentionEntry. The entries
 * are then ordered oldest first and deleted from the front while the file count, total size or age
 * is over its limit. Survivors that are neither kept nor already .gz are queued for compression.
 * One Keeper decides both passes, so deletion and compression spare the same files.
 */
#include "files/cleaner.h"

#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>

#include "core/line_stamp.h"
#include "files/file_name_stamp.h"
#include "files/gzip_file.h"
#include "utilz/posix.h"

namespace loglib::detail {

namespace {

// Caps the bytes read while looking for a first line, so a file with no newline costs at most this
// much reading.
constexpr std::size_t kMaxFirstLine = 65536;
constexpr std::size_t kReadChunk = 4096;

bool endsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Reads up to and including the first newline, at most kMaxFirstLine bytes.
// Returns false when nothing was read (end of file or an error).
bool firstLinePlain(int fd, std::string& line) {
  unsigned char buf[kReadChunk];
  while (line.size() < kMaxFirstLine) {
    // Each read asks for no more than is left under the cap. With 63000 bytes held, at most 2536
    // are requested, so the line never grows past kMaxFirstLine.
    const ssize_t n = utilz::ReadSome(fd, buf, std::min(kReadChunk, kMaxFirstLine - line.size()));
    if (n <= 0) break;
    const auto* nl = static_cast<const unsigned char*>(std::memchr(buf, '\n', static_cast<std::size_t>(n)));
    if (nl != nullptr) {
      line.append(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(nl - buf + 1));
      return true;
    }
    line.append(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(n));
  }
  // Reached on end of file, a read error or the cap; a partial line without a newline still counts
  // as read.
  return !line.empty();
}

enum class GzFirst { kNoHeader, kNothing, kLine };

// The same through a gzip decompressor; kNoHeader when no valid gzip header
// could be read.
GzFirst firstLineGzip(int fd, std::string& line) {
  z_stream zs{};
  // Adding 16 to the window bits makes zlib expect a gzip wrapper rather than a zlib one.
  if (inflateInit2(&zs, 15 + 16) != Z_OK) return GzFirst::kNoHeader;
  gz_header head{};
  // zlib fills head while inflating and sets head.done to 1 once the whole header is parsed; that
  // alone decides kNoHeader below.
  inflateGetHeader(&zs, &head);
  unsigned char in[kReadChunk];
  unsigned char out[kReadChunk];
  bool eof = false;
  bool failed = false;
  while (line.size() < kMaxFirstLine && !failed) {
    if (zs.avail_in == 0 && !eof) {
      const ssize_t n = utilz::ReadSome(fd, in, sizeof in);
      if (n < 0) {
        failed = true;
        break;
      }
      // End of file still goes through inflate with no input, so that the stream can report
      // Z_BUF_ERROR and the loop can stop.
      if (n == 0) eof = true;
      zs.next_in = in;
      zs.avail_in = static_cast<uInt>(n);
    }
    zs.next_out = out;
    zs.avail_out = static_cast<uInt>(std::min(sizeof out, kMaxFirstLine - line.size()));
    const int rc = inflate(&zs, Z_NO_FLUSH);
    const std::size_t got = static_cast<std::size_t>(zs.next_out - out);
    if (got > 0) {
      const auto* nl = static_cast<const unsigned char*>(std::memchr(out, '\n', got));
      if (nl != nullptr) {
        line.append(reinterpret_cast<const char*>(out), static_cast<std::size_t>(nl - out + 1));
        break;
      }
      line.append(reinterpret_cast<const char*>(out), got);
    }
    if (rc == Z_STREAM_END) break;
    if (rc != Z_OK && rc != Z_BUF_ERROR) failed = true;
    // Z_BUF_ERROR means no progress could be made; with the input spent at end of file none will
    // come, and continuing would loop for ever.
    if (rc == Z_BUF_ERROR && eof && zs.avail_in == 0) break;
  }
  // A stream that fails after a complete header still returns kNothing or kLine with whatever was
  // decoded.
  const bool headerRead = head.done == 1;
  inflateEnd(&zs);
  if (!headerRead) return GzFirst::kNoHeader;
  return line.empty() ? GzFirst::kNothing : GzFirst::kLine;
}

}  // namespace

std::optional<std::chrono::system_clock::time_point> RetentionEntry::began(bool local) const {
  // A signed entry's own first-line time is tried first; when it is missing or does not parse, the
  // time in the name is used.
  if (signed_ && !start.empty()) {
    if (auto t = parseStamp(start, true, local)) return t;
  }
  const std::string fromName = nameTime(name);
  if (!fromName.empty()) return parseStamp(fromName, false, local);
  return std::nullopt;
}

// Exact text: stored logs (the start line's fields).
RetentionEntry readRetentionEntry(const std::string& dir, const std::string& name, std::int64_t size) {
  RetentionEntry e;
  e.name = name;
  e.size = size;
  utilz::UniqueFd fd = openSetFile(dir + "/" + name);
  // A file that cannot be opened as a regular file stays unsigned and not empty, so it is dated by
  // its name and can be deleted.
  if (!fd.valid()) return e;
  std::string line;
  bool got = false;
  // Whether to decompress is decided by the name alone, ignoring letter case.
  if (endsWith(lower(name), ".gz")) {
    const GzFirst r = firstLineGzip(fd.get(), line);
    // Both kNoHeader and kNothing leave got false, so the entry is marked empty.
    got = r == GzFirst::kLine;
  } else {
    got = firstLinePlain(fd.get(), line);
  }
  fd.reset();
  if (!got) {
    // Empty entries are never deleted or compressed, because Keeper spares them.
    e.empty = true;
    return e;
  }
  if (line.find("\"chain_init\":\"1\"") == std::string::npos || rawField(line, "chain_v").empty()) return e;
  const std::string id = rawField(line, "chain_id");
  const std::string seqText = rawField(line, "chain_seq");
  // Twenty digits is the length of UINT64_MAX, so a longer text cannot fit.
  if (id.empty() || seqText.empty() || seqText.size() > 20) return e;
  std::uint64_t seq = 0;
  for (char c : seqText) {
    if (!isDigit(c)) return e;
    const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    // This guards against overflow. With seq 1844674407370955161, d = 6 gives a limit of
    // 1844674407370955160, so the text is rejected; d = 5 gives a limit of 1844674407370955161,
    // which passes and yields UINT64_MAX.
    if (seq > (UINT64_MAX - d) / 10) return e;
    seq = seq * 10 + d;
  }
  // Set only after every check has passed. Any failure returns an unsigned entry, which is ordered
  // and aged by its name.
  e.signed_ = true;
  e.chainID = id;
  e.seq = seq;
  e.start = rawField(line, "time");
  return e;
}

// Takes the first match anywhere in the line and does no unescaping: the value ends at the next
// double quote.
std::string rawField(std::string_view line, std::string_view key) {
  std::string pattern = "\"";
  pattern += key;
  pattern += "\":\"";
  const auto at = line.find(pattern);
  if (at == std::string_view::npos) return {};
  const auto from = at + pattern.size();
  const auto end = line.find('"', from);
  if (end == std::string_view::npos) return {};
  return std::string(line.substr(from, end - from));
}

namespace {

// The name the base-path link points at: the file being written.
std::string linkedName(const std::string& basePath) {
  char buf[4096];
  // readlink does not append a NUL, so only the returned length is used. On failure the name is
  // empty, which matches no listed file.
  const ssize_t n = ::readlink(basePath.c_str(), buf, sizeof buf);
  if (n <= 0) return {};
  return utilz::BaseOf(std::string(buf, static_cast<std::size_t>(n)));
}

// The listed files as the cleaner sees them, with their total size and the
// newest name.
struct Survey {
  std::vector<RetentionEntry> entries;
  std::int64_t total = 0;
  std::string newest;
};

Survey surveyFiles(const std::vector<DirEntry>& files, const std::string& dir) {
  Survey sv;
  sv.entries.reserve(files.size());
  // The newest name is the greatest dated one: an undated name such as
  // <logName>.error<ext> sorts above every date but is no newer.
  std::string newestUndated;
  for (const DirEntry& f : files) {
    sv.entries.push_back(readRetentionEntry(dir, f.name, f.size));
    sv.total += f.size;
    std::string& slot = nameTime(f.name).empty() ? newestUndated : sv.newest;
    // Names are compared byte by byte. Dated and undated names are tracked apart, so an undated
    // name wins only when no dated one exists.
    if (f.name > slot) slot = f.name;
  }
  if (sv.newest.empty()) sv.newest = newestUndated;
  return sv;
}

using KeyedEntries = std::vector<std::pair<std::string, RetentionEntry>>;

// Oldest first: a signed file by its chain's first start and its segment
// number, so one chain's files stay together; any other by its name's time.
KeyedEntries oldestFirst(std::vector<RetentionEntry> entries) {
  std::map<std::string, std::string> chainStart;
  // Each chain gets the smallest start text among its files, so all of its segments share one sort
  // key.
  for (const RetentionEntry& e : entries) {
    if (!e.signed_) continue;
    auto [it, fresh] = chainStart.emplace(e.chainID, e.start);
    if (!fresh && e.start < it->second) it->second = e.start;
  }
  auto keyOf = [&](const RetentionEntry& e) {
    // An unsigned name with no stamp gets an empty time, so it sorts before every dated entry.
    std::string k = e.signed_ ? chainStart[e.chainID] : nameTime(e.name);
    // The NUL ends the time part, so the time decides before the ID or name is compared.
    k += '\0';
    k += e.signed_ ? e.chainID : e.name;
    return k;
  };
  KeyedEntries keyed;
  keyed.reserve(entries.size());
  for (RetentionEntry& e : entries) keyed.emplace_back(keyOf(e), std::move(e));
  // Within one chain the keys are equal, and segments follow by seq, then by name.
  std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) {
    if (a.first != b.first) return a.first < b.first;
    if (a.second.seq != b.second.seq) return a.second.seq < b.second.seq;
    return a.second.name < b.second.name;
  });
  return keyed;
}

// What one cleaning never touches: the file being written, the newest, an
// unreadable one and the signer's current segment.
struct Keeper {
  const CleanerSettings& s;
  std::string current, newest;
  bool operator()(const RetentionEntry& e) const {
    return e.name == current || e.name == newest || e.empty ||
           (s.position && e.signed_ && e.chainID == s.position->chainID && e.seq == s.position->seq);
  }
};

// Deletes from the oldest while the count, the total size or the age is
// over its limit; deleted[i] tells which went.
std::vector<std::string> deleteOverLimits(const KeyedEntries& keyed, std::int64_t total, const CleanerSettings& s,
                                          const Keeper& keep, std::vector<bool>& deleted) {
  // Kept files count toward the excess but are never deleted. For example, 10 files with
  // maxFilesToKeep 7 give an excess of 2.
  std::int64_t excess = static_cast<std::int64_t>(keyed.size()) - s.maxFilesToKeep - 1;
  deleted.assign(keyed.size(), false);
  std::vector<std::string> gone;
  for (std::size_t i = 0; i < keyed.size(); ++i) {
    const RetentionEntry& e = keyed[i].second;
    if (keep(e)) continue;
    bool remove = excess > 0 || (s.maxTotalBytes > 0 && total > s.maxTotalBytes);
    // A file's age is measured by the next file's start, when its own lines ended. The last file
    // in the order is never aged out.
    if (!remove && s.maxAge.count() > 0 && i + 1 < keyed.size()) {
      const auto next = keyed[i + 1].second.began(s.local);
      remove = next.has_value() && s.now - *next > s.maxAge;
    }
    if (!remove) continue;
    // A file that is already gone counts as deleted. Any other unlink failure leaves it in the
    // excess and the total, so later files may be deleted in its place.
    if (::unlink((s.dir + "/" + e.name).c_str()) == 0 || errno == ENOENT) {
      deleted[i] = true;
      --excess;
      total -= e.size;
      gone.push_back(e.name);
    }
  }
  return gone;
}

}  // namespace

std::vector<std::string> cleanFiles(const std::string& basePath, const std::vector<DirEntry>& files,
                                    const CleanerSettings& s, TaskGroup& tasks) {
  std::string current = linkedName(basePath);
  Survey sv = surveyFiles(files, s.dir);
  const KeyedEntries keyed = oldestFirst(std::move(sv.entries));
  const Keeper keep{s, std::move(current), sv.newest};
  std::vector<bool> deleted;
  std::vector<std::string> gone = deleteOverLimits(keyed, sv.total, s, keep, deleted);
  // Compression runs only after deletion, so it never queues a file that was just removed.
  if (s.gzipOnRotation) {
    for (std::size_t i = 0; i < keyed.size(); ++i) {
      const RetentionEntry& e = keyed[i].second;
      if (deleted[i] || keep(e) || endsWith(lower(e.name), ".gz")) continue;
      const std::string path = s.dir + "/" + e.name;
      tasks.Post(
          TaskGroup::kCompression, [path] { tryGzipFile(path); }, path);
    }
  }
  return gone;
}

}  // namespace loglib::detail
