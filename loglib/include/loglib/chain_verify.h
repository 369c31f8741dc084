// Verifies chain-signed logs: every line's mac, every segment's start line,
// the links between segments across rotated and compressed files, and
// optionally anchors kept outside the log.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "loglib/chain.h"
#include "utilz/error.h"

namespace loglib {

// What VerifyChainLogs proves the logs with.
struct VerifyOptions {
  // The chain secret: the key of segment 0 unless keyForSegment gives one.
  std::string secret;
  // Per-segment keys, with the writer's rule: no bytes keeps the key of the
  // segment before.
  ChainKeyFunc keyForSegment;
  // Anchors to hold the chains against; those of absent chains are ignored.
  std::vector<ChainAnchor> anchors;
  // Accept a chain whose first segments are gone (removed by retention):
  // its first start line's link to them is taken on trust.
  bool allowMissingHead = false;
  // A compressed file that unpacks to more than this is refused: a log file
  // is rotated long before, and a small hostile file can unpack to
  // gigabytes.
  std::uint64_t maxUnpacked = std::uint64_t{1} << 30;
};

// Where the proof breaks; line numbers count from 1 within the file, and
// line 0 is a file refused whole (not a regular file, unpacks too far).
struct VerifyFault {
  std::string file;
  std::uint64_t line = 0;
  std::string reason;
  // "FILE:LINE: reason", or "refusing FILE: reason" for line 0.
  std::string Text() const;
};

// What was proven of one chain.
struct ChainReport {
  std::string chainID;
  std::string service;                      // the "service" of its start lines
  std::uint64_t firstSeq = 0, lastSeq = 0;  // the segments found
  // Counts of segments, lines (start lines included), files, and anchors
  // held against it.
  std::uint64_t segments = 0, lines = 0, files = 0, anchors = 0;
  std::optional<VerifyFault> fault;  // the first in chain order
};

// The outcome of VerifyChainLogs.
struct VerifyReport {
  std::vector<ChainReport> chains;  // in order of first appearance
  // Every fault, first the ones outside any chain (files that do not begin
  // with a start line, unreadable files), then each chain's first.
  std::vector<VerifyFault> faults;
  std::uint64_t files = 0;  // files read
  // True when at least one chain was found and nothing is at fault.
  bool ok() const { return faults.empty() && !chains.empty(); }
};

// Verifies the files given, and the ".jsonl" and ".jsonl.gz" files directly
// inside the folders given (symbolic links there are skipped: they name a
// file of the set). Lines of a segment are taken in file order, segments in
// chain order; a file is read only up to its first fault. An error means
// nothing could be verified: a path that does not exist, no log file at all.
utilz::Result<VerifyReport> VerifyChainLogs(const std::vector<std::string>& paths, const VerifyOptions& options);

}  // namespace loglib
