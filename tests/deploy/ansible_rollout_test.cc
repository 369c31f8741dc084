// The deployment role in deploy/ansible as an operator uses it: the playbook
// run by ansible-playbook against a fleet of three private systemds, each a
// host reached through the nsenter connection.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <future>
#include <set>

#include <nlohmann/json.hpp>

#include "read_file.h"
#include "systemd_ns.h"

namespace {

using nlohmann::json;
using systemtest::SystemdNamespace;
namespace fs = std::filesystem;

const std::vector<std::string> kHosts{"zelk1", "zelk2", "zelk3"};
const std::string kPlaybook = std::string(ZELK_SOURCE_DIR) + "/deploy/ansible/site.yml";
const std::string kConnectionPlugins = std::string(ZELK_SOURCE_DIR) + "/tests/deploy/connection_plugins";

// What one ansible-playbook run reported through its JSON output.
struct Rollout {
  testsupport::ProgramRun run;
  json report;

  const json& stats(const std::string& host) const {
    static const json kNone = json::object();
    return report.contains("stats") && report["stats"].contains(host) ? report["stats"][host] : kNone;
  }
  int stat(const std::string& host, const std::string& key) const { return stats(host).value(key, 0); }
  // Whether any task ran for the host.
  bool reached(const std::string& host) const { return !stats(host).empty(); }
  // The messages of the host's failed tasks, one line each.
  std::vector<std::string> failureLines(const std::string& host) const {
    std::vector<std::string> lines;
    for (const auto& play : report.value("plays", json::array())) {
      for (const auto& task : play.value("tasks", json::array())) {
        const json& hosts = task.value("hosts", json::object());
        if (!hosts.contains(host) || !hosts[host].value("failed", false)) continue;
        const json& msg = hosts[host].value("msg", json());
        if (msg.is_array()) {
          for (const auto& l : msg) lines.push_back(l.is_string() ? l.get<std::string>() : l.dump());
        } else {
          lines.push_back(msg.is_string() ? msg.get<std::string>() : msg.dump());
        }
      }
    }
    return lines;
  }
  // The message of the host's last result of the named task.
  std::string message(const std::string& host, const std::string& taskName) const {
    std::string found;
    for (const auto& play : report.value("plays", json::array())) {
      for (const auto& task : play.value("tasks", json::array())) {
        // Role tasks are named "<role> : <task>".
        const std::string name = task["task"].value("name", "");
        if (name != taskName && !name.ends_with(" : " + taskName)) continue;
        const json& hosts = task.value("hosts", json::object());
        if (hosts.contains(host)) found = hosts[host].value("msg", "");
      }
    }
    return found;
  }
  std::string dump() const {
    return "exit " + std::to_string(run.exitCode) + "\nstats: " + report.value("stats", json()).dump() + "\nstderr:\n" +
           run.err + "\nstdout:\n" + run.out.substr(0, 20000);
  }
};

// Three hosts, booted side by side, and the controller's folder with the
// inventory, the release to ship and the fetched logs.
class Fleet {
 public:
  explicit Fleet(const std::string& testName) {
    std::vector<std::future<std::unique_ptr<SystemdNamespace>>> booting;
    for (const auto& name : kHosts) {
      booting.push_back(std::async(
          std::launch::async, [testName, name] { return std::make_unique<SystemdNamespace>(testName + "-" + name); }));
    }
    for (auto& b : booting) hosts_.push_back(b.get());
    controller_ = systemtest::buildPath("system-results/" + testName + "-controller");
    fs::remove_all(controller_);
    fs::create_directories(controller_ + "/ansible");
    // Nothing from the machine's own configuration. The controller checks
    // its workers every millisecond unless told otherwise, and only this file
    // can tell it: each check costs a quarter of a millisecond of CPU.
    std::ofstream(controller_ + "/ansible.cfg") << "[defaults]\ninternal_poll_interval = 0.05\n";
    std::ofstream inv(controller_ + "/inventory.yml");
    inv << "zelk_servers:\n  vars:\n    ansible_connection: nsenter_pipelined\n"
           "    ansible_python_interpreter: /usr/bin/python3\n  hosts:\n";
    for (size_t i = 0; i < kHosts.size(); ++i) {
      inv << "    " << kHosts[i] << ":\n      ansible_nsenter_pid: " << pid(i) << "\n";
    }
    // The controller's own tasks keep their working files here too.
    inv << "local:\n  hosts:\n    localhost:\n      ansible_connection: local\n"
           "      ansible_python_interpreter: /usr/bin/python3\n"
           "      ansible_remote_tmp: "
        << controller_ << "/ansible/controller-tmp\n";
  }
  ~Fleet() {
    std::vector<std::future<void>> stopping;
    for (auto& h : hosts_) stopping.push_back(std::async(std::launch::async, [&h] { h.reset(); }));
  }

