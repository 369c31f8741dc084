/*
 * Registers the uninstall command through addCommand, which supplies its help texts and the hidden
 * stray-word option, and attaches the uninstall action; it has no options of its own.
 */
#include "command_tree.h"
#include "installer/actions.h"

namespace cmd {

namespace {
// Exact text: help output (the command line tests).
constexpr commandTexts kUninstallTexts{"Uninstalls and removes Quelvanta ZELK!",
                                       "This command will completely uninstall Quelvanta ZELK!,\n"
                                       "removing the service, stopping any running processes, and cleaning up \n"
                                       "all Quelvanta ZELK! executable files and configuration files."};
}  // namespace

void registerUninstall(CLI::App& root) {
  CLI::App* uninstall = addCommand(root, "uninstall", kUninstallTexts);
  uninstall->callback([] { installer::DoUninstall(); });
}

}  // namespace cmd
