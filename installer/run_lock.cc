#include "run_lock.h"

#include <unistd.h>

#include <cerrno>
#include <iostream>
#include <optional>
#include <thread>

#include "console/console.h"
#include "installer/settings.h"
#include "step.h"
#include "utilz/format.h"

namespace installer {

namespace {

// How often a waiting run tries again: short next to any run's length,
// long enough to cost nothing.
constexpr std::chrono::milliseconds kRetryInterval{20};

// The lock lives as long as the process; fcntl locks go with its end.
std::optional<utilz::FileLock>& heldLock() {
  static std::optional<utilz::FileLock> lock;
  return lock;
}

// The count of exclusive takes before this run's own, once it took the lock
// exclusively and counted the take.
std::optional<std::uint64_t>& takesBeforeOurs() {
  static std::optional<std::uint64_t> takes;
  return takes;
}

// Exact text: console transcripts and the lock tests.
std::string holderText(const std::optional<utilz::LockHolder>& holder) {
  const std::string pid = holder && holder->pid > 0 ? std::to_string(holder->pid) : "unknown";
  return utilz::Sprintf("Another zelk-setup run (pid %s) is %s this machine", pid,
                        holder && holder->kind == utilz::LockKind::shared ? "checking" : "changing");
}

}  // namespace

// Exact text: console transcripts, stored logs and the lock tests.
utilz::Error tryTakeRunLock(utilz::LockKind kind, bool toStderr) {
  stepScope step(stepLevel::trace, kSvc, "takeRunLock", [&](loglib::LogEntry e) {
    return std::move(e).Str("kind", kind == utilz::LockKind::exclusive ? "exclusive" : "shared");
  });
  // The lock is root's alone: a run of another user can change nothing of
  // root's, and must not be able to hold root's runs up either.
  if (::geteuid() != 0) {
    step.info().Comment("Not root: running without the run lock").Write();
    return {};
  }
  auto lock = utilz::FileLock::Open(kRunLockFolder, kRunLockName, 0);
  if (!lock.ok()) {
    step.error().Error(lock.error()).Comment("Cannot open the run lock").Write();
    return utilz::Errorf("cannot open the lock of zelk-setup runs: %w", lock.error());
  }
  const int seconds = ProcessSettings().GetInt(kLockTimeoutSetting);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  bool announced = false;
  std::optional<utilz::LockHolder> holder;
  while (true) {
    auto taken = lock.value().TryLock(kind);
    if (!taken.ok()) {
      step.error().Error(taken.error()).Comment("Cannot take the run lock").Write();
      return taken.error();
    }
    if (taken.value()) break;
    // The holder may have gone between the try and the question.
    if (auto h = lock.value().Holder(kind); h.ok() && h.value()) holder = h.value();
    if (std::chrono::steady_clock::now() >= deadline) {
      step.error()
          .Num("holder", holder ? holder->pid : 0)
          .Num("timeout_s", seconds)
          .Comment("Run lock timed out")
          .Write();
      return utilz::Error::FromErrno(
          ETIMEDOUT, utilz::Sprintf("%s; it still holds the lock after %d s", holderText(holder), seconds));
    }
    if (!announced) {
      announced = true;
      step.info().Num("holder", holder ? holder->pid : 0).Comment("Waiting for another run").Write();
      const std::string line = "⊙ " + holderText(holder) + "; waiting…";
      if (toStderr) {
        std::cerr << line << "\n";
      } else {
        printlnColored(colorText, line);
      }
    }
    std::this_thread::sleep_for(kRetryInterval);
  }
  if (kind == utilz::LockKind::exclusive) {
    // A take that cannot be counted leaves no count: what this run asked
    // before it is then never taken as still true.
    if (auto before = lock.value().CountTake(); before.ok()) {
      takesBeforeOurs() = before.value();
    } else {
      step.debug().Error(before.error()).Comment("Run lock take not counted").Write();
    }
  }
  step.debug().Str("lock", lock.value().path()).Comment("Run lock taken").Write();
  heldLock() = std::move(lock).value();
  return {};
}

std::optional<std::uint64_t> runLockQuiet() {
  if (::geteuid() != 0) return std::nullopt;
  auto look = utilz::FileLock::Look(kRunLockFolder, kRunLockName, 0);
  if (!look.ok() || look.value().holder) return std::nullopt;
  return look.value().takes;
}

bool runLockUntakenSince(std::uint64_t takes) { return takesBeforeOurs() == takes; }

void takeRunLock(utilz::LockKind kind) {
  if (utilz::Error err = tryTakeRunLock(kind, false); !err.ok()) {
    // tryTakeRunLock has logged why.
    printErrorHead();
    printDetail("⊙", err);
    if (err.Is(ETIMEDOUT)) printDetail("⊙ This run changed nothing; run it again once the other one has finished.");
    fail();
  }
}

}  // namespace installer