  bool ok() const {
    for (const auto& h : hosts_) {
      if (!h->ok()) return false;
    }
    return true;
  }
  std::string bootError() const {
    std::string all;
    for (const auto& h : hosts_) all += h->bootError();
    return all;
  }
  const SystemdNamespace& host(size_t i) const { return *hosts_[i]; }
  const std::string& controller() const { return controller_; }
  std::string logDir() const { return controller_ + "/logs"; }

  // The release as the build leaves it: the signed setup, its signature
  // file and the published public key, copied to the controller.
  struct Release {
    std::string file, signature, publicKey;
  };
  Release makeRelease() const {
    const std::string dir = controller_ + "/release";
    Release r{dir + "/zelk-setup", dir + "/zelk-setup.sig", dir + "/zelk-setup.pub"};
    fs::create_directories(dir);
    for (const auto& [from, to] : {std::pair{"zelk-setup", r.file}, std::pair{"zelk-setup.sig", r.signature},
                                   std::pair{"zelk-setup.pub", r.publicKey}}) {
      fs::copy_file(systemtest::buildPath(from), to, fs::copy_options::overwrite_existing);
    }
    return r;
  }
  // Another Ed25519 public key, as a PEM made by openssl.
  std::string otherPublicKey() const {
    const std::string key = controller_ + "/other-private.pem", pub = controller_ + "/other-public.pem";
    auto made = testsupport::runProgram({"sh", "-c",
                                         "openssl genpkey -algorithm ed25519 -out \"$1\" && "
                                         "openssl pkey -in \"$1\" -pubout -out \"$2\" && rm \"$1\"",
                                         "sh", key, pub});
    EXPECT_EQ(made.exitCode, 0) << made.err;
    return pub;
  }

  // Runs the playbook with these extra variables on top of the release's.
  // With check, in check mode.
  Rollout play(const Release& release, json vars, bool check = false) const {
    vars["zelk_setup_file"] = release.file;
    vars["zelk_setup_signature"] = release.signature;
    vars["zelk_setup_public_key"] = release.publicKey;
    if (!vars.contains("zelk_setup_version")) vars["zelk_setup_version"] = "3.1.2";
    // All hosts in one batch unless a test asks for batches; null leaves the
    // playbook's own choice.
    if (!vars.contains("zelk_serial")) vars["zelk_serial"] = "100%";
    if (vars["zelk_serial"].is_null()) vars.erase("zelk_serial");
    vars["zelk_setup_log_dir"] = logDir();
    testsupport::ProgramOptions options;
    options.env = {
        {"ANSIBLE_CONFIG", controller_ + "/ansible.cfg"},
        {"ANSIBLE_HOME", controller_ + "/ansible"},
        {"ANSIBLE_LOCAL_TEMP", controller_ + "/ansible/tmp"},
        {"ANSIBLE_STDOUT_CALLBACK", "ansible.posix.json"},
        {"ANSIBLE_NOCOLOR", "1"},
        {"ANSIBLE_CONNECTION_PLUGINS", kConnectionPlugins},
        {"ANSIBLE_PIPELINING", "1"},
        // A module goes in on the host's Python's standard input, which
        // Python reads a byte per system call when this asks for unbuffered
        // streams: a third of a task's time.
        {"PYTHONUNBUFFERED", std::nullopt},
        {"TMPDIR", controller_},
    };
    Rollout r;
    std::vector<std::string> argv{"ansible-playbook", "-i", controller_ + "/inventory.yml",
                                  kPlaybook,          "-e", vars.dump()};
    if (check) argv.push_back("--check");
    r.run = testsupport::runProgram(argv, options);
    std::ofstream(controller_ + "/playbook-" + std::to_string(++plays_) + ".json") << r.run.out << r.run.err;
    r.report = json::parse(r.run.out, nullptr, false);
    if (r.report.is_discarded()) r.report = json::object();
    return r;
  }

