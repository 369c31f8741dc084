// Log-file throughput, caller latency and peak memory of the logger against
// the asynchronous logger of the benchmark's peer library, in the same run.
// Every measurement runs in a child process of its own, so each gets a clean
// heap and its peak memory is its own; subjects alternate round by round in
// every series, and ratios are taken round by round, with their range.
#include <fcntl.h>
#include <signal.h>
#include <spdlog/async.h>
#include <spdlog/sinks/rotating_file_sink.h>
#include <spdlog/spdlog.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "loglib/loglib.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Config {
  long lines = 2000000;
  int rounds = 5;
  std::string dir;
  std::string only;  // one subject's throughput (or its latency), for profiling
  int onlyThreads = 1;
  int busy = 0;  // programs that keep a CPU busy meanwhile: a loaded machine
  bool latencyOnly = false;
};

// What a child reports: the seconds it took and, for latency runs, the
// percentiles of one call in nanoseconds.
struct Report {
  double seconds = 0;
  double p50 = 0, p99 = 0, p999 = 0, max = 0;
  double firstP50 = 0;     // the first call of a burst
  double restP99 = 0;      // the other 99 calls of a burst
  double callerCpuNs = 0;  // CPU time of the producers per line: what the callers pay, on a busy machine too
};

double threadCpuNs() {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e9 + static_cast<double>(ts.tv_nsec);
}

constexpr std::int64_t kRotateBytes = 64 * 1024 * 1024;
constexpr int kKeepFiles = 1000;

void ourLine(loglib::Logger& log, long i) {
  log.Inf()
      .Svc("installer")
      .Fn("installFiles")
      .Str("path", "/opt/Quelvanta/ZELK/zelkd")
      .Num("bytes", i)
      .Num("share", 0.731)
      .Bool("executable", true)
      .Tag("+exit")
      .Write();
}

std::shared_ptr<loglib::Logger> ourLogger(const std::string& dir, int queue, bool sign = false) {
  loglib::FileOptions fo;
  fo.directory = dir;
  fo.maxSizeInBytes = kRotateBytes;
  fo.maxFilesToKeep = kKeepFiles;
  std::vector<loglib::LoggerOption> opts = {loglib::OptSeverity(loglib::SeverityInfo),
                                            loglib::OptDestination(loglib::DstFile), loglib::OptFileOptions(fo),
                                            loglib::OptBufferSize(queue)};
  if (sign) opts.push_back(loglib::OptChainSecret("bench chain secret"));
  auto r = loglib::New("bench", std::move(opts));
  if (!r.ok()) {
    std::fprintf(stderr, "loglib: %s\n", r.error().message().c_str());
    std::exit(2);
  }
  return r.value();
}

std::shared_ptr<spdlog::logger> peerLogger(const std::string& dir) {
  spdlog::init_thread_pool(8192, 1);
  auto log = spdlog::rotating_logger_mt<spdlog::async_factory>("bench", dir + "/peer.jsonl", kRotateBytes, kKeepFiles);
  // The same line: time, level and service from the pattern, the seven fields
  // formatted by the caller.
  log->set_pattern(R"({"time":"%Y-%m-%d %H:%M:%S.%e","level":"%l","service":"bench",%v})");
  return log;
}

void peerLine(spdlog::logger& log, long i) {
  log.info(R"("subsystem":"{}","fn":"{}","path":"{}","bytes":{},"share":{},"executable":{},"tag":"{}")", "installer",
           "installFiles", "/opt/Quelvanta/ZELK/zelkd", i, 0.731, true, "+exit");
}

// The ceilings no logger of the same line passes: each producer formats the
// line with snprintf and writes it at once (one write(2) per line, the most
// a hand-over to the file can do) or into a 64 KiB buffer written when full
// (the most a queue that batches its writes can do).
// The benchmark's line as the ceilings and the floor format it: one
// format, so the two measure the same line.
int snprintfLine(char* buf, std::size_t size, long i) {
  return std::snprintf(buf, size,
                       R"({"time":"%s","level":"info","service":"bench","subsystem":"%s","fn":"%s","path":"%s",)"
                       R"("bytes":%ld,"share":%g,"executable":%s,"tag":"%s"})"
                       "\n",
                       "2026-01-01 12:00:00.000", "installer", "installFiles", "/opt/Quelvanta/ZELK/zelkd", i, 0.731,
                       "true", "+exit");
}

