// The engine under the file steps: bytes copied into a durable replacement
// of a file, in the kernel where the file systems allow it.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "step.h"
#include "utilz/error.h"

namespace installer {

class progressBar;

// The temporaries of installed files: ".<name>.zelk-setup-<pid>" beside
// them.
inline constexpr char kTempTag[] = "zelk-setup";

// Whether path names the very file source describes.
bool isSameFile(const std::string& path, const struct stat& source);

// Copies size bytes from src at offset to the current position of dst,
// adding each piece to bar when there is one.
utilz::Error copyBytes(int src, std::uint64_t offset, std::uint64_t size, int dst, const std::string& srcName,
                       const std::string& dstName, progressBar* bar);

// Puts size bytes of src from offset in place at destinationPath as one
// durable replacement, root's with exactly mode, logging a failure on the
// step. With a bar name the copy shows its progress bar, completed whatever
// the outcome. replaced, when given, tells whether the new file got to its
// place (only the folder's flush failed).
utilz::Error replaceWithCopy(const stepScope& step, int src, std::uint64_t offset, std::uint64_t size,
                             const std::string& srcName, const std::string& destinationPath, mode_t mode,
                             std::string_view barName, const char* copyComment, bool* replaced = nullptr);

}  // namespace installer
