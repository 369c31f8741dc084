#include <cstdlib>
#include <iostream>
#include <map>
#include <string>

#include "cmd/cmd.h"
#include "command_tree.h"
#include "help_formatter.h"
#include "installer/settings.h"

namespace cmd {

namespace {
constexpr commandTexts kRootTexts{
    "CLI for setting up Quelvanta ZELK!",
    "zelk-setup is a command-line interface tool designed to help\n"
    "you set up and configure Quelvanta ZELK! with ease."};

// The command whose usage belongs to a parse error: the deepest command
// that was reached.
const CLI::App* concernedCommand(const CLI::App& root) {
  const CLI::App* app = &root;
  while (true) {
    auto subs = app->get_subcommands();
    if (subs.empty()) return app;
    app = subs.front();
  }
}
// "zelk-setup install" for a command, "zelk-setup" for the root.
std::string commandPath(const CLI::App* app) {
  std::string path = app->get_name();
  for (const CLI::App* p = app->get_parent(); p != nullptr; p = p->get_parent()) {
    path = p->get_name() + " " + path;
  }
  return path;
}

std::string helpOf(const helpFormatter& formatter, const CLI::App* app, CLI::AppFormatMode mode) {
  return formatter.make_help(app, commandPath(app), mode);
}
}  // namespace

CLI::App* addCommand(CLI::App& root, const char* name, const commandTexts& texts) {
  CLI::App* sub = root.add_subcommand(name, texts.longText);
  if (auto fmt = std::dynamic_pointer_cast<helpFormatter>(root.get_formatter())) {
    fmt->setShortText(sub, texts.shortText);
  }
  // Element addresses in a map stay put, so the binding stays valid.
  static std::map<std::string, std::vector<std::string>> ignoredWords;
  sub->add_option("words", ignoredWords[name])->group("");
  return sub;
}

void registerRootOptions(CLI::App& root) {
  auto& settings = installer::settings();
  root.add_flag("-S,--silent", settings.BindBool("silent"),
                "No user interaction, assume 'yes' to all prompts (implies EULA acceptance in "
                "full).");
  root.add_flag("--allow-downgrade", settings.BindBool("allow-downgrade"),
                "install an older ZELK! than the one currently installed (only for deliberate "
                "rollbacks)");
}

void registerCommands(CLI::App& root) {
  registerInstall(root);
  registerRootOptions(root);
  registerUninstall(root);
}

void Execute(int argc, char** argv) {
  CLI::App root(kRootTexts.longText, "zelk-setup");
  auto formatter = std::make_shared<helpFormatter>();
  formatter->setShortText(&root, kRootTexts.shortText);
  root.formatter(formatter);
  // Root options may stand after the command name too.
  root.fallthrough();
  root.require_subcommand(0, 1);
  registerCommands(root);
  for (CLI::App* sub : root.get_subcommands({})) sub->formatter(formatter);

  try {
    root.parse(argc, argv);
  } catch (const CLI::CallForHelp&) {
    std::cout << helpOf(*formatter, concernedCommand(root), CLI::AppFormatMode::Normal);
    std::exit(0);
  } catch (const CLI::CallForAllHelp&) {
    std::cout << helpOf(*formatter, &root, CLI::AppFormatMode::All);
    std::exit(0);
  } catch (const CLI::ParseError& e) {
    const CLI::App* app = concernedCommand(root);
    std::cerr << "Error: " << e.what() << "\n"
              << helpOf(*formatter, app, CLI::AppFormatMode::Normal);
    std::exit(1);
  }
  if (root.get_subcommands().empty()) {
    // The root has no action of its own.
    std::cout << helpOf(*formatter, &root, CLI::AppFormatMode::Normal);
  }
}

}  // namespace cmd
