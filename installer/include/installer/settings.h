// The process-wide settings registry: option key to value, fed by the
// command line only. Reading a key that was never bound or given yields the
// type's zero value, which is every option's default.
#pragma once

#include <string>
#include <string_view>

namespace installer {

class Settings {
 public:
  // Storage for an option's value, bound once by the command line. The
  // reference stays valid for the life of the process.
  bool& BindBool(std::string_view key);
  std::string& BindString(std::string_view key);

  bool GetBool(std::string_view key) const;
  std::string GetString(std::string_view key) const;
};

// The one registry of the process.
Settings& settings();

}  // namespace installer
