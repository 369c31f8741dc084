// What several targets check lines with: the members of a JSON object line
// as the JSON library reads them, and the shape of one W3C line.
#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <string>
#include <vector>

#include "files/w3c_formatter.h"
#include "fuzz_check.h"

namespace fuzz {

// 2025-01-01 12:00:00 UTC: the moment the targets format lines at.
inline const std::chrono::system_clock::time_point kNoon =
    std::chrono::system_clock::time_point{} + std::chrono::seconds(1735732800);

// The top-level members of an object as the library reads them, in order;
// nested values are only marked.
struct Members : nlohmann::json_sax<nlohmann::json> {
  struct Member {
    std::string key;
    bool isText = false;
    std::string text;      // a text value
    nlohmann::json value;  // a number, boolean or null
    bool nested = false;
  };
  std::vector<Member> members;
  int depth = 0;
  bool topIsObject = false;

  // A value directly inside the top object (after its key).
  bool member() const { return depth == 1 && topIsObject && !members.empty(); }
  bool scalar(nlohmann::json v) {
    if (member()) members.back().value = std::move(v);
    return true;
  }
  bool null() override { return scalar(nullptr); }
  bool boolean(bool v) override { return scalar(v); }
  bool number_integer(number_integer_t v) override { return scalar(v); }
  bool number_unsigned(number_unsigned_t v) override { return scalar(v); }
  bool number_float(number_float_t v, const string_t&) override { return scalar(v); }
  bool string(string_t& v) override {
    if (member()) {
      members.back().isText = true;
      members.back().text = v;
    }
    return true;
  }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override {
    if (depth == 0) topIsObject = true;
    if (member()) members.back().nested = true;
    ++depth;
    return true;
  }
  bool key(string_t& k) override {
    if (depth == 1) members.push_back({k});
    return true;
  }
  bool end_object() override {
    --depth;
    return true;
  }
  bool start_array(std::size_t) override {
    if (member()) members.back().nested = true;
    ++depth;
    return true;
  }
  bool end_array() override {
    --depth;
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }
};

// One W3C line: CR LF at its end and nowhere else, no other control byte.
inline void checkW3CLine(const std::string& line) {
  FUZZ_CHECK(line.size() >= 2 && line.ends_with("\r\n"), "W3C line does not end in CR LF");
  for (std::size_t i = 0; i + 2 < line.size(); ++i) {
    const auto c = static_cast<unsigned char>(line[i]);
    FUZZ_CHECK(!loglib::detail::isW3CControlByte(c), "W3C line has control byte %02x at %zu", c, i);
  }
}

}  // namespace fuzz
