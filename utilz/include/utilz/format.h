// printf-style formatting with the verbs the product family's texts use:
// %s text, %d decimal integer, %t true/false, %v natural form, %q quoted and
// escaped text, %w an error's message (its cause stays with the Error, see
// Errorf), %x lowercase hex, %% a percent sign.
#pragma once

#include <concepts>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "utilz/error.h"

namespace utilz {

// One formatting operand, already reduced to one of a few kinds.
class FmtArg {
 public:
  using Value = std::variant<std::string_view, std::string, std::int64_t, std::uint64_t, double, bool, const Error*>;

  FmtArg(std::string_view v) : v_(v) {}                             // NOLINT: operands convert implicitly
  FmtArg(const std::string& v) : v_(std::string_view(v)) {}         // NOLINT
  FmtArg(const char* v) : v_(std::string_view(v ? v : "<nil>")) {}  // NOLINT
  FmtArg(bool v) : v_(v) {}                                         // NOLINT
  FmtArg(char v) : v_(static_cast<std::int64_t>(v)) {}              // NOLINT
  template <std::signed_integral T>
  FmtArg(T v) : v_(static_cast<std::int64_t>(v)) {}  // NOLINT
  template <std::unsigned_integral T>
  requires(!std::same_as<T, bool>) FmtArg(T v) : v_(static_cast<std::uint64_t>(v)) {}  // NOLINT
  template <std::floating_point T>
  FmtArg(T v) : v_(static_cast<double>(v)) {}  // NOLINT
  FmtArg(const Error& v) : v_(&v) {}           // NOLINT

  const Value& value() const { return v_; }

 private:
  Value v_;
};

// Formats with the verbs above. A verb without an operand gives
// "%!<verb>(MISSING)"; operands left over give "%!(EXTRA ...)".
std::string Format(std::string_view format, const std::vector<FmtArg>& args);

template <typename... Args>
std::string Sprintf(std::string_view format, const Args&... args) {
  return Format(format, std::vector<FmtArg>{FmtArg(args)...});
}

// The text without the white space (" \t\n\r\v\f") at its start and end.
std::string_view TrimSpace(std::string_view text);

// Quotes a text the way %q does: double quotes, backslash escapes for
// quotes, backslashes and non-printable bytes.
std::string Quote(std::string_view text);

// An Error whose text is the formatted text and whose cause is the first
// Error operand (the one %w stands for), so it stays retrievable.
template <typename... Args>
Error Errorf(std::string_view format, const Args&... args) {
  std::vector<FmtArg> list{FmtArg(args)...};
  std::string text = Format(format, list);
  for (const FmtArg& a : list) {
    if (auto* e = std::get_if<const Error*>(&a.value()); e != nullptr && !(*e)->ok()) {
      return Error::WrapWithText(std::move(text), **e);
    }
  }
  return Error::New(std::move(text));
}

}  // namespace utilz
