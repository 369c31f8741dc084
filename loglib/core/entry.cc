/*
 * Builds one JSON log line per LogEntry in a reused EntryState. Each put method appends
 * ,"key":value through the shared encoders. finishAndRelease closes the line, runs the daily
 * rotation check, hands the line to the state's writer and returns the state to a thread_local
 * free list. That list holds at most 16 states, and its destructor deletes the ones left when the
 * thread ends. No put writes an opening brace, so the line's start must be in buf before the first
 * put.
 */
#include "loglib/entry.h"

#include <cxxabi.h>
#include <execinfo.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "core/encode_duration.h"
#include "core/encode_hex.h"
#include "core/encode_number.h"
#include "core/encode_text.h"
#include "core/encode_time.h"
#include "core/entry_state.h"
#include "core/func_name.h"
#include "files/daily_rotation.h"

namespace loglib {

namespace detail {

namespace {

// Lines longer than this do not keep their buffer in the cache.
constexpr std::size_t kMaxCachedBuffer = 64 * 1024;
// Released states beyond this count are deleted instead of cached.
constexpr std::size_t kMaxCachedStates = 16;

struct StateCache {
  std::vector<EntryState*> free;
  ~StateCache() {
    for (EntryState* st : free) delete st;
  }
};
// A state released on another thread joins that thread's list.
thread_local StateCache tlsStates;

}  // namespace

EntryState* acquireEntryState() {
  auto& free = tlsStates.free;
  if (free.empty()) return new EntryState();
  EntryState* st = free.back();
  free.pop_back();
  return st;
}

void releaseEntryState(EntryState* st) {
  // Dropping both shared pointers keeps a cached state from holding its writer or rotation alive.
  st->out.reset();
  st->daily.reset();
  if (st->buf.capacity() > kMaxCachedBuffer) {
    // Swapping with an empty string frees the large capacity, which clear alone would keep.
    std::string().swap(st->buf);
  } else {
    st->buf.clear();
  }
  auto& free = tlsStates.free;
  if (free.size() >= kMaxCachedStates) {
    delete st;
    return;
  }
  free.push_back(st);
}

}  // namespace detail

namespace {

void appendKey(std::string& buf, std::string_view key) { detail::appendKey(buf, key); }

std::string demangle(const char* name) {
  int status = 0;
  char* d = abi::__cxa_demangle(name, nullptr, nullptr, &status);
  // On failure, the name is returned undemangled; the demangled buffer is malloc'd, so it is
  // released with free.
  if (status != 0 || d == nullptr) return name;
  std::string s(d);
  std::free(d);
  return s;
}

}  // namespace

void LogEntry::putStr(std::string_view key, std::string_view value) {
  appendKey(st_->buf, key);
  detail::appendText(st_->buf, value);
}

void LogEntry::putRaw(std::string_view key, std::string_view json) {
  appendKey(st_->buf, key);
  st_->buf += json;
}

void LogEntry::putInt(std::string_view key, std::int64_t value) {
  appendKey(st_->buf, key);
  detail::appendInt(st_->buf, value);
}

void LogEntry::putUint(std::string_view key, std::uint64_t value) {
  appendKey(st_->buf, key);
  detail::appendUint(st_->buf, value);
}

void LogEntry::putDouble(std::string_view key, double value) {
  appendKey(st_->buf, key);
  detail::appendDouble(st_->buf, value);
}

void LogEntry::putFloat(std::string_view key, float value) {
  appendKey(st_->buf, key);
  detail::appendFloat(st_->buf, value);
}

void LogEntry::putValue(std::string_view key, const Value& value) {
  // An absent value writes neither its key nor a value.
  if (!value.present()) return;
  appendKey(st_->buf, key);
  value.AppendJSON(st_->buf);
}

// Each present pair becomes a one-key object, which keeps order and duplicate keys:
// [{"a":1},{"b":"x"}]. Absent values are skipped with their keys, so an all-absent list still
// writes [].
void LogEntry::putArrayList(std::string_view key, const std::vector<std::pair<std::string_view, Value>>& list) {
  appendKey(st_->buf, key);
  std::string& b = st_->buf;
  b += '[';
  bool first = true;
  for (const auto& [k, v] : list) {
    if (!v.present()) continue;
    if (!first) b += ',';
    first = false;
    b += '{';
    detail::appendText(b, k);
    b += ':';
    v.AppendJSON(b);
    b += '}';
  }
  b += ']';
}

void LogEntry::putFormatted(std::string_view key, std::string_view format, const std::vector<utilz::FmtArg>& args) {
  putStr(key, utilz::Format(format, args));
}

void LogEntry::putStrs(std::string_view key, const std::vector<std::string>& values) {
  // An empty list writes no key at all, unlike putArrayList.
  if (values.empty()) return;
  appendKey(st_->buf, key);
  st_->buf += '[';
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i > 0) st_->buf += ',';
    detail::appendText(st_->buf, values[i]);
  }
  st_->buf += ']';
}

void LogEntry::putStructEncoded(std::string_view key, const std::optional<std::string>& json) {
  if (!json) {
    // A missing encoding is logged as the text "NAS".
    putStr(key, "NAS");  // Exact text: stored logs.
    return;
  }
  appendKey(st_->buf, key);
  // The encoded JSON is inserted as given, the way putRaw does.
  st_->buf += *json;
}

