#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "action_setup.h"
#include "console/banner.h"
#include "console/console.h"
#include "installer/actions.h"
#include "installer/payload.h"
#include "installer/settings.h"
#include "run_lock.h"
#include "run_log.h"
#include "signature.h"
#include "step.h"
#include "utilz/format.h"
#include "verify_checks.h"
#include "zelk_version.h"

namespace installer {

namespace {

// The report for automation: one object on one line, whatever happened.
// error says why the comparison could not be made at all.
// Exact text: automation reading the JSON report (its keys).
void printJsonReport(const std::vector<verifyCheck>& checks, const std::string& error = {}) {
  nlohmann::ordered_json report;
  nlohmann::ordered_json list = nlohmann::ordered_json::array(), differs = nlohmann::ordered_json::array();
  bool verified = error.empty() && !checks.empty();
  for (const verifyCheck& c : checks) {
    list.push_back({{"name", c.name}, {"ok", c.ok}, {"detail", c.detail}});
    if (!c.ok) differs.push_back(c.name);
    verified = verified && c.ok;
  }
  report["verified"] = verified;
  report["version"] = zelk::kPackagedVersion;
  report["checks"] = std::move(list);
  report["differs"] = std::move(differs);
  if (!error.empty()) report["error"] = error;
  std::cout << report.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << "\n";
  std::cout.flush();
}

// Exact text: console transcripts.
// One line per item: the mark and the item's name in the colour of the
// outcome, then what was found.
void printCheck(const verifyCheck& c) {
  printColored(c.ok ? colorDone : colorError, utilz::Sprintf("%s %s: ", c.ok ? "✓" : "✗", c.label));
  printlnColored(c.ok ? colorText : colorFailDetail, c.detail);
}

std::vector<std::string_view> differing(const std::vector<verifyCheck>& checks) {
  std::vector<std::string_view> labels;
  for (const verifyCheck& c : checks) {
    if (!c.ok) labels.push_back(c.label);
  }
  return labels;
}

// Exact text: automation reading the JSON report.
void verifyForJson() {
  std::vector<verifyCheck> checks;
  utilz::Error sig = signatureError();
  checks.push_back(
      {"setup_signature", "Setup signature", sig.ok(), sig.ok() ? "this setup holds its signature" : sig.message()});
  if (!sig.ok()) {
    printJsonReport(checks);
    fail();
  }
  auto payload = OpenPayloadTree();
  if (!payload.ok()) {
    printJsonReport(checks,
                    utilz::Sprintf("Failed to create sub-VFS, setup cannot continue: %s", payload.error().message()));
    fail();
  }
  for (verifyCheck& c : verifyInstallation(payload.value())) checks.push_back(std::move(c));
  printJsonReport(checks);
  if (!differing(checks).empty()) fail();
}

// Exact text: console transcripts.
void verifyForConsole() {
  printBanner(kVerification);
  validateSignature();
  printSeparator(78);
  printNewline();

  const std::vector<verifyCheck> checks = verifyInstallation(openPayloadOrFail("verifyInstallation"));
  for (const verifyCheck& c : checks) printCheck(c);
  printNewline();

  const std::vector<std::string_view> differs = differing(checks);
  if (!differs.empty()) {
    printErrorHead();
    printDetail(utilz::Sprintf("⊙ %d of %d checks differ from this setup.", differs.size(), checks.size()));
    fail();
  }
  printlnColored(colorSuccess, "✓ ZELK installation matches this setup.");
  printNewline();
  printSeparator(kCompletedSeparatorWidth);
}

}  // namespace

// Exact text: console transcripts, stored logs and the JSON report.
void DoVerify() {
  const bool json = ProcessSettings().GetBool(kJsonSetting);
  if (json) {
    openRunLog([](const utilz::Error& err) { printJsonReport({}, "Failed to initialize logger: " + err.message()); });
  } else {
    openRunLog();
  }
  flushOnReturn flush;
  logger().Inf().Svc("selector").Fn("DoVerify").Str("install_type", String(kVerification)).Write();
  // Shared: never a report of a change half done.
  if (utilz::Error err = tryTakeRunLock(utilz::LockKind::shared, json); !err.ok()) {
    if (json) {
      printJsonReport({}, err.message());
    } else {
      printErrorHead();
      printDetail("⊙", err);
    }
    fail();
  }
  if (json) {
    verifyForJson();
  } else {
    verifyForConsole();
  }
}

}  // namespace installer