void ceilingLines(const std::string& path, long each, int threads, bool batched) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) std::exit(2);
  std::vector<std::thread> ts;
  for (int t = 0; t < threads; ++t) {
    ts.emplace_back([&] {
      constexpr std::size_t kBatch = 64 * 1024;
      std::vector<char> batch(kBatch + 512);
      std::size_t used = 0;
      char line[512];
      for (long i = 0; i < each; ++i) {
        const int n = snprintfLine(line, sizeof line, i);
        if (!batched) {
          if (::write(fd, line, static_cast<std::size_t>(n)) != n) std::exit(2);
          continue;
        }
        std::memcpy(batch.data() + used, line, static_cast<std::size_t>(n));
        used += static_cast<std::size_t>(n);
        if (used >= kBatch) {
          if (::write(fd, batch.data(), used) != static_cast<ssize_t>(used)) std::exit(2);
          used = 0;
        }
      }
      if (used > 0 && ::write(fd, batch.data(), used) != static_cast<ssize_t>(used)) std::exit(2);
    });
  }
  for (auto& t : ts) t.join();
  ::close(fd);
}

// Throughput: lines from producer threads, the clock stopped once the file is
// closed.
Report throughput(const std::string& subject, const Config& c, int threads) {
  const long each = c.lines / threads;
  Report rep;
  std::mutex cpuMu;
  auto addCpu = [&](double ns) {
    std::lock_guard lk(cpuMu);
    rep.callerCpuNs += ns / static_cast<double>(each * threads);
  };
  if (subject == "ceiling-write" || subject == "ceiling-batch") {
    const auto t0 = Clock::now();
    ceilingLines(c.dir + "/ceiling.jsonl", each, threads, subject == "ceiling-batch");
    rep.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    return rep;
  }
  if (subject == "peer") {
    auto log = peerLogger(c.dir);
    const auto t0 = Clock::now();
    std::vector<std::thread> ts;
    for (int t = 0; t < threads; ++t) {
      ts.emplace_back([&] {
        const double c0 = threadCpuNs();
        for (long i = 0; i < each; ++i) peerLine(*log, i);
        addCpu(threadCpuNs() - c0);
      });
    }
    for (auto& t : ts) t.join();
    log.reset();
    spdlog::shutdown();
    rep.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    return rep;
  }
  auto log = ourLogger(c.dir, subject == "ours-handover" ? 0 : 5000, subject == "ours-signed");
  const auto t0 = Clock::now();
  std::vector<std::thread> ts;
  for (int t = 0; t < threads; ++t) {
    ts.emplace_back([&] {
      const double c0 = threadCpuNs();
      for (long i = 0; i < each; ++i) ourLine(*log, i);
      addCpu(threadCpuNs() - c0);
    });
  }
  for (auto& t : ts) t.join();
  log->Close();
  rep.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  return rep;
}

// The least a caller can do for a line: format it into a buffer of its own.
// Its latency is the floor this machine sets for any logger's call.
void floorLine(long i) {
  char buf[512];
  const int n = snprintfLine(buf, sizeof buf, i);
  asm volatile("" : : "r"(buf), "r"(n) : "memory");  // keep the formatting
}

// Caller latency: bursts of 100 calls with a 1 ms pause between bursts.
// Several subjects share one process and take the bursts in turn, so each
// meets the machine as the others do: on a virtual machine the speed of a
// call moves by a factor of two within seconds, and subjects measured one
// after the other compare those moments more than themselves.
std::vector<Report> latencies(const std::vector<std::string>& subjects, const Config& c) {
  constexpr int kBurst = 100;
  const long bursts = std::max(1L, c.lines / 20 / kBurst);
  struct Subject {
    std::shared_ptr<loglib::Logger> ours;
    std::shared_ptr<spdlog::logger> peer;
    std::vector<double> ns, first, rest;
    long n = 0;
  };
  std::vector<Subject> subs(subjects.size());
  for (std::size_t s = 0; s < subjects.size(); ++s) {
    Subject& sub = subs[s];
    sub.ns.reserve(static_cast<std::size_t>(bursts * kBurst));
    if (subjects[s] == "peer") {
      sub.peer = peerLogger(c.dir);
    } else if (subjects[s] != "snprintf") {
      std::filesystem::create_directories(c.dir + "/" + subjects[s]);
      sub.ours = ourLogger(c.dir + "/" + subjects[s], 5000);
    }
  }
  for (long b = 0; b < bursts * static_cast<long>(subs.size()); ++b) {
    Subject& sub = subs[static_cast<std::size_t>(b) % subs.size()];
    for (int i = 0; i < kBurst; ++i, ++sub.n) {
      const auto t0 = Clock::now();
      if (sub.peer) {
        peerLine(*sub.peer, sub.n);
      } else if (sub.ours) {
        ourLine(*sub.ours, sub.n);
      } else {
        floorLine(sub.n);
      }
      sub.ns.push_back(
          static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - t0).count()));
      (i == 0 ? sub.first : sub.rest).push_back(sub.ns.back());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  auto pct = [](std::vector<double>& v, double p) {
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<std::size_t>(p * v.size()))];
  };
  std::vector<Report> reps;
  for (Subject& sub : subs) {
    if (sub.peer) {
      sub.peer.reset();
      spdlog::shutdown();
    } else if (sub.ours) {
      sub.ours->Close();
    }
    Report rep;
    rep.p50 = pct(sub.ns, 0.50);
    rep.p99 = pct(sub.ns, 0.99);
    rep.p999 = pct(sub.ns, 0.999);
    rep.max = sub.ns.back();
    rep.firstP50 = pct(sub.first, 0.50);
    rep.restP99 = pct(sub.rest, 0.99);
    reps.push_back(rep);
  }
  return reps;
}

