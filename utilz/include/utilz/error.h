// Error values shared by every library and program of the product family.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

namespace utilz {

// An Error is the result of an operation: empty means success, anything else
// carries a message and, optionally, an errno kind and a wrapped cause that
// stays retrievable. Cheap to copy (one shared pointer); immutable once made.
class [[nodiscard]] Error {
 public:
  // The success value.
  Error() = default;

  // A plain error with this message and no kind.
  static Error New(std::string message);
  // An error of the given errno kind; the message is the system's text for it.
  static Error FromErrno(int errnum);
  // An error of the given errno kind with the caller's message.
  static Error FromErrno(int errnum, std::string message);
  // "context: cause", keeping the cause retrievable. Wrapping success gives
  // success, so a caller may wrap unconditionally.
  static Error Wrap(std::string context, const Error& cause);
  // Like Wrap, but the text is the caller's own (for formats that do not
  // end in ": cause"); the cause still stays retrievable.
  static Error WrapWithText(std::string text, const Error& cause);
  // The same error with a detail: words that explain it without being part
  // of its message, such as the first lines a failed command wrote. Wrapping
  // keeps the detail reachable; success stays success.
  Error WithDetail(std::string detail) const;

  // No conversion to bool: "if (err)" reads as success to many readers.
  bool ok() const { return rep_ == nullptr; }

  // The full text, causes included; empty for success.
  const std::string& message() const;
  // The errno kind of this error or, when it has none, of the nearest cause
  // that has one; 0 when none in the chain has a kind.
  int code() const;
  // True when this error or any cause in its chain has the kind.
  bool Is(std::errc kind) const;
  bool Is(int errnum) const;
  // The wrapped cause, or nullptr.
  const Error* cause() const;
  // The detail of this error or, when it has none, of the nearest cause
  // that has one; empty when none has.
  const std::string& detail() const;

 private:
  struct Rep {
    std::string message;
    int errnum = 0;
    std::unique_ptr<Error> cause;
    std::string detail;
  };
  explicit Error(std::shared_ptr<const Rep> rep) : rep_(std::move(rep)) {}
  std::shared_ptr<const Rep> rep_;
};

// An error from the calling thread's errno, with "context: " before the
// system's text.
Error ErrnoError(std::string_view context);

namespace detail {
// Ends the process with a message on stderr: a Result used against its
// contract is a programming fault, in every build.
[[noreturn]] void resultFault(const char* what, const Error& err);
}  // namespace detail

// A value or the error that kept it from being made. There is never a
// made-up value: value() of an error, or a Result made from a success
// Error, ends the process at once.
template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : value_(std::move(value)) {}  // NOLINT: implicit by design
  Result(Error err) : err_(std::move(err)) {     // NOLINT: implicit by design
    if (err_.ok()) detail::resultFault("utilz::Result made from a success Error", err_);
  }

  // True when a value is held.
  bool ok() const { return err_.ok(); }
  // The error; success when a value is held.
  const Error& error() const { return err_; }
  // The value; ends the process when an error is held.
  T& value() & {
    checked();
    return *value_;
  }
  const T& value() const& {
    checked();
    return *value_;
  }
  T&& value() && {
    checked();
    return std::move(*value_);
  }

 private:
  void checked() const {
    if (!err_.ok()) detail::resultFault("value() of a utilz::Result that holds an error", err_);
  }
  std::optional<T> value_;
  Error err_;
};

}  // namespace utilz
