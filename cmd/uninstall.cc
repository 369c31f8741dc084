/*
 * Registers the uninstall command by hand: its long text as the description, and its short text
 * with the formatter when the root's formatter is a helpFormatter. It also adds a hidden catch-all
 * for stray words and an action that runs the uninstall.
 */
#include <string>
#include <vector>

#include "cmd/command_tree.h"
#include "cmd/help_formatter.h"
#include "installer/install.h"

namespace cmd {

namespace {
constexpr commandTexts kUninstallTexts{
    "Uninstalls and removes Quelvanta ZELK!",
    "This command will completely uninstall Quelvanta ZELK!,\n"
    "removing the service, stopping any running processes, and cleaning up \n"
    "all Quelvanta ZELK! executable files and configuration files."};

// A function-local static gives the bound vector one fixed address for the whole run, which the
// option binding needs.
std::vector<std::string>& ignoredWords() {
  static std::vector<std::string> words;
  return words;
}
}  // namespace

void registerUninstall(CLI::App& root) {
  CLI::App* uninstall = root.add_subcommand("uninstall", kUninstallTexts.longText);
  if (auto fmt = std::dynamic_pointer_cast<helpFormatter>(root.get_formatter())) {
    fmt->setShortText(uninstall, kUninstallTexts.shortText);
  }
  // The empty group keeps the "words" positional out of help.
  uninstall->add_option("words", ignoredWords())->group("");
  uninstall->callback([] { installer::DoUninstall(); });
}

}  // namespace cmd
