// Chain-signed logs: the anchor record an application can keep outside the
// log, and its JSON form, which the verifier reads back.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "utilz/error.h"

namespace loglib {

// The position and value of a chain at one moment. A verifier holding the
// key proves with it that no line up to LineCount was removed from the
// segment, including its end.
struct ChainAnchor {
  std::string ChainID;
  std::uint64_t Seq = 0;                        // segment number
  std::uint64_t LineCount = 0;                  // lines of the segment so far, its start line included
  std::string ChainMAC;                         // chain value after those lines, 64 lowercase hex digits
  std::chrono::system_clock::time_point First;  // the segment's start line
  std::chrono::system_clock::time_point Last;   // the last line written successfully
  bool Final = false;                           // the segment has ended (new segment or close)
};

// Receives anchors; called without any lock of the logger, on the thread that
// caused the anchor. It must not log through the same logger.
using ChainAnchorSink = std::function<void(const ChainAnchor&)>;

// Per-segment key source: (chain id, segment number) to key bytes; no bytes
// keeps the previous segment's key. Called with the signer's lock held.
using ChainKeyFunc = std::function<std::string(std::string_view chainID, std::uint64_t seq)>;

// One JSON object, no line feed:
// {"ChainID":"…","Seq":n,"LineCount":n,"ChainMAC":"…","First":"RFC 3339","Last":"RFC 3339","Final":b}
// Times are UTC with nanoseconds.
std::string ChainAnchorJSON(const ChainAnchor& a);

// Reads anchors in that form: one object per line (blank lines skipped) or
// one JSON array of them. Errors name the line.
utilz::Result<std::vector<ChainAnchor>> ParseChainAnchors(std::string_view text);

}  // namespace loglib
