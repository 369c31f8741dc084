// The yes/no question answered by one key press.
#pragma once

#include <string_view>

namespace installer {

// Prints "<question> [y/N] " in the prompt style and reads one key from the
// controlling terminal, never from standard input, so a pipe cannot answer.
// The key is not echoed and Ctrl+C arrives as a key, not as an interrupt;
// keys typed before the question appears do not count. Waits without a time
// limit. The terminal's settings are restored on every path and a plain line
// break follows whatever happened. True exactly for "y" or "Y"; any other
// key, or no terminal to read from, is no.
bool yesNo(std::string_view question);

}  // namespace installer
