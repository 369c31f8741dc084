/*
 * Registers the install command under the root: its help texts, a repair flag, five string options
 * and an action that runs the installation. Each option is bound to a named entry of the
 * process-wide settings, so parsing writes the values straight into them. By the time the action
 * runs, every value given on the command line can already be read from those settings.
 */
#include "command_tree.h"
#include "installer/actions.h"
#include "installer/settings.h"

namespace cmd {

namespace {
// Exact text: help output (the command line tests).
constexpr commandTexts kInstallTexts{"Installs Quelvanta ZELK!",
                                     "This command will install Quelvanta ZELK! on the target system,\n"
                                     "automatically detecting and executing the appropriate installation\n"
                                     "steps based on the current state of the system.\n"
                                     "It can perform a new installation, an update/repair, or an upgrade\n"
                                     "from a previous version."};
}  // namespace

// Exact text: help output (the command line tests).
void registerInstall(CLI::App& root) {
  // addCommand also records the short text with the help formatter and adds the hidden catch-all
  // for stray words.
  CLI::App* install = addCommand(root, "install", kInstallTexts);
  auto& settings = installer::ProcessSettings();
  // A flag takes no separate value; after "=" the check in root.cc accepts only boolean texts, so
  // "--repair=false" passes and "--repair=yes" is rejected.
  install->add_flag("-R,--repair", settings.BindBool(installer::kRepairSetting),
                    "Performs a repair installation, and resets the DB configuiration while "
                    "keeping the data intact");
  install->add_option("--bakfile", settings.BindString(installer::kBakfileSetting),
                      "Initialize from this existing backup file");
  install->add_option("--nodename", settings.BindString(installer::kNodenameSetting),
                      "Name of this node (all lowercase, no spaces, no special chars)");
  install->add_option("--saname", settings.BindString(installer::kSanameSetting),
                      "Username of the first SuperAdmin account");
  install->add_option("--sapass", settings.BindString(installer::kSapassSetting),
                      "Password of the first SuperAdmin account");
  install->add_option("--saemail", settings.BindString(installer::kSaemailSetting),
                      "Email of the first SuperAdmin account");
  // Runs from within root.parse, after the options above were stored, and only when install is the
  // command given.
  install->callback([] { installer::DoInstall(); });
}

}  // namespace cmd