void LogEntry::putDur(std::string_view key, std::chrono::nanoseconds d) {
  appendKey(st_->buf, key);
  detail::appendDurationMillis(st_->buf, d);
}

void LogEntry::putDurHuman(std::string_view key, std::chrono::nanoseconds d) {
  std::string text;
  detail::appendDurationText(text, d);
  putStr(key, text);
}

void LogEntry::putTime(std::string_view key, std::chrono::system_clock::time_point tp, std::chrono::seconds offset) {
  appendKey(st_->buf, key);
  detail::appendTime(st_->buf, tp, offset);
}

void LogEntry::putHex(std::string_view key, std::string_view bytes) {
  appendKey(st_->buf, key);
  detail::appendHex(st_->buf, bytes);
}

void LogEntry::putFunc(std::string_view key, bool shortName, const SourceLocation& loc) {
  const char* sig = loc.function_name();
  if (sig == nullptr || *sig == '\0') return;  // caller unknown
  const std::string name = detail::qualifiedName(sig);
  // "void ns::f(int) const" gives "ns::f", or just "f" in the short form.
  putStr(key, shortName ? detail::shortFuncName(name) : name);
}

void LogEntry::putStack() {
  void* frames[64];
  const int n = backtrace(frames, 64);
  char** symbols = backtrace_symbols(frames, n);
  std::string text;
  for (int i = 1; i < n; ++i) {  // frame 0 is this function
    // When backtrace_symbols fails, each frame shows as "?".
    std::string line = symbols != nullptr ? symbols[i] : "?";
    // "binary(mangled+0x12) [0xaddr]": demangle the symbol part.
    if (auto open = line.find('('), plus = line.find('+', open == std::string::npos ? 0 : open);
        open != std::string::npos && plus != std::string::npos && plus > open + 1) {
      // Only the text between '(' and '+' is demangled. A frame without a symbol, such as
      // "bin(+0x12)", fails plus > open + 1 and stays as it is.
      line = line.substr(0, open + 1) + demangle(line.substr(open + 1, plus - open - 1).c_str()) + line.substr(plus);
    }
    text += line;
    text += '\n';
  }
  // backtrace_symbols returns one malloc'd block; free on a null pointer does nothing.
  std::free(symbols);
  putStr("stack", text);  // Exact text: stored logs.
}

void LogEntry::putTypeOf(std::string_view key, const std::type_info& type) {
  std::string k(key);
  k += "_typeOf";  // Exact text: stored logs.
  // The key gets the suffix, and the value is the demangled type name, or the raw name if
  // demangling fails.
  putStr(k, demangle(type.name()));
}

void LogEntry::putLatency(std::chrono::nanoseconds elapsed, bool milli, bool sec, bool human) {
  if (elapsed == std::chrono::nanoseconds::min()) return;  // start unset
  const std::int64_t e = elapsed.count();
  // Exact text: stored logs and the W3C writer's columns.
  if (milli) putInt("latencyMilli", e / 1000000);
  // Whole seconds and the nanosecond rest convert separately, so 1500000000 ns gives 1 + 0.5 =
  // 1.5. Division truncates toward zero, so -1500000 ns gives latencyMilli -1.
  if (sec) putDouble("latencySec", static_cast<double>(e / 1000000000) + static_cast<double>(e % 1000000000) / 1e9);
  if (human) putDurHuman("latencyHuman", elapsed);
}

void LogEntry::putFields(const Value* list, std::size_t n) {
  // Elements are read as key, value pairs; an odd last element is ignored.
  for (std::size_t i = 0; i + 1 < n; i += 2) {
    const Value& key = list[i];
    const Value& value = list[i + 1];
    if (!key.present() || !value.present()) continue;
    // Text keys go in as given, and empty ones are skipped. Other keys become text through
    // Natural, so an integer key 7 gives "7".
    if (key.kind() == Value::Kind::kText) {
      if (key.text().empty()) continue;
      if (value.kind() == Value::Kind::kText) {
        putStr(key.text(), value.text());
      } else {
        putValue(key.text(), value);
      }
    } else {
      putValue(key.Natural(), value);
    }
  }
}

namespace detail {

// Finishes the line and hands it on. A fault raised below is reported on
// standard output instead of ending the logging thread.
void writeEntry(EntryState* st) {
  // Exact text: the recovery notices on standard output.
  try {
    st->buf += "}\n";
    // The rotation check runs before WriteEntry, so any rotation it makes happens before this line
    // is written.
    if (st->daily) st->daily->check();
    (void)st->out->WriteEntry(Entry{st->level, st->buf});  // best-effort
  } catch (const std::exception& e) {
    // The line is dropped; the exception does not reach finishAndRelease.
    std::printf("Recovered in writeEntry, further defer will unlock mutex %s\n", e.what());
    std::fflush(stdout);
  } catch (...) {
    std::printf("Recovered in writeEntry, further defer will unlock mutex %s\n", "unknown fault");
    std::fflush(stdout);
  }
}

}  // namespace detail

void LogEntry::finishAndRelease() {
  if (st_ == nullptr) return;
  detail::writeEntry(st_);
  // writeEntry catches every exception, so the state is always released; after release, st_ is
  // null and a second call does nothing.
  release();
}

// std::exchange nulls st_ before the state goes back to the cache.
void LogEntry::release() { detail::releaseEntryState(std::exchange(st_, nullptr)); }

}  // namespace loglib
