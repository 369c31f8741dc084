// The payload the setup carries and the running executable it lies in.
// Everything that is verified and everything that is installed is read from
// one open descriptor of the running executable, so replacing the file at
// its path during a run cannot slip unverified bytes in.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "utilz/error.h"
#include "utilz/posix.h"

namespace installer {

// The executable this process runs, opened once.
struct OpenExecutable {
  std::string path;  // absolute, links resolved
  utilz::UniqueFd fd;
};

// The absolute path of the running executable with links resolved.
utilz::Result<std::string> ExecutablePath();

// The running executable, opened on the first call and kept for the run.
// The error of a failed open reads "SHA-512 of <path> with error: <cause>",
// as a failed digest would.
utilz::Result<std::shared_ptr<const OpenExecutable>> RunningExecutable();

// A file of the embedded tree as the build placed it in memory.
struct EmbeddedFile {
  std::string_view path;
  const unsigned char* begin;
  const unsigned char* end;
};
// Called by the payload's own object, which only the setup links.
bool RegisterEmbeddedFiles(std::initializer_list<EmbeddedFile> files);

// A read-only tree of files, each a byte range of one open source file.
class PayloadTree {
 public:
  struct File {
    std::string name;
    std::uint64_t offset = 0;
    std::uint64_t size = 0;
  };

  PayloadTree() = default;
  PayloadTree(std::shared_ptr<const utilz::UniqueFd> source, std::vector<File> files)
      : source_(std::move(source)), files_(std::move(files)) {}

  // The named file; "open <name>: file does not exist" when there is none.
  utilz::Result<File> Open(std::string_view name) const;
  int fd() const { return source_ ? source_->get() : -1; }

 private:
  std::shared_ptr<const utilz::UniqueFd> source_;
  std::vector<File> files_;
};

// The sub-tree dir of the embedded files, read from the running executable.
utilz::Result<PayloadTree> OpenPayloadTree(std::string_view dir = "data/linux_amd64");

}  // namespace installer
