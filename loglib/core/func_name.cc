#include "core/func_name.h"

namespace loglib::detail {

namespace {

bool isIdentChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

}  // namespace

// Reduces a compiler's function signature to its qualified name:
// "void ns::f(int) const" gives "ns::f".
std::string qualifiedName(std::string_view sig) {
  if (auto with = sig.find(" [with "); with != std::string_view::npos) sig = sig.substr(0, with);
  // The parameter list: the last balanced "(...)" at the end, before any
  // trailing qualifiers.
  std::size_t close = sig.rfind(')');
  if (close != std::string_view::npos) {
    int depth = 0;
    for (std::size_t i = close + 1; i-- > 0;) {
      if (sig[i] == ')') ++depth;
      if (sig[i] == '(' && --depth == 0) {
        // A lambda's "<lambda()>" is part of the name, not a parameter list.
        if (i > 0 && sig.substr(0, i).ends_with("<lambda")) break;
        sig = sig.substr(0, i);
        break;
      }
    }
  }
  // The return type ends at the last space outside brackets, before any
  // operator symbol ("operator<" opens no bracket).
  std::size_t limit = sig.size();
  for (std::size_t op = sig.rfind("operator"); op != std::string_view::npos;
       op = op == 0 ? std::string_view::npos : sig.rfind("operator", op - 1)) {
    const std::size_t after = op + 8;
    if ((op == 0 || !isIdentChar(sig[op - 1])) && (after == sig.size() || !isIdentChar(sig[after]))) {
      limit = op;
      break;
    }
  }
  int depth = 0;
  for (std::size_t i = limit; i-- > 0;) {
    const char c = sig[i];
    if (c == '>' || c == ')') ++depth;
    if (c == '<' || c == '(') --depth;
    if (c == ' ' && depth == 0) {
      if (sig.substr(0, i).ends_with("operator")) continue;
      sig = sig.substr(i + 1);
      break;
    }
  }
  return std::string(sig);
}

std::string shortFuncName(std::string_view name) {
  if (name.empty()) return ".";
  const std::size_t end = name.find_last_not_of('/');
  if (end == std::string_view::npos) return "/";
  name = name.substr(0, end + 1);
  if (const std::size_t slash = name.rfind('/'); slash != std::string_view::npos) name = name.substr(slash + 1);
  // "::" separates C++ scopes the way "/" separates path elements.
  if (const std::size_t scope = name.rfind("::"); scope != std::string_view::npos && scope + 2 < name.size()) {
    name = name.substr(scope + 2);
  }
  return std::string(name);
}

}  // namespace loglib::detail