  // The host's state, as the questions the tests ask.
  bool serves(size_t i, const std::string& version) const {
    auto health = host(i).sh("curl -sS --max-time 5 http://127.0.0.1:7993/health");
    auto j = json::parse(health.out, nullptr, false);
    return health.exitCode == 0 && !j.is_discarded() && j.value("version", "") == version;
  }
  // What the installed setup's verify says of the host.
  bool verifies(size_t i) const {
    return host(i).sh("TMPDIR=/run /usr/local/bin/zelk-setup verify --json >/dev/null").exitCode == 0;
  }
  bool installed(size_t i) const {
    return host(i)
               .sh("test -x /opt/Quelvanta/ZELK/zelkd && test -f /usr/local/bin/zelk-setup && "
                   "test -f /usr/local/bin/zelk-setup.sig")
               .exitCode == 0;
  }
  // Nothing of the product and no trace of a connection (Ansible keeps its
  // working folder under root's home once it has run a task there).
  bool untouched(size_t i) const {
    return host(i)
               .sh("test -z \"$(find /opt /usr/local/bin -mindepth 1)\" && ! test -e /root/.ansible && "
                   "! ls -d /tmp/zelk-setup.* /var/tmp/zelk-setup.* 2>/dev/null")
               .exitCode == 0;
  }
  // What a host holds of the runs' folders: they are removed after each run.
  std::string leftovers(size_t i) const {
    return host(i).sh("ls -d /tmp/zelk-setup.* /var/tmp/zelk-setup.* 2>/dev/null").out;
  }
  // The fetched logs of a host: file name to its lines.
  std::map<std::string, std::vector<std::string>> logs(const std::string& name) const {
    std::map<std::string, std::vector<std::string>> found;
    const std::string dir = logDir() + "/" + name;
    if (!fs::is_directory(dir)) return found;
    for (const auto& entry : fs::directory_iterator(dir)) {
      std::ifstream in(entry.path());
      auto& lines = found[entry.path().filename().string()];
      for (std::string line; std::getline(in, line);) lines.push_back(line);
    }
    return found;
  }

 private:
  long pid(size_t i) const { return std::stol(testsupport::readFile(hosts_[i]->results() + "/systemd.pid")); }

