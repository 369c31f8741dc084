// The embedded tree's index: names under which the setup finds the payload.
#include "installer/payload.h"

extern "C" {
extern const unsigned char zelk_payload_daemon[], zelk_payload_daemon_end[];
extern const unsigned char zelk_payload_eula[], zelk_payload_eula_end[];
}

namespace {
[[maybe_unused]] const bool registered = installer::RegisterEmbeddedFiles({
    {"data/linux_amd64/zelkd", zelk_payload_daemon, zelk_payload_daemon_end},
    {"data/linux_amd64/zelk-eula.pdf", zelk_payload_eula, zelk_payload_eula_end},
});
}  // namespace
