/*
 * Encodes a Value according to its kind with the shared text and number encoders, and gives its
 * plain text form.
 */
#include "core/encode_number.h"
#include "core/encode_text.h"
#include "loglib/value.h"

namespace loglib {

void Value::AppendJSON(std::string& out) const {
  switch (kind_) {
    // An absent value appends nothing; raw text is appended with no escaping.
    case Kind::kAbsent: break;
    case Kind::kText: detail::appendText(out, text_); break;
    case Kind::kInt: detail::appendInt(out, i_); break;
    case Kind::kUint: detail::appendUint(out, u_); break;
    case Kind::kDouble: detail::appendDouble(out, d_); break;
    case Kind::kFloat: detail::appendFloat(out, f_); break;
    case Kind::kBool: out += b_ ? "true" : "false"; break;
    case Kind::kRaw: out += text_; break;
  }
}

std::string Value::Natural() const {
  // Text is returned as stored, without quotes or escapes.
  if (kind_ == Kind::kText) return text_;
  std::string s;
  AppendJSON(s);
  // A quoted scalar ("NaN", a time point) reads as its text.
  if (s.size() >= 2 && s.front() == '"' && s.back() == '"') s = s.substr(1, s.size() - 2);
  return s;
}

}  // namespace loglib