  std::vector<std::unique_ptr<SystemdNamespace>> hosts_;
  std::string controller_;
  mutable int plays_ = 0;
};

std::string testName() { return ::testing::UnitTest::GetInstance()->current_test_info()->name(); }

std::string joined(const std::vector<std::string>& lines) {
  std::string s;
  for (const auto& l : lines) s += l + "\n";
  return s;
}

// Every line of every fetched log is a JSON object with a time and a level.
void expectJsonLines(const std::map<std::string, std::vector<std::string>>& logs) {
  for (const auto& [file, lines] : logs) {
    SCOPED_TRACE(file);
    EXPECT_FALSE(lines.empty());
    for (const auto& line : lines) {
      auto j = json::parse(line, nullptr, false);
      ASSERT_TRUE(j.is_object()) << line;
      EXPECT_TRUE(j.contains("time") && j["time"].is_string()) << line;
      EXPECT_TRUE(j.contains("level") && j["level"].is_string()) << line;
    }
  }
}

// A fresh roll-out installs and starts the service on every host. One host
// then drifts (its daemon altered, its service disabled): check mode reports
// that host and changes nothing; the next roll-out repairs it alone and
// leaves the other two as they are. A repair asked for one host runs there
// only; the absent state uninstalls everywhere, and again changes nothing.
// Each run of the setup (its comparison of a host included) leaves its log on
// the controller.
TEST(AnsibleRolloutTest, RollOutNoChangeRepairAndRemove) {
  Fleet fleet(testName());
  ASSERT_TRUE(fleet.ok()) << fleet.bootError();
  const auto release = fleet.makeRelease();

  auto first = fleet.play(release, {});
  ASSERT_EQ(first.run.exitCode, 0) << first.dump();
  for (size_t i = 0; i < kHosts.size(); ++i) {
    SCOPED_TRACE(kHosts[i]);
    EXPECT_GT(first.stat(kHosts[i], "changed"), 0);
    EXPECT_TRUE(fleet.installed(i));
    EXPECT_TRUE(fleet.host(i).isActive("zelkd"));
    EXPECT_TRUE(fleet.serves(i, "3.1.2"));
    EXPECT_EQ(first.message(kHosts[i], "Report the version the daemon serves"),
              "zelkd 3.1.2 answers on http://127.0.0.1:7993/health");
    EXPECT_EQ(fleet.leftovers(i), "");
    EXPECT_EQ(fleet.logs(kHosts[i]).size(), 2u);
  }

  auto drift = fleet.host(1).sh(
      "cp -a /opt/Quelvanta/ZELK/zelkd /run/z && printf X | dd of=/run/z bs=1 seek=4096 conv=notrunc status=none && "
      "mv /run/z /opt/Quelvanta/ZELK/zelkd && systemctl disable --quiet zelkd");
  ASSERT_EQ(drift.exitCode, 0) << drift.err;
  const std::string kDrift = "differs from the release: daemon, service_enabled, daemon_version";

  auto check = fleet.play(release, {}, true);
  ASSERT_EQ(check.run.exitCode, 0) << check.dump();
  for (size_t i = 0; i < kHosts.size(); ++i) {
    SCOPED_TRACE(kHosts[i]);
    EXPECT_EQ(check.stat(kHosts[i], "changed") > 0, i == 1) << check.dump();
    EXPECT_EQ(check.stat(kHosts[i], "failures"), 0);
    EXPECT_EQ(fleet.leftovers(i), "");
  }
  EXPECT_EQ(check.message(kHosts[1], "Report how the host differs from the release"), kDrift);
  EXPECT_FALSE(fleet.verifies(1)) << "check mode changed the drifted host";
  EXPECT_EQ(fleet.host(1).unitProperty("zelkd.service", "UnitFileState"), "disabled");

  auto repaired = fleet.play(release, {});
  ASSERT_EQ(repaired.run.exitCode, 0) << repaired.dump();
  for (size_t i = 0; i < kHosts.size(); ++i) {
    SCOPED_TRACE(kHosts[i]);
    EXPECT_EQ(repaired.stat(kHosts[i], "changed") > 0, i == 1) << repaired.dump();
    EXPECT_EQ(repaired.stat(kHosts[i], "failures"), 0);
    EXPECT_TRUE(fleet.verifies(i));
    EXPECT_TRUE(fleet.serves(i, "3.1.2"));
    if (i != 1) {
      EXPECT_EQ(repaired.message(kHosts[i], "Report a host that matches the release"),
                "zelkd 3.1.2 is installed and verified: nothing to do");
    }
    // The comparisons of both plays, and the drifted host's update.
    EXPECT_EQ(fleet.logs(kHosts[i]).size(), i == 1 ? 5u : 4u);
  }
  EXPECT_EQ(repaired.message(kHosts[1], "Report how the host differs from the release"), kDrift);

  auto repair = fleet.play(release, {{"zelk_setup_repair", true}, {"zelk_hosts", kHosts[1]}});
  ASSERT_EQ(repair.run.exitCode, 0) << repair.dump();
  EXPECT_GT(repair.stat(kHosts[1], "changed"), 0);
  EXPECT_FALSE(repair.reached(kHosts[0]));
  EXPECT_FALSE(repair.reached(kHosts[2]));
  auto repairLogs = fleet.logs(kHosts[1]);
  ASSERT_EQ(repairLogs.size(), 6u);
  // The later log (names begin with the start time) is the repair's.
  const auto& repairLines = repairLogs.rbegin()->second;
  EXPECT_TRUE(std::any_of(repairLines.begin(), repairLines.end(), [](const std::string& line) {
    auto j = json::parse(line, nullptr, false);
    return j.is_object() && j.value("install_type", "") == "repair";
  })) << joined(repairLines);

  auto absent = fleet.play(release, {{"zelk_setup_state", "absent"}});
  ASSERT_EQ(absent.run.exitCode, 0) << absent.dump();
  for (size_t i = 0; i < kHosts.size(); ++i) {
    SCOPED_TRACE(kHosts[i]);
    EXPECT_GT(absent.stat(kHosts[i], "changed"), 0);
    EXPECT_EQ(fleet.host(i).sh("find /opt/Quelvanta/ZELK /usr/local/bin -mindepth 1 2>/dev/null").out, "");
    EXPECT_FALSE(fleet.host(i).isActive("zelkd"));
    EXPECT_EQ(fleet.host(i).unitProperty("zelkd.service", "LoadState"), "not-found");
    EXPECT_EQ(fleet.host(i).unitProperty("zelkd.socket", "LoadState"), "not-found");
    EXPECT_EQ(fleet.leftovers(i), "");
  }

  auto absentAgain = fleet.play(release, {{"zelk_setup_state", "absent"}});
  ASSERT_EQ(absentAgain.run.exitCode, 0) << absentAgain.dump();
  for (const auto& h : kHosts) {
    SCOPED_TRACE(h);
    EXPECT_EQ(absentAgain.stat(h, "changed"), 0) << absentAgain.dump();
    EXPECT_EQ(fleet.logs(h).size(), h == kHosts[1] ? 7u : 5u);
    expectJsonLines(fleet.logs(h));
  }
}

// Makes the product folder read-only on one host, so its install fails
// there and nowhere else.
void breakProductFolder(const SystemdNamespace& host) {
  auto ro = host.sh(
      "mkdir -p /opt/Quelvanta/ZELK && mount --bind /opt/Quelvanta/ZELK /opt/Quelvanta/ZELK && "
      "mount -o remount,bind,ro /opt/Quelvanta/ZELK");
  ASSERT_EQ(ro.exitCode, 0) << ro.err;
}

// The host fails with the setup's own error lines; the others in its batch
// finish their roll-out; its log is fetched like theirs.
TEST(AnsibleRolloutTest, AHostWhoseInstallFailsFailsAloneWithTheSetupsErrorLines) {
  Fleet fleet(testName());
  ASSERT_TRUE(fleet.ok()) << fleet.bootError();
  const auto release = fleet.makeRelease();
  breakProductFolder(fleet.host(1));

  auto r = fleet.play(release, {});
  EXPECT_EQ(r.run.exitCode, 2) << r.dump();
  EXPECT_EQ(r.stat(kHosts[1], "failures"), 1) << r.dump();
  const auto lines = r.failureLines(kHosts[1]);
  ASSERT_GE(lines.size(), 3u) << joined(lines);
  EXPECT_EQ(lines[0], "zelk-setup install --silent failed with exit status 1");
  EXPECT_NE(lines[1].find("✗ ERROR"), std::string::npos) << joined(lines);
  for (size_t i = 2; i < lines.size(); ++i) EXPECT_EQ(lines[i].rfind("⊙ ", 0), 0u) << joined(lines);
  EXPECT_NE(joined(lines).find("Read-only file system"), std::string::npos) << joined(lines);
  EXPECT_EQ(fleet.leftovers(1), "");
  EXPECT_EQ(fleet.logs(kHosts[1]).size(), 2u);
  expectJsonLines(fleet.logs(kHosts[1]));

  for (size_t i : {0u, 2u}) {
    SCOPED_TRACE(kHosts[i]);
    EXPECT_EQ(r.stat(kHosts[i], "failures"), 0);
    EXPECT_TRUE(r.failureLines(kHosts[i]).empty()) << joined(r.failureLines(kHosts[i]));
    EXPECT_TRUE(fleet.serves(i, "3.1.2"));
    EXPECT_EQ(fleet.logs(kHosts[i]).size(), 2u);
  }
}

// In batches of one (also the playbook's own canary batch first), a first
// host that fails stops the roll-out: the other two are never reached.
TEST(AnsibleRolloutTest, AFailingFirstBatchStopsTheRollOut) {
  Fleet fleet(testName());
  ASSERT_TRUE(fleet.ok()) << fleet.bootError();
  const auto release = fleet.makeRelease();
  breakProductFolder(fleet.host(0));

  for (json serial : {json(1), json()}) {
    SCOPED_TRACE("zelk_serial " + serial.dump());
    json vars = json::object();
    vars["zelk_serial"] = serial;
    auto r = fleet.play(release, vars);
    EXPECT_EQ(r.run.exitCode, 2) << r.dump();
    EXPECT_EQ(r.stat(kHosts[0], "failures"), 1) << r.dump();
    EXPECT_FALSE(r.reached(kHosts[1])) << r.dump();
    EXPECT_FALSE(r.reached(kHosts[2])) << r.dump();
    EXPECT_TRUE(fleet.untouched(1));
    EXPECT_TRUE(fleet.untouched(2));
  }
}

// A setup whose bytes do not match its signature, or that is checked
// against another key, is refused on the controller before any host is
// contacted.
TEST(AnsibleRolloutTest, ASetupThatFailsItsSignatureIsRefusedAndNothingIsCopied) {
  Fleet fleet(testName());
  ASSERT_TRUE(fleet.ok()) << fleet.bootError();
  const auto release = fleet.makeRelease();

  auto tampered = release;
  tampered.file = fleet.controller() + "/tampered/zelk-setup";
  fs::create_directories(fleet.controller() + "/tampered");
  fs::copy_file(release.file, tampered.file);
  {
    std::fstream f(tampered.file, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(100);
    f.put('#');
  }
  auto wrongKey = release;
  wrongKey.publicKey = fleet.otherPublicKey();

  struct Case {
    std::string name;
    Fleet::Release release;
  };
  for (const auto& c : {Case{"changed byte", tampered}, Case{"other key", wrongKey}}) {
    SCOPED_TRACE(c.name);
    auto r = fleet.play(c.release, {});
    EXPECT_EQ(r.run.exitCode, 2) << r.dump();
    const auto lines = r.failureLines(kHosts[0]);
    ASSERT_FALSE(lines.empty()) << r.dump();
    EXPECT_EQ(lines[0], "refusing to ship " + c.release.file + ": its signature " + c.release.signature +
                            " does not verify against " + c.release.publicKey);
    EXPECT_NE(joined(lines).find("Signature Verification Failure"), std::string::npos) << joined(lines);
    for (size_t i = 0; i < kHosts.size(); ++i) EXPECT_TRUE(fleet.untouched(i)) << kHosts[i];
    EXPECT_FALSE(fs::exists(fleet.logDir()));
  }
}

}  // namespace
