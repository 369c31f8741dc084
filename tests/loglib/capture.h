// Test helpers: writers that record or hold back what they are given.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "loglib/loglib.h"

namespace loglib::testing {

// 2025-01-01 12:00:00 UTC, where the tests' clocks start.
inline const std::chrono::system_clock::time_point kNoon =
    std::chrono::system_clock::time_point{} + std::chrono::seconds(1735732800);

// Records every write; optionally closable, optionally failing.
class RecordingWriter : public Writer {
 public:
  utilz::Error Write(std::string_view data) override {
    std::lock_guard lk(mu_);
    text_ += data;
    return {};
  }
  std::string Text() const {
    std::lock_guard lk(mu_);
    return text_;
  }
  std::vector<std::string> Lines() const {
    std::vector<std::string> out;
    std::istringstream in(Text());
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
  }

 private:
  mutable std::mutex mu_;
  std::string text_;
};

class ClosableWriter : public RecordingWriter, public Closer {
 public:
  utilz::Error Close() override {
    closed_ = true;
    return {};
  }
  bool Closed() const { return closed_; }

 private:
  std::atomic<bool> closed_{false};
};

// Appends to whichever file path names; a test moves it on to the next file.
class SwitchingFile : public Writer {
 public:
  utilz::Error Write(std::string_view data) override {
    std::ofstream(path, std::ios::app | std::ios::binary) << data;
    return {};
  }
  std::string path;
};

// The part of a JSON line after "service", without the closing brace: the
// fields the setters added (",\"k\":v...").
inline std::string FieldsOf(const std::string& line, const std::string& service = "t") {
  const std::string marker = "\"service\":\"" + service + "\"";
  const auto pos = line.find(marker);
  if (pos == std::string::npos || line.size() < 1 || line.back() != '}') return "<bad line: " + line + ">";
  return line.substr(pos + marker.size(), line.size() - 1 - pos - marker.size());
}

// Sends a standard stream (1 or 2) to a file until the end of the scope.
class StreamToFile {
 public:
  StreamToFile(int fd, const std::string& path) : fd_(fd), saved_(::dup(fd)) {
    const int f = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    EXPECT_GE(f, 0);
    ::dup2(f, fd_);
    ::close(f);
  }
  ~StreamToFile() {
    ::dup2(saved_, fd_);
    ::close(saved_);
  }
  StreamToFile(const StreamToFile&) = delete;
  StreamToFile& operator=(const StreamToFile&) = delete;

 private:
  int fd_, saved_;
};

// Sends standard error to a file until Restore or the end of the scope.
class StderrToFile {
 public:
  explicit StderrToFile(const std::string& path) : saved_(::dup(STDERR_FILENO)) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    EXPECT_GE(fd, 0);
    ::dup2(fd, STDERR_FILENO);
    ::close(fd);
  }
  ~StderrToFile() { Restore(); }
  void Restore() {
    if (saved_ < 0) return;
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
    saved_ = -1;
  }

 private:
  int saved_;
};

}  // namespace loglib::testing
