// Generic values for the entry setters Any, Anys, Array and Fields.
#pragma once

#include <array>
#include <chrono>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <ranges>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "utilz/error.h"

namespace loglib {

// An IP address of 4 or 16 bytes. Written as dotted decimal for IPv4 (also
// when held in IPv4-mapped IPv6 form), else as canonical IPv6 text; any other
// length gives an empty text. An empty address means "no address".
class IPAddress {
 public:
  IPAddress() = default;
  explicit IPAddress(std::span<const std::uint8_t> bytes);
  // Parses dotted decimal or IPv6 text; an unparsable text gives no address.
  static IPAddress Parse(std::string_view text);

  // True for "no address".
  bool empty() const { return len_ == 0; }
  // The address as text, as described above.
  std::string String() const;

 private:
  std::array<std::uint8_t, 16> bytes_{};
  std::size_t len_ = 0;
  bool odd_ = false;  // a length other than 4 or 16 was given
};

namespace detail {
std::string encodeDuration(std::chrono::nanoseconds d);
std::string encodeTime(std::chrono::system_clock::time_point tp, std::chrono::seconds offset);
void appendText(std::string& out, std::string_view s);
void appendDouble(std::string& out, double v);
void appendFloat(std::string& out, float v);

// A value of no built-in kind as JSON (json true) or, when that fails, as
// printed text.
struct genericEncoding {
  bool json = false;
  std::string text;
};
// The encoder of values of no built-in kind (maps, records, lists of them).
// Defined in "loglib/generic.h": a user of such values includes it, the
// others do not compile the JSON library.
template <typename T>
struct genericEncoder;

template <typename T>
concept TextLike = std::is_convertible_v<const T&, std::string_view> && !std::is_same_v<T, std::nullptr_t>;
template <typename T>
concept DescribesItself = requires(const T& v) {
  { v.String() } -> std::convertible_to<std::string>;
};
template <typename T>
struct IsDuration : std::false_type {};
template <typename R, typename P>
struct IsDuration<std::chrono::duration<R, P>> : std::true_type {};
template <typename T>
struct IsSysTime : std::false_type {};
template <typename D>
struct IsSysTime<std::chrono::time_point<std::chrono::system_clock, D>> : std::true_type {};
template <typename T>
struct IsOptional : std::false_type {};
template <typename T>
struct IsOptional<std::optional<T>> : std::true_type {};
// Element kinds that a list is written as a JSON array of, element by element.
template <typename T>
concept ListElement = TextLike<T> || std::is_arithmetic_v<T> || IsDuration<T>::value || std::is_same_v<T, utilz::Error>;
template <typename T>
concept ListOfElements = std::ranges::input_range<T> && ListElement<std::remove_cvref_t<std::ranges::range_value_t<T>>>;
}  // namespace detail

// A value reduced to how it is written: nothing, a text, a number, a boolean
// or JSON bytes written unchanged. Built implicitly from:
// texts; integers and floating point (the float rule); bool; byte lists
// (std::vector<std::uint8_t>, std::span<const std::uint8_t>) as text of those
// bytes; lists of texts, booleans, numbers, durations or errors as JSON arrays;
// system_clock time points as RFC 3339 text in UTC; durations in milliseconds;
// utilz::Error as its message (success gives nothing); IPAddress and any type
// with a String() member as that text; a null pointer or an empty optional as
// null; everything else that nlohmann::json can encode (maps, records with
// to_json, lists of other values) as its JSON encoding with sorted keys, or
// its printed form as text when that encoding fails. nullptr gives nothing.
class Value {
 public:
  // What the value holds; kRaw is JSON written unchanged.
  enum class Kind { kAbsent, kText, kInt, kUint, kDouble, kFloat, kBool, kRaw };

  // Nothing: a field with this value is not written.
  Value() = default;
  Value(std::nullptr_t) {}  // NOLINT: implicit by design

  template <typename T>
  requires(!std::is_same_v<std::remove_cvref_t<T>, Value>) Value(const T& v) {  // NOLINT: implicit by design
    set(v);
  }

