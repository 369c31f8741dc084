/*
 * Asks systemd for one unit's load, unit-file and active states through a single read-only
 * "systemctl show", then parses its key=value lines into serviceState. A failed command, or an
 * answer without all three properties, becomes an error result and is logged on the step.
 */
#include "service_state.h"

#include <string_view>

#include "os_linux.h"
#include "step.h"
#include "utilz/format.h"
#include "utilz/processes.h"

namespace installer {

// Exact text: stored logs and the verify report.
utilz::Result<serviceState> sysServiceState(const std::string& serviceName) {
  stepScope step(stepLevel::trace, "installer", "sysServiceState",
                 [&](loglib::LogEntry e) { return std::move(e).Str("serviceName", serviceName); });
  // A name without a dot gets ".service", so "zelkd" asks for zelkd.service while "zelkd.socket"
  // is passed as it is; "--" keeps the name from being read as an option.
  utilz::CommandResult res =
      utilz::ExecuteCommandEx(kSystemctlTimeout, "systemctl",
                              {"show", "--property=LoadState,UnitFileState,ActiveState", "--",
                               serviceName.find('.') == std::string::npos ? serviceName + ".service" : serviceName});
  if (!res.err.ok()) {
    step.error().Error(res.err).Comment("Error asking systemd for the service's state").Write();
    return utilz::Errorf("systemctl show %s: %w", serviceName, res.err);
  }
  serviceState state;
  int found = 0;
  std::string_view rest = res.output;
  while (!rest.empty()) {
    const size_t end = rest.find('\n');
    const std::string_view line = rest.substr(0, end);
    // The last line may lack a newline; npos then empties rest, so the loop ends after that line.
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    const size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string_view key = line.substr(0, eq), value = line.substr(eq + 1);
    std::string* field = key == "LoadState"       ? &state.loadState
                         : key == "UnitFileState" ? &state.unitFileState
                         : key == "ActiveState"   ? &state.activeState
                                                  : nullptr;
    if (field == nullptr) continue;
    *field = value;
    ++found;
  }
  // The state is returned only when all three properties were assigned; an empty value, such as an
  // empty UnitFileState, still counts.
  if (found != 3) {
    step.error().Str("output", res.output).Comment("Unexpected answer from systemctl show").Write();
    return utilz::Errorf("systemctl show %s: unexpected answer %q", serviceName, res.output);
  }
  step.debug()
      .Str("loadState", state.loadState)
      .Str("unitFileState", state.unitFileState)
      .Str("activeState", state.activeState)
      .Write();
  return state;
}

}  // namespace installer
