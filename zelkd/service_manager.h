// What the daemon and systemd tell each other without linking systemd's
// library: the readiness messages on $NOTIFY_SOCKET and the listening
// sockets handed over through $LISTEN_FDS.
#pragma once

#include <string_view>
#include <vector>

#include "utilz/error.h"

namespace zelkd {

// Sends state ("READY=1", "STOPPING=1") as one datagram to the socket named
// by $NOTIFY_SOCKET: a path, or "@name" in the abstract namespace. Without
// the variable (run by hand) nothing is sent and nothing fails.
utilz::Error notifyServiceManager(std::string_view state);

// The sockets systemd passed to this process ($LISTEN_FDS descriptors from
// 3 on, meant for it when $LISTEN_PID is its pid), each made close-on-exec.
// The variables are removed so that no child takes them for its own. Empty
// when none were passed.
utilz::Result<std::vector<int>> passedSockets();

}  // namespace zelkd
