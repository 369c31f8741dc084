/*
 * Formats text with printf-like verbs over a list of typed operands. Format walks the format
 * string and hands each verb and its operand to appendVerb, which falls back to appendNatural. A
 * verb with no operand, leftover operands and a verb that does not fit its operand are marked
 * inline rather than failing. Quote and the %q verb share appendQuoted for escaped, double-quoted
 * text.
 */
#include "utilz/format.h"

#include <charconv>

#include "utilz/hex.h"

namespace utilz {

namespace {

void appendDouble(std::string& out, double v) {
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  // to_chars fails only if buf is too small, and then the number is left out.
  if (ec == std::errc()) out.append(buf, end);
}

template <typename T>
void appendInt(std::string& out, T v, int base = 10) {
  char buf[32];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, base);
  if (ec == std::errc()) out.append(buf, end);
}

void appendQuoted(std::string& out, std::string_view s) {
  out += '"';
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        // Other control bytes and DEL are written as \x and the byte in hex. Bytes from 0x80 up
        // are copied as they are, so UTF-8 text stays readable.
        if (c < 0x20 || c == 0x7f) {
          out += "\\x";
          AppendHexByte(out, c);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
}

// The natural text form of an operand (%v, %s, %d all land here for the
// kinds they fit).
void appendNatural(std::string& out, const FmtArg::Value& v) {
  std::visit(
      [&out](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::string_view> || std::is_same_v<T, std::string>) {
          out += x;
        } else if constexpr (std::is_same_v<T, bool>) {
          out += x ? "true" : "false";
        } else if constexpr (std::is_same_v<T, double>) {
          appendDouble(out, x);
        } else if constexpr (std::is_same_v<T, const Error*>) {
          // An error operand is held as a pointer, and success prints as <nil>.
          out += x->ok() ? std::string_view("<nil>") : std::string_view(x->message());
        } else {
          appendInt(out, x);
        }
      },
      v);
}

bool isText(const FmtArg::Value& v) {
  return std::holds_alternative<std::string_view>(v) || std::holds_alternative<std::string>(v);
}

std::string_view textOf(const FmtArg::Value& v) {
  if (auto* s = std::get_if<std::string_view>(&v)) return *s;
  if (auto* s = std::get_if<std::string>(&v)) return *s;
  return {};
}

void appendVerb(std::string& out, char verb, const FmtArg::Value& v) {
  switch (verb) {
    case 'q':
      if (isText(v)) {
        appendQuoted(out, textOf(v));
      } else if (auto* e = std::get_if<const Error*>(&v)) {
        appendQuoted(out, (*e)->message());
      } else {
        appendNatural(out, v);
      }
      return;
    case 'x':
      if (auto* i = std::get_if<std::int64_t>(&v)) {
        appendInt(out, *i, 16);
      } else if (auto* u = std::get_if<std::uint64_t>(&v)) {
        appendInt(out, *u, 16);
      } else {
        // %x on text writes its bytes in hex. For any other kind, textOf gives empty text, so no
        // bytes are hexed.
        AppendHex(out, textOf(v));
      }
      return;
    case 't':
      if (auto* b = std::get_if<bool>(&v)) {
        out += *b ? "true" : "false";
        return;
      }
      // The break falls through to the %!t(...) mark below.
      break;
    case 'd':
      if (std::holds_alternative<std::int64_t>(v) || std::holds_alternative<std::uint64_t>(v)) {
        appendNatural(out, v);
        return;
      }
      break;
    case 's':
    case 'v':
    case 'w': appendNatural(out, v); return;
    default: break;
  }
  // A verb that does not fit its operand: say so, as the caller's bug.
  out += "%!";
  out += verb;
  out += '(';
  appendNatural(out, v);
  out += ')';
}

}  // namespace

std::string_view TrimSpace(std::string_view text) {
  constexpr std::string_view kSpace = " \t\n\r\v\f";
  const size_t first = text.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  // For "  ab \n", first is 2 and the last non-space is at 3, giving "ab".
  return text.substr(first, text.find_last_not_of(kSpace) - first + 1);
}

std::string Quote(std::string_view text) {
  std::string out;
  appendQuoted(out, text);
  return out;
}

std::string Format(std::string_view format, const std::vector<FmtArg>& args) {
  std::string out;
  // This is a guess of 16 bytes per operand; the string grows past it as needed.
  out.reserve(format.size() + 16 * args.size());
  size_t next = 0;
  for (size_t i = 0; i < format.size(); ++i) {
    char c = format[i];
    if (c != '%') {
      out += c;
      continue;
    }
    if (i + 1 >= format.size()) {
      // A lone % at the end of the format has no verb to read.
      out += "%!(NOVERB)";
      break;
    }
    char verb = format[++i];
    if (verb == '%') {
      out += '%';
      continue;
    }
    // Each verb takes the next operand in order. Once they run out, a verb becomes a mark, so "%d"
    // with no operands gives "%!d(MISSING)".
    if (next >= args.size()) {
      out += "%!";
      out += verb;
      out += "(MISSING)";
      continue;
    }
    appendVerb(out, verb, args[next++].value());
  }
  // Unused operands are listed in their natural form, so format "a" with integer operands 1 and 2
  // gives "a%!(EXTRA 1, 2)".
  if (next < args.size()) {
    out += "%!(EXTRA ";
    for (size_t k = next; k < args.size(); ++k) {
      if (k > next) out += ", ";
      appendNatural(out, args[k].value());
    }
    out += ')';
  }
  return out;
}

}  // namespace utilz