  Kind kind() const { return kind_; }
  // False for nothing.
  bool present() const { return kind_ != Kind::kAbsent; }
  // The text of a kText value, or the raw JSON bytes of a kRaw value.
  const std::string& text() const { return text_; }
  // Appends the JSON form of the value (nothing for an absent value).
  void AppendJSON(std::string& out) const;
  // The %v text: a text unchanged, everything else as its JSON form.
  std::string Natural() const;

 private:
  template <typename T>
  void set(const T& v) {
    using U = std::remove_cvref_t<T>;
    if constexpr (std::is_same_v<U, std::nullptr_t>) {
      kind_ = Kind::kAbsent;
    } else if constexpr (std::is_same_v<U, bool>) {
      kind_ = Kind::kBool;
      b_ = v;
    } else if constexpr (std::is_same_v<U, const char*> || std::is_same_v<U, char*>) {
      if (v != nullptr) {
        kind_ = Kind::kText;
        text_ = v;
      }
    } else if constexpr (detail::TextLike<U>) {
      kind_ = Kind::kText;
      text_ = std::string(std::string_view(v));
    } else if constexpr (std::is_integral_v<U> && std::is_signed_v<U>) {
      kind_ = Kind::kInt;
      i_ = v;
    } else if constexpr (std::is_integral_v<U>) {
      kind_ = Kind::kUint;
      u_ = v;
    } else if constexpr (std::is_same_v<U, float>) {
      kind_ = Kind::kFloat;
      f_ = v;
    } else if constexpr (std::is_floating_point_v<U>) {
      kind_ = Kind::kDouble;
      d_ = static_cast<double>(v);
    } else if constexpr (std::is_same_v<U, utilz::Error>) {
      if (!v.ok()) {
        kind_ = Kind::kText;
        text_ = v.message();
      }
    } else {
      setEncoded(v);
    }
  }
  // The kinds that are encoded when they are set.
  template <typename T>
  void setEncoded(const T& v) {
    using U = std::remove_cvref_t<T>;
    if constexpr (detail::IsDuration<U>::value) {
      raw(detail::encodeDuration(std::chrono::duration_cast<std::chrono::nanoseconds>(v)));
    } else if constexpr (detail::IsSysTime<U>::value) {
      raw(detail::encodeTime(std::chrono::time_point_cast<std::chrono::system_clock::duration>(v),
                             std::chrono::seconds(0)));
    } else if constexpr (std::is_same_v<U, std::vector<std::uint8_t>> ||
                         std::is_same_v<U, std::span<const std::uint8_t>> ||
                         std::is_same_v<U, std::span<std::uint8_t>>) {
      kind_ = Kind::kText;
      text_.assign(reinterpret_cast<const char*>(v.data()), v.size());
    } else if constexpr (std::is_pointer_v<U>) {
      if (v == nullptr) {
        raw("null");
      } else {
        set(*v);
      }
    } else if constexpr (detail::IsOptional<U>::value) {
      if (!v.has_value()) {
        raw("null");
      } else {
        set(*v);
      }
    } else if constexpr (detail::DescribesItself<U>) {
      kind_ = Kind::kText;
      text_ = v.String();
    } else if constexpr (detail::ListOfElements<U>) {
      setList(v);
    } else {
      detail::genericEncoding enc = detail::genericEncoder<U>::Encode(v);
      if (enc.json) {
        raw(std::move(enc.text));
      } else {
        kind_ = Kind::kText;
        text_ = std::move(enc.text);
      }
    }
  }
  template <typename T>
  void setList(const T& v) {
    std::string out = "[";
    bool first = true;
    for (const auto& e : v) {
      if (!first) out += ',';
      first = false;
      Value ev(e);
      if (ev.present()) {
        ev.AppendJSON(out);
      } else {
        out += "null";
      }
    }
    out += ']';
    raw(std::move(out));
  }
  void raw(std::string bytes) {
    kind_ = Kind::kRaw;
    text_ = std::move(bytes);
  }

  Kind kind_ = Kind::kAbsent;
  std::string text_;
  union {
    std::int64_t i_;
    std::uint64_t u_;
    double d_;
    float f_;
    bool b_ = false;
  };
};

}  // namespace loglib
