#include "progress_bar.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>

#include "console.h"

namespace installer {

namespace {

// Fixed sequences: the bar keeps its colours even with NO_COLOR.
constexpr std::string_view kBarGrey = "\x1b[38;2;164;164;164m";
constexpr std::string_view kBarBlue = "\x1b[38;2;0;158;255m";
constexpr std::string_view kBarGreen = "\x1b[38;2;0;193;89m";
constexpr std::string_view kBarReset = "\x1b[0m";

// Columns a text takes: code points, escape sequences excluded.
int displayColumns(std::string_view s) {
  int n = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\x1b') {
      while (i < s.size() && s[i] != 'm') ++i;
      continue;
    }
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) ++n;
  }
  return n;
}

// The first columns of a text, escape sequences kept, with "…" as the
// last column and the colour reset after it.
std::string cutToColumns(std::string_view s, int columns) {
  std::string out;
  if (columns <= 0) return out;
  int n = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\x1b') {
      const size_t end = s.find('m', i);
      out.append(s.substr(i, end == std::string_view::npos ? std::string_view::npos : end - i + 1));
      if (end == std::string_view::npos) break;
      i = end;
      continue;
    }
    const bool starts = (static_cast<unsigned char>(s[i]) & 0xC0) != 0x80;
    if (starts && ++n == columns) break;
    out += s[i];
  }
  out += "…";
  out += kBarReset;
  return out;
}

// The text in the colour, then the reset.
std::string painted(std::string_view color, std::string_view text) {
  std::string out(color);
  out += text;
  out += kBarReset;
  return out;
}

// "[===>-----]" at the fraction, barWidth columns between the brackets.
std::string barText(double fraction, int barWidth) {
  const int filled = static_cast<int>(fraction * barWidth);
  std::string line = painted(kBarGrey, "[");
  if (filled > 0) {
    std::string done(static_cast<size_t>(filled - (filled < barWidth ? 0 : 1)), '=');
    done += filled < barWidth ? ">" : "=";
    line += painted(kBarGreen, done);
  }
  const int rest = barWidth - filled - (filled > 0 && filled < barWidth ? 1 : 0);
  line.append(static_cast<size_t>(std::max(0, rest)), '-');
  line += painted(kBarGrey, "]");
  return line;
}

}  // namespace

std::string decimalBytes(std::uint64_t n) {
  static constexpr const char* kUnits[] = {"kB", "MB", "GB", "TB", "PB", "EB"};
  if (n < 1000) return std::to_string(n) + " B";
  double v = static_cast<double>(n) / 1000;
  size_t u = 0;
  while (v >= 999.5 && u + 1 < std::size(kUnits)) {
    v /= 1000;
    ++u;
  }
  // Three digits at most, so the bar keeps its room.
  char buf[32];
  std::snprintf(buf, sizeof buf, v < 99.95 ? "%.1f %s" : "%.0f %s", v, kUnits[u]);
  return buf;
}

std::string shortDuration(std::chrono::seconds d) {
  const long long s = std::max<long long>(0, d.count());
  char buf[32];
  if (s < 60) {
    std::snprintf(buf, sizeof buf, "%llds", s);
  } else if (s < 3600) {
    std::snprintf(buf, sizeof buf, "%lldm%02llds", s / 60, s % 60);
  } else {
    std::snprintf(buf, sizeof buf, "%lldh%02lldm", s / 3600, s / 60 % 60);
  }
  return buf;
}

int progressBar::terminalWidth() {
  winsize ws{};
  if (::ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) return ws.ws_col;
  return kDefaultWidth;
}

std::string progressBar::copyDescription(std::string_view name) {
  // Exact text: console transcripts.
  std::string d(kBarGrey);
  d += "» Copying file ";
  // Appended, not "'" + text: g++ 12 at -O3 sees a false overlap in that
  // operator's insert at the front (-Wrestrict).
  std::string quoted = "'";
  quoted += name;
  quoted += "'";
  d += painted(kBarBlue, quoted);
  d += "...";
  return d;
}