Report latency(const std::string& subject, const Config& c) { return latencies({subject}, c)[0]; }

struct Outcome {
  Report rep;
  long maxRssKiB = 0;
};

// Runs one measurement in a child process with a fresh log folder.
Outcome inChild(const Config& base, const std::string& subject, const std::string& kind, int threads) {
  Config c = base;
  c.dir = base.dir + "/" + subject + "-" + kind;
  std::filesystem::remove_all(c.dir);
  std::filesystem::create_directories(c.dir);
  int fds[2];
  if (::pipe(fds) != 0) std::exit(2);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    const Report r = kind == "latency" ? latency(subject, c) : throughput(subject, c, threads);
    if (::write(fds[1], &r, sizeof r) != static_cast<ssize_t>(sizeof r)) ::_exit(3);
    ::_exit(0);
  }
  ::close(fds[1]);
  Outcome o;
  if (::read(fds[0], &o.rep, sizeof o.rep) != static_cast<ssize_t>(sizeof o.rep)) {
    std::fprintf(stderr, "%s %s: the child failed\n", subject.c_str(), kind.c_str());
    std::exit(2);
  }
  ::close(fds[0]);
  int status = 0;
  rusage ru{};
  ::wait4(pid, &status, 0, &ru);
  o.maxRssKiB = ru.ru_maxrss;
  std::filesystem::remove_all(c.dir);
  return o;
}

// Child processes that spin until the benchmark ends.
class BusyPrograms {
 public:
  explicit BusyPrograms(int n) {
    for (int i = 0; i < n; ++i) {
      const pid_t pid = ::fork();
      if (pid == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        for (;;) asm volatile("" ::: "memory");
      }
      if (pid > 0) pids_.push_back(pid);
    }
  }
  ~BusyPrograms() {
    for (const pid_t pid : pids_) ::kill(pid, SIGKILL);
    for (const pid_t pid : pids_) ::waitpid(pid, nullptr, 0);
  }
  BusyPrograms(const BusyPrograms&) = delete;
  BusyPrograms& operator=(const BusyPrograms&) = delete;

 private:
  std::vector<pid_t> pids_;
};

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.size() % 2 == 1 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// Each round starts with the next subject, so none always runs first (or
// always after the same one) while the machine drifts.
std::vector<std::size_t> roundOrder(int round, std::size_t subjects) {
  std::vector<std::size_t> order;
  for (std::size_t i = 0; i < subjects; ++i) order.push_back((static_cast<std::size_t>(round) + i) % subjects);
  return order;
}

// Ratios of two series round by round: "median (rounds min-max)".
std::string roundRatios(const std::vector<double>& a, const std::vector<double>& b) {
  std::vector<double> r;
  for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) r.push_back(a[i] / b[i]);
  const auto [lo, hi] = std::minmax_element(r.begin(), r.end());
  char buf[96];
  std::snprintf(buf, sizeof buf, "%.2f (rounds %.2f-%.2f)", median(r), *lo, *hi);
  return buf;
}

}  // namespace

