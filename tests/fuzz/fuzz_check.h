// What the fuzz targets share: a property that must hold, and reading the
// input in pieces.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

// A broken property is a fault like a crash: the fuzzer keeps the input, the
// replay fails on it.
#define FUZZ_CHECK(cond, ...)                                                            \
  do {                                                                                   \
    if (!(cond)) {                                                                       \
      std::fprintf(stderr, "property failed at %s:%d: %s\n", __FILE__, __LINE__, #cond); \
      std::fprintf(stderr, "  " __VA_ARGS__);                                            \
      std::fprintf(stderr, "\n");                                                        \
      std::abort();                                                                      \
    }                                                                                    \
  } while (0)

namespace fuzz {

// Takes pieces off the front of an input; empty once it runs out.
class Input {
 public:
  Input(const std::uint8_t* data, std::size_t size) : rest_(reinterpret_cast<const char*>(data), size) {}
  bool empty() const { return rest_.empty(); }
  std::string_view rest() const { return rest_; }
  std::uint8_t byte() {
    if (rest_.empty()) return 0;
    const auto b = static_cast<std::uint8_t>(rest_.front());
    rest_.remove_prefix(1);
    return b;
  }
  std::uint64_t u64() {
    std::uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v = v << 8 | byte();
    return v;
  }
  // The next n bytes, or as many as are left.
  std::string_view take(std::size_t n) {
    const std::string_view p = rest_.substr(0, n);
    rest_.remove_prefix(p.size());
    return p;
  }
  // A piece of at most 255 bytes, its length in the byte before it.
  std::string_view counted() { return take(byte()); }
  // The bytes up to the next separator (or the end), the separator dropped.
  std::string_view piece(std::string_view sep) {
    const auto at = rest_.find(sep);
    const std::string_view p = rest_.substr(0, at);
    rest_.remove_prefix(at == std::string_view::npos ? rest_.size() : at + sep.size());
    return p;
  }

 private:
  std::string_view rest_;
};

}  // namespace fuzz
