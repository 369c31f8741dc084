/*
 * An Error is a shared record that is not changed after it is built. An empty Error means success;
 * otherwise it holds a message, an optional errno value, an optional detail and an optional
 * wrapped cause. Wrap and WrapWithText build chains of causes. code, Is and detail walk that chain
 * from the outermost error inward and answer with the first match.
 */
#include "utilz/error.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace utilz {

namespace {
const std::string kEmpty;

std::string systemText(int errnum) {
  char buf[256];
  // GNU strerror_r returns the text, not always in buf.
  return ::strerror_r(errnum, buf, sizeof buf);
}
}  // namespace

Error Error::New(std::string message) {
  auto rep = std::make_shared<Rep>();
  rep->message = std::move(message);
  return Error(std::move(rep));
}

Error Error::FromErrno(int errnum) { return FromErrno(errnum, systemText(errnum)); }

Error Error::FromErrno(int errnum, std::string message) {
  auto rep = std::make_shared<Rep>();
  rep->message = std::move(message);
  rep->errnum = errnum;
  return Error(std::move(rep));
}

Error Error::Wrap(std::string context, const Error& cause) {
  // Wrapping success gives success, so callers can wrap a result without checking it first.
  if (cause.ok()) return {};
  context += ": ";
  context += cause.message();
  return WrapWithText(std::move(context), cause);
}

Error Error::WrapWithText(std::string text, const Error& cause) {
  if (cause.ok()) return {};
  auto rep = std::make_shared<Rep>();
  rep->message = std::move(text);
  rep->cause = std::make_unique<Error>(cause);
  return Error(std::move(rep));
}

const std::string& Error::message() const { return rep_ ? rep_->message : kEmpty; }

int Error::code() const {
  // Wrappers carry no errno of their own, so code returns the errno of the nearest error in the
  // chain that has one.
  for (const Error* e = this; e != nullptr && e->rep_; e = e->cause()) {
    if (e->rep_->errnum != 0) return e->rep_->errnum;
  }
  return 0;
}

bool Error::Is(int errnum) const {
  // Zero never matches, since errors made by New hold errnum 0.
  if (errnum == 0) return false;
  for (const Error* e = this; e != nullptr && e->rep_; e = e->cause()) {
    if (e->rep_->errnum == errnum) return true;
  }
  return false;
}

bool Error::Is(std::errc kind) const { return Is(static_cast<int>(kind)); }

const Error* Error::cause() const { return rep_ ? rep_->cause.get() : nullptr; }

Error Error::WithDetail(std::string detail) const {
  if (ok()) return {};
  auto rep = std::make_shared<Rep>();
  // The fields are copied into a new Rep rather than changing this one, because other Error copies
  // share rep_.
  rep->message = rep_->message;
  rep->errnum = rep_->errnum;
  if (rep_->cause) rep->cause = std::make_unique<Error>(*rep_->cause);
  rep->detail = std::move(detail);
  return Error(std::move(rep));
}

const std::string& Error::detail() const {
  for (const Error* e = this; e != nullptr && e->rep_; e = e->cause()) {
    if (!e->rep_->detail.empty()) return e->rep_->detail;
  }
  return kEmpty;
}

namespace detail {
// Prints the fault and aborts, so it never returns.
void resultFault(const char* what, const Error& err) {
  if (err.ok()) {
    std::fprintf(stderr, "%s\n", what);
  } else {
    std::fprintf(stderr, "%s: %s\n", what, err.message().c_str());
  }
  std::fflush(stderr);
  std::abort();
}
}  // namespace detail

Error ErrnoError(std::string_view context) {
  // errno is read first, before building the strings can change it.
  const int errnum = errno;
  std::string text(context);
  text += ": ";
  text += systemText(errnum);
  return Error::FromErrno(errnum, std::move(text));
}

}  // namespace utilz
