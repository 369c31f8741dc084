// Whether the product serves: its web interface asked for /health on the
// loopback address, as a client would.
#pragma once

#include <chrono>
#include <string>

#include "utilz/error.h"

namespace installer {

// How long a started service may take to answer /health.
inline constexpr std::chrono::seconds kHealthWait{10};

// Asks GET /health on 127.0.0.1 at the web port until it answers 200 with
// version (any version when it is empty), or until wait has passed; then the error names the last answer
// or why there was none. Connections refused or reset are asked again.
utilz::Error confirmServing(const std::string& version, std::chrono::milliseconds wait);

}  // namespace installer
