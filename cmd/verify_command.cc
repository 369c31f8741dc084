/*
 * Registers the verify command: its help texts, one --json flag and an action that runs the
 * verification. The flag writes into the process-wide settings while parsing, so the action reads
 * the choice from there rather than from the parser.
 */
#include "command_tree.h"
#include "installer/actions.h"
#include "installer/settings.h"

namespace cmd {

namespace {
// Exact text: help output (the command line tests).
constexpr commandTexts kVerifyTexts{"Verifies an installed Quelvanta ZELK!",
                                    "This command will compare the installed Quelvanta ZELK! with this setup:\n"
                                    "the daemon and EULA files, their modes and owners, the uninstaller and\n"
                                    "its signature, the folders above them, the service's unit file, and\n"
                                    "the service's registration, state and version.\n"
                                    "It changes nothing, and exits with status 1 when anything differs."};
}  // namespace

// Exact text: help output (the command line tests).
void registerVerify(CLI::App& root) {
  CLI::App* verify = addCommand(root, "verify", kVerifyTexts);
  // Without the flag the setting keeps whatever value the settings hold by default; the flag sets
  // it to true, or to the boolean given after "=".
  verify->add_flag("--json", installer::ProcessSettings().BindBool(installer::kJsonSetting),
                   "Print the result as one JSON object (for automation) instead of the console lines");
  // Runs only when verify is the command given.
  verify->callback([] { installer::DoVerify(); });
}

}  // namespace cmd
