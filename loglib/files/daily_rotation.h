// The daily rotation of one writer stack: the first line written on a new
// date starts a new file.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

namespace loglib::detail {

class RotatingFileWriter;

struct DailyRotation {
  std::shared_ptr<RotatingFileWriter> writer;
  bool local = false;
  std::function<std::chrono::system_clock::time_point()> clock;
  std::atomic<std::int64_t> currentDay{0};
  std::atomic<bool> live{true};  // false once the stack is replaced
  void check();
};

// year * 10000 + month * 100 + day of t.
std::int64_t dailyRotateKey(std::chrono::system_clock::time_point t, bool local);

}  // namespace loglib::detail