progressBar::progressBar(std::string description, std::uint64_t total, std::optional<int> width,
                         std::function<clock::time_point()> now)
    : description_(std::move(description)),
      total_(total),
      width_(width),
      inPlace_(width.has_value() || ::isatty(STDOUT_FILENO) == 1),
      now_(std::move(now)) {
  start_ = lastDraw_ = now_();
  draw();
}

std::string progressBar::render(std::uint64_t done, clock::duration elapsed) const {
  // An empty file starts at 0 % like any other and is full once completed.
  const double fraction =
      total_ == 0 ? (completed_ ? 1.0 : 0.0) : static_cast<double>(done) / static_cast<double>(total_);
  const double secs = std::chrono::duration<double>(elapsed).count();
  const double rate = secs > 0 ? static_cast<double>(done) / secs : 0;
  char pct[8];
  std::snprintf(pct, sizeof pct, "%3d%%", static_cast<int>(fraction * 100));
  std::string remaining = "?";
  if (done >= total_) {
    remaining = "0s";
  } else if (rate > 0) {
    remaining = shortDuration(std::chrono::seconds(static_cast<long long>((total_ - done) / rate + 0.5)));
  }
  std::string amounts = " (" + decimalBytes(done) + "/" + decimalBytes(total_) + ", " +
                        decimalBytes(static_cast<std::uint64_t>(rate)) + "/s)";
  std::string times =
      " [" + shortDuration(std::chrono::duration_cast<std::chrono::seconds>(elapsed)) + ":" + remaining + "]";

  // The last column stays free: writing into it makes some terminals wrap.
  // A narrow terminal loses the times, then the amounts, before the bar
  // gets shorter than kMinBar; narrower still, the bar shrinks to
  // kSmallestBar and goes, and then the description is cut. Every drawing
  // takes the whole width, so it covers the one before.
  constexpr int kMinBar = 10;
  constexpr int kSmallestBar = 3;
  const int columns = std::max(0, currentWidth() - 1);
  const int description = displayColumns(description_);
  constexpr int kPctColumns = 1 + 4;  // " 100%"
  auto room = [&] {
    return columns - (description + kPctColumns + 1 + 2 + displayColumns(amounts) + displayColumns(times));
  };
  if (room() < kMinBar) times.clear();
  if (room() < kMinBar) amounts.clear();

  std::string line;
  if (room() >= kSmallestBar) {
    line = description_;
    line += " ";
    line += pct;
    line += " ";
    line += barText(fraction, room());
    line += amounts;
    line += times;
    return line;
  }
  // A description cut to less than two columns says nothing.
  if (columns - kPctColumns >= 2) {
    line = description + kPctColumns <= columns ? description_ : cutToColumns(description_, columns - kPctColumns);
    line += " ";
  }
  line += std::string(pct).substr(0, static_cast<size_t>(std::min(columns, 4)));
  line.append(static_cast<size_t>(std::max(0, columns - displayColumns(line))), ' ');
  return line;
}

int progressBar::currentWidth() const { return width_ ? *width_ : terminalWidth(); }

void progressBar::draw() {
  lastDraw_ = now_();
  if (!inPlace_) return;
  std::string frame = "\r";
  frame += render(done_, lastDraw_ - start_);
  printRaw(frame);
}

void progressBar::add(std::uint64_t n) {
  if (completed_) return;
  done_ = std::min(total_, done_ + n);
  if (done_ >= total_ || now_() - lastDraw_ >= kRedrawInterval) draw();
}

void progressBar::complete() {
  if (completed_) return;
  completed_ = true;
  done_ = total_;
  draw();
  // Without a terminal the final line is the only one, as a log wants it.
  if (!inPlace_) printRaw(render(done_, lastDraw_ - start_));
  printNewline();
}

}  // namespace installer
