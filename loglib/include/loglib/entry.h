// LogEntry: the builder of one JSON log line.
#pragma once

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <source_location>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeinfo>
#include <utility>
#include <vector>

#include "loglib/value.h"
#include "utilz/error.h"
#include "utilz/format.h"

namespace loglib {

namespace detail {
struct EntryState;
}  // namespace detail

#if defined(__cpp_lib_source_location)
using SourceLocation = std::source_location;
#else
// clang 14 over libstdc++ 12 has no std::source_location; its builtin gives
// the plain function name, without namespaces.
struct SourceLocation {
  static constexpr SourceLocation current(const char* function = __builtin_FUNCTION()) noexcept {
    SourceLocation here;
    here.function_ = function;
    return here;
  }
  constexpr const char* function_name() const noexcept { return function_; }

 private:
  const char* function_ = "";
};
#endif

// Defines a setter twice: on a named entry (returns LogEntry&) and on a
// temporary (returns LogEntry&&), so chains work on both and a prepared chain
// can be moved into a variable. The body runs only when the entry builds a line.
#define LOGLIB_STRIP(...) __VA_ARGS__
#define LOGLIB_TSETTER(TPL, NAME, PARAMS, BODY) \
  LOGLIB_STRIP TPL LogEntry& NAME PARAMS& {     \
    if (st_ != nullptr) BODY;                   \
    return *this;                               \
  }                                             \
  LOGLIB_STRIP TPL LogEntry&& NAME PARAMS&& {   \
    if (st_ != nullptr) BODY;                   \
    return std::move(*this);                    \
  }
#define LOGLIB_SETTER(NAME, PARAMS, BODY) LOGLIB_TSETTER((), NAME, PARAMS, BODY)

// A LogEntry builds one log line: "time", "level" and "service" first, then
// the fields in the order of the setter calls (the same key may repeat), and
// Write hands the line to the logger's writer stack. An entry below the
// logger's severity (or whose logger has no stack) holds nothing: every setter
// and Write do nothing, read no clock and allocate nothing. Move-only; used by
// one thread; abandoning it without Write writes nothing. No setter and not
// Write report errors.
class LogEntry {
 public:
  // The empty ("fast-drop") entry.
  LogEntry() = default;
  LogEntry(LogEntry&& other) noexcept : st_(std::exchange(other.st_, nullptr)) {}
  LogEntry& operator=(LogEntry&& other) noexcept {
    if (this != &other) {
      if (st_ != nullptr) release();
      st_ = std::exchange(other.st_, nullptr);
    }
    return *this;
  }
  LogEntry(const LogEntry&) = delete;
  LogEntry& operator=(const LogEntry&) = delete;
  ~LogEntry() {
    if (st_ != nullptr) release();
  }

  // True when the entry builds a line (it passed the severity filter).
  bool Enabled() const { return st_ != nullptr; }

