// A private systemd for one test: booted by systemd-ns.sh in its own PID,
// mount and network namespace, with the host read-only underneath and
// tmpfs over everything systemd or the product writes to.
#pragma once

#include <map>
#include <string>

#include "run_program.h"

namespace systemtest {

class SystemdNamespace {
 public:
  // Boots it; results() is a fresh folder under the build folder that is
  // writable from inside too. Check ok() (or use ASSERT_TRUE(ns.ok())).
  explicit SystemdNamespace(const std::string& testName);
  // Shuts it down and waits for it, whatever the test did.
  ~SystemdNamespace();
  SystemdNamespace(const SystemdNamespace&) = delete;
  SystemdNamespace& operator=(const SystemdNamespace&) = delete;

  bool ok() const { return pid_ > 0; }
  const std::string& bootError() const { return bootError_; }
  const std::string& results() const { return results_; }

  // Runs a shell script inside, with the variables added to its
  // environment.
  testsupport::ProgramRun sh(const std::string& script, const std::map<std::string, std::string>& env = {}) const;

  // Shortcuts for the usual questions.
  std::string unitProperty(const std::string& unit, const std::string& property) const;
  bool isActive(const std::string& unit) const;

 private:
  std::string results_;
  std::string bootError_;
  long pid_ = -1;
};

// The programs under test as built.
std::string buildPath(const std::string& relative);

}  // namespace systemtest
