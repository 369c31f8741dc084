// The process-wide settings registry: option key to value, fed by the
// command line only. Reading a key that was never bound or given yields the
// type's zero value, which is every option's default but the lock's wait.
#pragma once

#include <string>
#include <string_view>

namespace installer {

// The key of an option whose value is a T. Only the named keys below are
// used: a key is never spelt at a call, so a misspelt one does not build
// instead of silently reading the default.
template <typename T>
class SettingKey {
 public:
  explicit constexpr SettingKey(std::string_view key) : key_(key) {}
  constexpr std::string_view key() const { return key_; }

 private:
  std::string_view key_;
};
using BoolSetting = SettingKey<bool>;
using StringSetting = SettingKey<std::string>;
using IntSetting = SettingKey<int>;

inline constexpr BoolSetting kSilentSetting{"silent"};
inline constexpr BoolSetting kAllowDowngradeSetting{"allow-downgrade"};
inline constexpr BoolSetting kRepairSetting{"repair"};
inline constexpr BoolSetting kJsonSetting{"json"};
// Seconds a run waits for another run to finish; the command line binds
// its default (kDefaultLockTimeoutSeconds), so here zero means no wait.
inline constexpr IntSetting kLockTimeoutSetting{"lock-timeout"};
inline constexpr int kDefaultLockTimeoutSeconds = 180;
inline constexpr StringSetting kBakfileSetting{"bakfile"};
inline constexpr StringSetting kNodenameSetting{"nodename"};
inline constexpr StringSetting kSanameSetting{"saname"};
inline constexpr StringSetting kSapassSetting{"sapass"};
inline constexpr StringSetting kSaemailSetting{"saemail"};

class Settings {
 public:
  // Storage for an option's value, bound once by the command line. The
  // reference stays valid for the life of the process.
  bool& BindBool(BoolSetting setting);
  std::string& BindString(StringSetting setting);
  int& BindInt(IntSetting setting);

  bool GetBool(BoolSetting setting) const;
  std::string GetString(StringSetting setting) const;
  int GetInt(IntSetting setting) const;
};

// The one registry of the process.
Settings& ProcessSettings();

}  // namespace installer