  // Exact text: the field names of the setters below, in stored logs and
  // the W3C writer's columns.
  // "subsystem": always, also for an empty text.
  LOGLIB_SETTER(Svc, (std::string_view subsystem), putStr("subsystem", subsystem))
  // "fn": always.
  LOGLIB_SETTER(Fn, (std::string_view fn), putStr("fn", fn))
  // "error": the error's message; nothing for success.
  LOGLIB_SETTER(Error, (const utilz::Error& err), if (!err.ok()) putStr("error", err.message()))
  // key: a generic value (see Value); nothing when no value is given.
  LOGLIB_TSETTER((template <typename T>), Any, (std::string_view key, const T& value), putValue(key, Value(value)))
  // Each member of a map (text keys) with a value, in the map's iteration order.
  LOGLIB_TSETTER((template <typename Map>), Anys, (const Map& members),
                 for (const auto& [k, v]
                      : members) putValue(k, Value(v)))
  // key: an array of one-member objects, one per member with a value, in the
  // map's iteration order; written for an empty map too.
  LOGLIB_TSETTER((template <typename Map>), Array, (std::string_view key, const Map& members), putArray(key, members))
  // key: the text; always.
  LOGLIB_SETTER(Str, (std::string_view key, std::string_view value), putStr(key, value))
  // key: the text, only when it is not empty.
  LOGLIB_SETTER(StrOpt, (std::string_view key, std::string_view value), if (!value.empty()) putStr(key, value))
  // key: the formatted text (utilz::Format verbs), only when the format is not
  // empty. The format always goes through the formatter.
  LOGLIB_TSETTER((template <typename... Args>), Strf,
                 (std::string_view key, std::string_view format, const Args&... args),
                 if (!format.empty()) putFormatted(key, format, {utilz::FmtArg(args)...}))
  // key: an array of texts, only when the list is not empty.
  LOGLIB_SETTER(Strs, (std::string_view key, const std::vector<std::string>& values), putStrs(key, values))
  LOGLIB_SETTER(Bool, (std::string_view key, bool value), putRaw(key, value ? "true" : "false"))
  // key: integers in decimal, float and double by the float rule (long
  // double as double), any other type (bool, texts, durations, records) as
  // the text "NAN".
  LOGLIB_TSETTER((template <typename T>), Num, (std::string_view key, const T& value), putNum(key, value))
  // key: the JSON encoding of the value (sorted keys, "<", ">", "&" escaped,
  // invalid UTF-8 replaced), or the text "NAS" when it cannot be encoded.
  // Nothing for a null pointer.
  LOGLIB_TSETTER((template <typename T>), Struct, (std::string_view key, const T& value), putStruct(key, value))
  // key: milliseconds, with six digits of the sub-millisecond rest when there
  // is one (1.5 ms gives 1.500000).
  LOGLIB_SETTER(Dur, (std::string_view key, std::chrono::nanoseconds d), putDur(key, d))
  // key: the duration as text ("1h2m3.5s", "1.5ms", "800ns").
  LOGLIB_SETTER(DurHuman, (std::string_view key, std::chrono::nanoseconds d), putDurHuman(key, d))
  // key: RFC 3339 text with up to 3 fraction digits, in UTC ("Z") or at the
  // given offset from UTC.
  LOGLIB_SETTER(Time, (std::string_view key, std::chrono::system_clock::time_point tp),
                putTime(key, tp, std::chrono::seconds(0)))
  LOGLIB_SETTER(Time, (std::string_view key, std::chrono::system_clock::time_point tp, std::chrono::seconds utcOffset),
                putTime(key, tp, utcOffset))
  // key: the bytes as a text value, only when there are bytes.
  LOGLIB_SETTER(Bytes, (std::string_view key, std::string_view bytes), if (!bytes.empty()) putStr(key, bytes))
  LOGLIB_SETTER(Bytes, (std::string_view key, std::span<const std::uint8_t> bytes),
                if (!bytes.empty()) putStr(key, asText(bytes)))
  // key: lowercase hex of the bytes, only when there are bytes.
  LOGLIB_SETTER(Hex, (std::string_view key, std::string_view bytes), if (!bytes.empty()) putHex(key, bytes))
  LOGLIB_SETTER(Hex, (std::string_view key, std::span<const std::uint8_t> bytes),
                if (!bytes.empty()) putHex(key, asText(bytes)))
  // "func": the calling function's qualified name ("installer::installFiles");
  // with shortName only its last component ("installFiles").
  LOGLIB_SETTER(Func, (bool shortName, SourceLocation here = SourceLocation::current()),
                putFunc("func", shortName, here))
  // "fromFunc": the name of the caller's caller, which the caller passes down
  // (a function that wants it takes a defaulted SourceLocation).
  LOGLIB_SETTER(FromFunc, (bool shortName, const SourceLocation& callersCaller),
                putFunc("fromFunc", shortName, callersCaller))
  // "stack": the calling thread's backtrace as text, one frame a line.
  LOGLIB_SETTER(Stack, (), putStack())
  // key + "_typeOf": the demangled name of the value's dynamic type.
  LOGLIB_TSETTER((template <typename T>), TypeOf, (std::string_view key, const T& value), putTypeOf(key, typeid(value)))
  // Latencies since start, on start's own clock; nothing when start is the
  // clock's epoch (the unset time point). "latencyMilli": whole milliseconds;
  // "latencySec": seconds as a float; "latencyHuman": duration text.
  LOGLIB_TSETTER((template <typename C, typename D>), Latm, (std::chrono::time_point<C, D> start),
                 putLatency(elapsedSince(start), true, false, false))
  LOGLIB_TSETTER((template <typename C, typename D>), Lats, (std::chrono::time_point<C, D> start),
                 putLatency(elapsedSince(start), false, true, false))
  LOGLIB_TSETTER((template <typename C, typename D>), Lath, (std::chrono::time_point<C, D> start),
                 putLatency(elapsedSince(start), false, false, true))
  LOGLIB_TSETTER((template <typename C, typename D>), Latmh, (std::chrono::time_point<C, D> start),
                 putLatency(elapsedSince(start), true, false, true))
  LOGLIB_TSETTER((template <typename C, typename D>), Latsh, (std::chrono::time_point<C, D> start),
                 putLatency(elapsedSince(start), false, true, true))
  LOGLIB_SETTER(Mtd, (std::string_view method), if (!method.empty()) putStr("method", method))
  // "clientIP"/"serverIP": the address text; nothing for an empty address.
  LOGLIB_SETTER(CliIP, (const IPAddress& ip), if (!ip.empty()) putStr("clientIP", ip.String()))
  LOGLIB_SETTER(SrvIP, (const IPAddress& ip), if (!ip.empty()) putStr("serverIP", ip.String()))
  LOGLIB_SETTER(CliIPs, (std::string_view ip), if (!ip.empty()) putStr("clientIP", ip))
  LOGLIB_SETTER(SrvIPs, (std::string_view ip), if (!ip.empty()) putStr("serverIP", ip))
  LOGLIB_SETTER(CliPort, (int port), putInt("clientPort", port))
  LOGLIB_SETTER(SrvPort, (int port), putInt("serverPort", port))
  LOGLIB_SETTER(Status, (int code), putInt("statusCode", code))
  LOGLIB_SETTER(Proto, (std::string_view proto), if (!proto.empty()) putStr("protocol", proto))
  LOGLIB_SETTER(Sess, (std::string_view id), if (!id.empty()) putStr("sessionID", id))
  LOGLIB_SETTER(User, (std::string_view name), if (!name.empty()) putStr("username", name))
  // "comment": the formatted text, only when the format is not empty.
  LOGLIB_TSETTER((template <typename... Args>), Comment, (std::string_view format, const Args&... args),
                 if (!format.empty()) putFormatted("comment", format, {utilz::FmtArg(args)...}))
  LOGLIB_SETTER(Tag, (std::string_view tag), if (!tag.empty()) putStr("tag", tag))
  // Pairs (key, value) from the start; an odd last element is ignored. A pair
  // with an absent key or value, or an empty text key, is skipped; a text
  // value is written as Str, anything else as Any; a key that is not a text
  // is turned into text as %v would.
  LOGLIB_SETTER(Fields, (std::initializer_list<Value> list), putFields(list.begin(), list.size()))
  LOGLIB_SETTER(Fields, (const std::vector<Value>& list), putFields(list.data(), list.size()))