int main(int argc, char** argv) {
  Config c;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a.rfind("--lines=", 0) == 0) c.lines = std::atol(a.c_str() + 8);
    if (a.rfind("--rounds=", 0) == 0) c.rounds = std::atoi(a.c_str() + 9);
    if (a.rfind("--dir=", 0) == 0) c.dir = a.substr(6);
    if (a.rfind("--only=", 0) == 0) c.only = a.substr(7);
    if (a.rfind("--threads=", 0) == 0) c.onlyThreads = std::max(1, std::atoi(a.c_str() + 10));
    if (a.rfind("--busy=", 0) == 0) c.busy = std::max(0, std::atoi(a.c_str() + 7));
    if (a == "--latency") c.latencyOnly = true;
  }
  if (c.dir.empty()) {
    const char* tmp = std::getenv("TMPDIR");
    c.dir = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/log-files-bench";
  }
  std::filesystem::create_directories(c.dir);
  const BusyPrograms busy(c.busy);
  if (!c.only.empty()) {
    c.dir += "/only";
    std::filesystem::create_directories(c.dir);
    if (c.latencyOnly) {
      // A list of subjects ("ours-queue,snprintf") shares the bursts.
      std::vector<std::string> subjects;
      for (std::size_t from = 0; from <= c.only.size();) {
        const std::size_t comma = std::min(c.only.find(',', from), c.only.size());
        subjects.push_back(c.only.substr(from, comma - from));
        from = comma + 1;
      }
      const std::vector<Report> reps = latencies(subjects, c);
      for (std::size_t s = 0; s < subjects.size(); ++s) {
        std::printf("%s: p50 %.0f ns  p99 %.0f ns  first call of a burst p50 %.0f ns\n", subjects[s].c_str(),
                    reps[s].p50, reps[s].p99, reps[s].firstP50);
      }
    } else {
      const Report r = throughput(c.only, c, c.onlyThreads);
      std::printf("%s: %.0f lines/s, caller CPU %.0f ns per line\n", c.only.c_str(),
                  static_cast<double>(c.lines) / r.seconds, r.callerCpuNs);
    }
    std::filesystem::remove_all(c.dir);
    return 0;
  }
  std::printf("%ld lines of 7 fields (a float among them) into rotating files, %d alternating rounds, medians\n",
              c.lines, c.rounds);

  // ours-signed is ours-queue with chain-signed lines.
  const std::vector<std::string> subjects = {"peer", "ours-queue", "ours-handover", "ours-signed"};
  for (const int threads : {1, 2}) {
    if (c.latencyOnly) break;
    std::vector<std::vector<double>> rates(subjects.size());
    std::vector<long> rss(subjects.size(), 0);
    for (int r = 0; r < c.rounds; ++r) {
      for (const std::size_t s : roundOrder(r, subjects.size())) {
        const Outcome o = inChild(c, subjects[s], "throughput", threads);
        rates[s].push_back(static_cast<double>(c.lines / threads * threads) / o.rep.seconds);
        rss[s] = std::max(rss[s], o.maxRssKiB);
      }
      std::printf("  round %d, %d thread(s):", r + 1, threads);
      for (std::size_t s = 1; s < subjects.size(); ++s) {
        std::printf(" %s/peer %.2f", subjects[s].c_str(), rates[s].back() / rates[0].back());
      }
      std::printf(" signed/unsigned %.2f\n", rates[3].back() / rates[1].back());
    }
    for (std::size_t s = 0; s < subjects.size(); ++s) {
      std::printf("%d thread(s) %-14s %8.0f lines/s  peak RSS %6ld KiB", threads, subjects[s].c_str(), median(rates[s]),
                  rss[s]);
      if (s > 0) std::printf("  ratio to peer %s", roundRatios(rates[s], rates[0]).c_str());
      std::printf("\n");
    }
    std::printf("%d thread(s) signed/unsigned (ours-signed/ours-queue) %s\n", threads,
                roundRatios(rates[3], rates[1]).c_str());
  }
  // snprintf is no logger: the same line formatted into a buffer, the floor.
  // The first call of a burst and the other 99 are told apart: which of them
  // a single p99 lands on decides that figure.
  const std::vector<std::string> latencySubjects = {"peer", "ours-queue", "snprintf"};
  std::vector<std::vector<Report>> reps(latencySubjects.size());
  std::vector<long> latencyRss(latencySubjects.size(), 0);
  for (int r = 0; r < c.rounds; ++r) {
    for (const std::size_t s : roundOrder(r, latencySubjects.size())) {
      const Outcome o = inChild(c, latencySubjects[s], "latency", 1);
      reps[s].push_back(o.rep);
      latencyRss[s] = std::max(latencyRss[s], o.maxRssKiB);
    }
  }
  auto series = [&](std::size_t s, double Report::*field) {
    std::vector<double> v;
    for (const Report& rep : reps[s]) v.push_back(rep.*field);
    return v;
  };
  for (std::size_t s = 0; s < latencySubjects.size(); ++s) {
    std::printf(
        "latency %-10s (bursts of 100, 1 ms apart) first call of a burst p50 %.0f ns, the other 99 calls p99 %.0f ns\n"
        "        %-10s all calls p50 %.0f ns  p99 %.0f ns  p99.9 %.0f ns  max %.0f ns  peak RSS %ld KiB\n",
        latencySubjects[s].c_str(), median(series(s, &Report::firstP50)), median(series(s, &Report::restP99)), "",
        median(series(s, &Report::p50)), median(series(s, &Report::p99)), median(series(s, &Report::p999)),
        median(series(s, &Report::max)), latencyRss[s]);
  }
  for (const std::size_t s : {std::size_t{1}, std::size_t{2}}) {
    std::printf("latency %s/peer: first call %s, the other 99 %s\n", latencySubjects[s].c_str(),
                roundRatios(series(s, &Report::firstP50), series(0, &Report::firstP50)).c_str(),
                roundRatios(series(s, &Report::restP99), series(0, &Report::restP99)).c_str());
  }
  std::filesystem::remove_all(c.dir);
  return 0;
}
