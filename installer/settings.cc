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
}  // namespace

bool& Settings::BindBool(std::string_view key) { return bools()[std::string(key)]; }

std::string& Settings::BindString(std::string_view key) { return strings()[std::string(key)]; }

bool Settings::GetBool(std::string_view key) const {
  auto it = bools().find(key);
  return it != bools().end() && it->second;
}

std::string Settings::GetString(std::string_view key) const {
  auto it = strings().find(key);
  return it != strings().end() ? it->second : std::string();
}

Settings& settings() {
  static Settings s;
  return s;
}

}  // namespace installer
