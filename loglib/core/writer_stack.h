// The writer stack a logger's settings ask for: the destination's writer,
// the chain signer over it, and a log directory's background parts.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "files/cleaner.h"
#include "files/daily_rotation.h"
#include "files/rotating_file.h"

#include "loglib/loglib.h"
#include "loglib/writer.h"

namespace loglib::detail {

class TaskGroup;
class signingWriter;

// What the cleaner of one log-directory stack reads. It has a lock of its
// own: the cleaner runs in the file writer's background work, which closing
// waits for while the logger's lock is held.
struct CleanerConfig {
  std::mutex mu;  // guards the fields below
  // The folder, the limits and the compression; each run adds the time and
  // the signer's position.
  CleanerSettings settings;
  Clock clock;
  // The stack's signing writer: the segment it writes is never cleaned away.
  std::weak_ptr<signingWriter> signer;
};

// The cleaner of a log-directory stack: base path, backup count (ignored)
// and the listed files.
void fileCleaner(CleanerConfig& c, TaskGroup& tasks, const std::string& basePath, const std::vector<DirEntry>& files);

// True when the settings ask for a chain signature, wherever it may go.
bool signingRequested(const LoggerSettings& s);

// The extension of a log directory's files.
// Exact text: stored logs.
std::string logExt(const LoggerSettings& s);

// A built stack: the line writer the queue wraps and its signer; a log
// directory's stack also has its background work, its cleaner's settings and
// (with rotateDaily) its daily rotation.
struct Stack {
  std::shared_ptr<EntryWriter> writer;
  std::shared_ptr<signingWriter> signer;
  std::shared_ptr<TaskGroup> tasks;
  std::shared_ptr<CleanerConfig> cleaner;
  std::shared_ptr<DailyRotation> daily;
};

// The stack for the candidate settings. stall is the period after which the
// queue gives up on a writer that takes nothing. A failed build leaves no
// file of its own and the live logger's link in place.
utilz::Result<Stack> buildStack(const LoggerSettings& s, std::chrono::nanoseconds stall);

}  // namespace loglib::detail