  // Finishes the line and hands it to the writer stack the logger had when
  // the entry was made. The entry is spent afterwards.
  void Write() & { finishAndRelease(); }
  void Write() && { finishAndRelease(); }

 private:
  friend class LoggerImpl;
  explicit LogEntry(detail::EntryState* st) : st_(st) {}

  static std::string_view asText(std::span<const std::uint8_t> b) {
    return {reinterpret_cast<const char*>(b.data()), b.size()};
  }
  template <typename C, typename D>
  static std::chrono::nanoseconds elapsedSince(std::chrono::time_point<C, D> start) {
    if (start.time_since_epoch().count() == 0) return std::chrono::nanoseconds::min();
    return std::chrono::duration_cast<std::chrono::nanoseconds>(C::now() - start);
  }

  // Exact text: "NAN", stored logs.
  template <typename T>
  void putNum(std::string_view key, const T& value) {
    using U = std::remove_cvref_t<T>;
    if constexpr (std::is_same_v<U, bool>) {
      putStr(key, "NAN");
    } else if constexpr (std::is_integral_v<U> && std::is_signed_v<U>) {
      putInt(key, static_cast<std::int64_t>(value));
    } else if constexpr (std::is_integral_v<U>) {
      putUint(key, static_cast<std::uint64_t>(value));
    } else if constexpr (std::is_same_v<U, float>) {
      putFloat(key, value);
    } else if constexpr (std::is_floating_point_v<U>) {
      putDouble(key, static_cast<double>(value));
    } else {
      putStr(key, "NAN");
    }
  }
  template <typename T>
  void putStruct(std::string_view key, const T& value) {
    if constexpr (std::is_pointer_v<T>) {
      if (value == nullptr) return;
      putStruct(key, *value);
    } else if constexpr (std::is_same_v<T, std::nullptr_t>) {
      return;
    } else {
      putStructEncoded(key, detail::genericEncoder<T>::EncodeStruct(value));
    }
  }
  template <typename Map>
  void putArray(std::string_view key, const Map& members) {
    std::vector<std::pair<std::string_view, Value>> list;
    for (const auto& [k, v] : members) list.emplace_back(std::string_view(k), Value(v));
    putArrayList(key, list);
  }

  void putStr(std::string_view key, std::string_view value);
  void putRaw(std::string_view key, std::string_view json);
  void putInt(std::string_view key, std::int64_t value);
  void putUint(std::string_view key, std::uint64_t value);
  void putDouble(std::string_view key, double value);
  void putFloat(std::string_view key, float value);
  void putValue(std::string_view key, const Value& value);
  void putArrayList(std::string_view key, const std::vector<std::pair<std::string_view, Value>>& list);
  void putFormatted(std::string_view key, std::string_view format, const std::vector<utilz::FmtArg>& args);
  void putStrs(std::string_view key, const std::vector<std::string>& values);
  // The JSON of a record, or "NAS" when it has none.
  void putStructEncoded(std::string_view key, const std::optional<std::string>& json);
  void putDur(std::string_view key, std::chrono::nanoseconds d);
  void putDurHuman(std::string_view key, std::chrono::nanoseconds d);
  void putTime(std::string_view key, std::chrono::system_clock::time_point tp, std::chrono::seconds offset);
  void putHex(std::string_view key, std::string_view bytes);
  void putFunc(std::string_view key, bool shortName, const SourceLocation& loc);
  void putStack();
  void putTypeOf(std::string_view key, const std::type_info& type);
  void putLatency(std::chrono::nanoseconds elapsed, bool milli, bool sec, bool human);
  void putFields(const Value* list, std::size_t n);
  void finishAndRelease();
  void release();

  detail::EntryState* st_ = nullptr;
};

#undef LOGLIB_SETTER
#undef LOGLIB_TSETTER
#undef LOGLIB_STRIP

}  // namespace loglib
