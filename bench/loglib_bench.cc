// Costs of the logging hot paths, each against a peer measured in the same
// run: a filtered-out entry chain against a plain virtual call chain of the
// same shape, and a six-field line against snprintf of the same line; and
// chain-signed file lines against unsigned ones.
#include <benchmark/benchmark.h>

#include <stdlib.h>
#include <time.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <set>
#include <string>

#include "loglib/generic.h"
#include "loglib/loglib.h"

namespace {

class NullWriter : public loglib::Writer {
 public:
  utilz::Error Write(std::string_view) override { return {}; }
};

std::shared_ptr<loglib::Logger> makeLogger(loglib::Destination dest) {
  auto r = loglib::New("bench", {loglib::OptSeverity(loglib::SeverityInfo), loglib::OptDestination(dest),
                                 loglib::OptIOWriter(std::make_shared<NullWriter>()), loglib::OptBufferSize(5000)});
  if (!r.ok()) {
    std::fprintf(stderr, "%s\n", r.error().message().c_str());
    std::abort();
  }
  return r.value();
}

void BM_FilteredOutChain(benchmark::State& state) {
  auto log = makeLogger(loglib::DstCustomJSON);
  for (auto _ : state) {
    log->Dbg().Svc("installer").Fn("x").Str("k", "v").Write();
  }
  log->Close();
}
BENCHMARK(BM_FilteredOutChain);

// Peer of the filtered-out chain: a virtual call handing out a builder whose
// setters test a pointer, as a hand-written disabled logger would.
struct PeerEntry {
  std::string* buf = nullptr;
  PeerEntry& Svc(std::string_view v) {
    if (buf != nullptr) buf->append(v);
    return *this;
  }
  PeerEntry& Fn(std::string_view v) { return Svc(v); }
  PeerEntry& Str(std::string_view k, std::string_view v) { return Svc(k).Svc(v); }
  void Write() {
    if (buf != nullptr) buf->clear();
  }
};
struct PeerLogger {
  virtual ~PeerLogger() = default;
  virtual PeerEntry Dbg() = 0;
};
struct DisabledPeer : PeerLogger {
  [[gnu::noinline]] PeerEntry Dbg() override { return PeerEntry{}; }
};

void BM_PeerVirtualChain(benchmark::State& state) {
  std::unique_ptr<PeerLogger> owner = std::make_unique<DisabledPeer>();
  PeerLogger* peer = owner.get();
  for (auto _ : state) {
    benchmark::DoNotOptimize(peer);  // the compiler may not assume the type: a real virtual call
    peer->Dbg().Svc("installer").Fn("x").Str("k", "v").Write();
  }
}
BENCHMARK(BM_PeerVirtualChain);

void BM_PeerEmptyLoop(benchmark::State& state) {
  for (auto _ : state) benchmark::ClobberMemory();
}
BENCHMARK(BM_PeerEmptyLoop);

void sixFields(loglib::Logger& log) {
  log.Inf()
      .Svc("installer")
      .Fn("installFiles")
      .Str("path", "/opt/Quelvanta/ZELK/zelkd")
      .Num("bytes", 1048576)
      .Bool("executable", true)
      .Tag("+exit")
      .Write();
}

// One six-field line built and queued for a writer that drops it.
void BM_SixFieldEntry(benchmark::State& state) {
  auto log = makeLogger(loglib::DstCustomJSON);
  for (auto _ : state) sixFields(*log);
  log->Close();
}
BENCHMARK(BM_SixFieldEntry);

// The building alone: the same entry abandoned instead of written.
void BM_SixFieldBuildOnly(benchmark::State& state) {
  auto log = makeLogger(loglib::DstCustomJSON);
  for (auto _ : state) {
    auto e = log->Inf();
    e.Svc("installer")
        .Fn("installFiles")
        .Str("path", "/opt/Quelvanta/ZELK/zelkd")
        .Num("bytes", 1048576)
        .Bool("executable", true)
        .Tag("+exit");
  }
  log->Close();
}
BENCHMARK(BM_SixFieldBuildOnly);

// The same into DstDiscard, whose writer thread also formats console lines.
void BM_SixFieldEntryDstDiscard(benchmark::State& state) {
  auto log = makeLogger(loglib::DstDiscard);
  for (auto _ : state) sixFields(*log);
  log->Close();
}
BENCHMARK(BM_SixFieldEntryDstDiscard);

void BM_PeerSnprintfLine(benchmark::State& state) {
  char buf[512];
  for (auto _ : state) {
    const int n = std::snprintf(buf, sizeof buf,
                                "{\"time\":\"%s\",\"level\":\"%s\",\"service\":\"%s\",\"subsystem\":\"%s\","
                                "\"fn\":\"%s\",\"path\":\"%s\",\"bytes\":%d,\"executable\":%s,\"tag\":\"%s\"}\n",
                                "2025-01-01 12:00:00.000", "info", "bench", "installer", "installFiles",
                                "/opt/Quelvanta/ZELK/zelkd", 1048576, "true", "+exit");
    benchmark::DoNotOptimize(n);
    benchmark::DoNotOptimize(buf);
  }
}
BENCHMARK(BM_PeerSnprintfLine);

// Lines into a log folder, the queue drained by Close: signed against
// unsigned in the same run. The time is the CPU time of the whole process
// (the writer thread included), so a busy machine does not blur it.
double processCPUSeconds() {
  timespec ts{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

void fileLines(benchmark::State& state, bool sign) {
  constexpr int kLines = 2000;
  char tmpl[] = "/tmp/loglib-bench-XXXXXX";
  const char* dir = ::mkdtemp(tmpl);
  if (dir == nullptr) std::abort();
  loglib::FileOptions fo;
  fo.directory = dir;
  for (auto _ : state) {
    std::vector<loglib::LoggerOption> opts = {loglib::OptDestination(loglib::DstFile), loglib::OptFileOptions(fo),
                                              loglib::OptBufferSize(5000)};
    if (sign) opts.push_back(loglib::OptChainSecret("bench chain secret"));
    auto r = loglib::New("bench", opts);
    if (!r.ok()) std::abort();
    const double start = processCPUSeconds();
    for (int i = 0; i < kLines; ++i) sixFields(*r.value());
    r.value()->Close();
    state.SetIterationTime(processCPUSeconds() - start);
    std::filesystem::remove_all(dir);
    std::filesystem::create_directory(dir);
  }
  std::filesystem::remove_all(dir);
  state.SetItemsProcessed(state.iterations() * kLines);
}
void BM_FileLinesUnsigned(benchmark::State& state) { fileLines(state, false); }
void BM_FileLinesSigned(benchmark::State& state) { fileLines(state, true); }
BENCHMARK(BM_FileLinesUnsigned)->UseManualTime();
BENCHMARK(BM_FileLinesSigned)->UseManualTime();

// Prints, after the usual table, each subject's time as a ratio of its peer.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    // With repetitions, the median stands for the benchmark.
    for (const Run& r : runs) {
      const std::string name = r.run_name.function_name;
      if (r.run_type == Run::RT_Aggregate) {
        if (r.aggregate_name == "median") ns_[name] = r.GetAdjustedRealTime();
      } else if (!medians_.count(name)) {
        ns_[name] = r.GetAdjustedRealTime();
      }
      if (r.run_type == Run::RT_Aggregate && r.aggregate_name == "median") medians_.insert(name);
    }
    ConsoleReporter::ReportRuns(runs);
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    const std::pair<const char*, const char*> pairs[] = {
        {"BM_FilteredOutChain", "BM_PeerVirtualChain"},        {"BM_FilteredOutChain", "BM_PeerEmptyLoop"},
        {"BM_SixFieldEntry", "BM_PeerSnprintfLine"},           {"BM_SixFieldBuildOnly", "BM_PeerSnprintfLine"},
        {"BM_SixFieldEntryDstDiscard", "BM_PeerSnprintfLine"},
    };
    for (const auto& [subject, peer] : pairs) {
      if (!ns_.count(subject) || !ns_.count(peer) || ns_[peer] <= 0) continue;
      std::printf("ratio %s / %s = %.2f (%.1f ns / %.1f ns)\n", subject, peer, ns_[subject] / ns_[peer], ns_[subject],
                  ns_[peer]);
    }
    // Throughput is the inverse of time: signed lines per second over unsigned.
    const char *unsignedRun = "BM_FileLinesUnsigned", *signedRun = "BM_FileLinesSigned";
    if (ns_.count(unsignedRun) && ns_.count(signedRun) && ns_[signedRun] > 0) {
      std::printf("throughput %s / %s = %.0f %% (%.0f ns / %.0f ns CPU per 2000 lines)\n", signedRun, unsignedRun,
                  100.0 * ns_[unsignedRun] / ns_[signedRun], ns_[signedRun], ns_[unsignedRun]);
    }
  }

 private:
  std::map<std::string, double> ns_;
  std::set<std::string> medians_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
