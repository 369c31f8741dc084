// The copy progress bar: one line on standard output, redrawn in place as
// bytes pass, in fixed colours that are written whether or not the rest of
// the console has colour. Without a terminal it writes its line once, when
// the copy ends.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace installer {

class progressBar {
 public:
  using clock = std::chrono::steady_clock;

  // On a terminal, draws the bar at once, at 0 %, and each drawing takes
  // the terminal's width at that moment; without one, nothing is drawn until
  // complete(). A width stands for a terminal of that width; now is for
  // tests.
  progressBar(std::string description, std::uint64_t total, std::optional<int> width = std::nullopt,
              std::function<clock::time_point()> now = clock::now);
  progressBar(const progressBar&) = delete;
  progressBar& operator=(const progressBar&) = delete;
  // Completes the bar when nobody did.
  ~progressBar() { complete(); }

  // Counts n more bytes; redraws at most every 65 ms, and always on
  // reaching the total.
  void add(std::uint64_t n);
  // Sets the bar to its total, draws it full (without a terminal: writes
  // its only line) and writes the line break; only the first call does
  // anything.
  void complete();

  // The line as drawn at done bytes after elapsed, without the leading
  // carriage return: as wide as the width less one column, whatever the
  // width.
  std::string render(std::uint64_t done, clock::duration elapsed) const;

  // Standard output's terminal width, kDefaultWidth when it has none.
  static int terminalWidth();
  static constexpr int kDefaultWidth = 80;
  // "%s» Copying file %s'%s'%s..." with the fixed grey, blue and reset.
  static std::string copyDescription(std::string_view name);

  static constexpr std::chrono::milliseconds kRedrawInterval{65};

 private:
  void draw();
  int currentWidth() const;

  std::string description_;
  std::uint64_t total_;
  std::uint64_t done_ = 0;
  std::optional<int> width_;
  bool inPlace_;
  std::function<clock::time_point()> now_;
  clock::time_point start_;
  clock::time_point lastDraw_;
  bool completed_ = false;
};

// "512 B", "1.5 kB", "200.0 MB": decimal units.
std::string decimalBytes(std::uint64_t n);
// "0s", "59s", "1m05s", "2h03m".
std::string shortDuration(std::chrono::seconds d);

}  // namespace installer
