// Choosing the run's log name in a shared folder such as /tmp, where any
// local user can put something under the name a run is going to use.
#pragma once

#include <string>
#include <string_view>

#include "utilz/error.h"

namespace installer {

// Whether the folder leaves the log name to this process. Everything whose
// name begins with "<name>." belongs to the name (the link, the dated files,
// the link's temporaries); the name is free when each of them is what this
// user could have left there from an earlier run: a plain file with a single
// link, or a symbolic link, owned by the effective user. A folder that
// cannot be listed counts as free: opening the log decides then.
bool logNameIsFree(const std::string& dir, std::string_view name);

// Whether nothing in the folder belongs to the name yet (see above). A
// folder that cannot be listed counts as unused.
bool logNameUnused(const std::string& dir, std::string_view name);

// The name with a random suffix of 8 hex digits ("<name>-1f0c9a3e"), which
// nobody can plant ahead of the run.
utilz::Result<std::string> suffixedLogName(std::string_view name);

}  // namespace installer
