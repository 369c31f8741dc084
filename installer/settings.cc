/*
 * Keeps settings in three process-wide maps, one per value type, keyed by the setting's key. Bind*
 * creates an entry and returns a reference that later writes go through, while Get* only reads and
 * yields false, empty or 0 for a key never bound.
 */
#include "installer/settings.h"

#include <map>

namespace installer {

namespace {
// std::map keeps element addresses stable, so bound references stay valid.
std::map<std::string, bool, std::less<>>& bools() {
  static std::map<std::string, bool, std::less<>> m;
  return m;
}
std::map<std::string, std::string, std::less<>>& strings() {
  static std::map<std::string, std::string, std::less<>> m;
  return m;
}
std::map<std::string, int, std::less<>>& ints() {
  static std::map<std::string, int, std::less<>> m;
  return m;
}
}  // namespace

// operator[] creates the entry on the first bind, so binding the same key twice returns the same
// variable.
bool& Settings::BindBool(BoolSetting setting) { return bools()[std::string(setting.key())]; }

std::string& Settings::BindString(StringSetting setting) { return strings()[std::string(setting.key())]; }

int& Settings::BindInt(IntSetting setting) { return ints()[std::string(setting.key())]; }

bool Settings::GetBool(BoolSetting setting) const {
  auto it = bools().find(setting.key());
  return it != bools().end() && it->second;
}

std::string Settings::GetString(StringSetting setting) const {
  auto it = strings().find(setting.key());
  return it != strings().end() ? it->second : std::string();
}

int Settings::GetInt(IntSetting setting) const {
  auto it = ints().find(setting.key());
  return it != ints().end() ? it->second : 0;
}

Settings& ProcessSettings() {
  static Settings s;
  return s;
}

}  // namespace installer
