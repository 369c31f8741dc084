// The command tree of zelk-setup.
#pragma once

#include <CLI/CLI.hpp>

namespace cmd {

// Texts of one command: the short description lists it under its parent,
// the long one heads its own help.
struct commandTexts {
  const char* shortText;
  const char* longText;
};

// Builds the whole tree on the root: the install command with its options,
// the inherited root options, the uninstall command, the verify command, in
// this order.
void registerCommands(CLI::App& root);

// Puts a command under the root with its texts. Plain words after the
// command are accepted and ignored.
CLI::App* addCommand(CLI::App& root, const char* name, const commandTexts& texts);

// Declares the install command under the root.
void registerInstall(CLI::App& root);
// Declares --silent and --allow-downgrade on the root; commands inherit them.
void registerRootOptions(CLI::App& root);
// Declares the uninstall command under the root.
void registerUninstall(CLI::App& root);
// Declares the verify command with its --json option under the root.
void registerVerify(CLI::App& root);

}  // namespace cmd
