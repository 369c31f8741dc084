// The queue's lines as one batch: what senders append to and what the
// writing role takes whole.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace loglib::detail {

// A batch whose byte store grew beyond this releases it instead of keeping
// it for reuse, so a burst of huge lines does not pin its memory.
constexpr std::size_t kMaxKeptBytes = 2 * 1024 * 1024;

// A flush mark's one-shot signal; guarded by the queue's mutex.
struct Mark {
  bool done = false;
};

// Queued lines lie back to back in one byte store, so a sender appends
// where the last line ended and the writer thread reads the store front to
// back and hands runs of it to the file as few long pieces.
struct Slot {
  int level = 3;
  int mark = -1;  // a flush mark: its index in Batch::marks; else a line
  std::size_t offset = 0;
  std::size_t size = 0;
};

struct Batch {
  std::string bytes;
  std::vector<Slot> slots;
  std::vector<std::shared_ptr<Mark>> marks;

  std::size_t lines() const { return slots.size() - marks.size(); }
  std::string_view line(const Slot& sl) const { return {bytes.data() + sl.offset, sl.size}; }
  // Empties the batch for reuse, releasing a byte store that grew too big.
  void reset() {
    if (bytes.capacity() > kMaxKeptBytes) {
      std::string().swap(bytes);
    } else {
      bytes.clear();
    }
    slots.clear();
    marks.clear();
  }
};

}  // namespace loglib::detail
