// The EULA notice shown before a new installation.
#pragma once

namespace installer {

// The separator, the heading, the terms the user accepts by answering the
// question that follows, and the EULA's web address (the build's setting) in
// colorLink. Prints no question itself.
void printEULA();

}  // namespace installer
