// Usage: signed_stdout_probe KEY LINES: logs LINES signed info lines to
// standard output with the chain secret KEY.
#include <cstdio>
#include <cstdlib>

#include "loglib/loglib.h"

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  auto r = loglib::New("probe", {loglib::OptDestination(loglib::DstStdout), loglib::OptChainSecret(argv[1]),
                                 loglib::OptBufferSize(100)});
  if (!r.ok()) {
    std::fprintf(stderr, "%s\n", r.error().message().c_str());
    return 1;
  }
  const int n = std::atoi(argv[2]);
  for (int i = 0; i < n; ++i) r.value()->Inf().Str("subsystem", "probe").Num("i", i).Write();
  r.value()->Close();
  return 0;
}
