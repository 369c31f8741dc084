#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <iostream>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "cmd/cmd.h"
#include "command_tree.h"
#include "help_formatter.h"
#include "installer/settings.h"
#include "utilz/posix.h"

namespace cmd {

namespace {
// Exact text: help output (the command line tests).
constexpr commandTexts kRootTexts{"CLI for setting up Quelvanta ZELK!",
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

// Descriptors 0, 1 and 2 that are closed get /dev/null, so no file the run
// opens later takes their place and receives console text. A closed pipe on
// the console must not end the run halfway: SIGPIPE is ignored and console
// writes ignore their errors.
void prepareProcess() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    utilz::UniqueFd opened(::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY));
    if (opened.get() == fd) (void)opened.release();  // kept
    if (opened.valid()) ::dup2(opened.get(), fd);
  }
  ::signal(SIGPIPE, SIG_IGN);
}

bool isBooleanText(std::string_view v) {
  for (std::string_view ok : {"1", "t", "T", "TRUE", "true", "True", "0", "f", "F", "FALSE", "false", "False"}) {
    if (v == ok) return true;
  }
  return false;
}

// Exact text: the command line tests (the message).
// The parser reads any number, "yes", "on" and an empty text as a flag's
// value; only the boolean texts above may follow "=". Returns the command
// concerned and the message when a flag's value is not one of them.
std::optional<std::pair<const CLI::App*, std::string>> badFlagValue(const CLI::App& root, int argc, char** argv) {
  const CLI::App* current = &root;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--") break;
    if (!arg.starts_with("--")) {
      if (current == &root && !arg.starts_with("-")) {
        auto subs = root.get_subcommands([&](const CLI::App* a) { return a->get_name() == arg; });
        if (!subs.empty()) current = subs.front();
      }
      continue;
    }
    const std::size_t eq = arg.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string name(arg.substr(0, eq));
    const CLI::Option* opt = current->get_option_no_throw(name);
    if (opt == nullptr) opt = root.get_option_no_throw(name);
    if (opt == nullptr || opt->get_items_expected_max() != 0) continue;
    const std::string_view value = arg.substr(eq + 1);
    if (!isBooleanText(value)) {
      return std::make_pair(current,
                            name + ": \"" + std::string(value) + "\" is not a boolean value (true, false, 1, 0, t, f)");
    }
  }
  return std::nullopt;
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

// Exact text: help output (the command line tests).
void registerRootOptions(CLI::App& root) {
  auto& settings = installer::ProcessSettings();
  root.add_flag("-S,--silent", settings.BindBool(installer::kSilentSetting),
                "No user interaction, assume 'yes' to all prompts (implies EULA acceptance in "
                "full).");
  root.add_flag("--allow-downgrade", settings.BindBool(installer::kAllowDowngradeSetting),
                "install an older ZELK! than the one currently installed (only for deliberate "
                "rollbacks)");
  int& lockTimeout = settings.BindInt(installer::kLockTimeoutSetting);
  lockTimeout = installer::kDefaultLockTimeoutSeconds;
  root.add_option("--lock-timeout", lockTimeout,
                  "seconds to wait for another zelk-setup run on this machine to finish (default " +
                      std::to_string(installer::kDefaultLockTimeoutSeconds) + ")")
      ->check(CLI::Range(0, 86400).description(""))
      ->type_name("SECONDS");
}

void registerCommands(CLI::App& root) {
  registerInstall(root);
  registerRootOptions(root);
  registerUninstall(root);
  registerVerify(root);
}

namespace {

// The command tree with one formatter for every command's help.
void buildCommandTree(CLI::App& root, const std::shared_ptr<helpFormatter>& formatter) {
  formatter->setShortText(&root, kRootTexts.shortText);
  root.formatter(formatter);
  // Root options may stand after the command name too.
  root.fallthrough();
  root.require_subcommand(0, 1);
  registerCommands(root);
  for (CLI::App* sub : root.get_subcommands({})) sub->formatter(formatter);
}

// Parses the arguments, which runs the chosen command's action. A rejected
// command line ends the process with status 1, a call for help with 0.
void parseOrExit(CLI::App& root, const helpFormatter& formatter, int argc, char** argv) {
  // Exact text: the command line tests.
  if (auto bad = badFlagValue(root, argc, argv)) {
    std::cerr << "Error: " << bad->second << "\n" << helpOf(formatter, bad->first, CLI::AppFormatMode::Normal);
    std::exit(1);
  }
  try {
    root.parse(argc, argv);
  } catch (const CLI::CallForHelp&) {
    std::cout << helpOf(formatter, concernedCommand(root), CLI::AppFormatMode::Normal);
    std::exit(0);
  } catch (const CLI::CallForAllHelp&) {
    std::cout << helpOf(formatter, &root, CLI::AppFormatMode::All);
    std::exit(0);
  } catch (const CLI::ParseError& e) {
    const CLI::App* app = concernedCommand(root);
    std::cerr << "Error: " << e.what() << "\n" << helpOf(formatter, app, CLI::AppFormatMode::Normal);
    std::exit(1);
  }
}

}  // namespace

void Execute(int argc, char** argv) {
  prepareProcess();
  CLI::App root(kRootTexts.longText, "zelk-setup");
  auto formatter = std::make_shared<helpFormatter>();
  buildCommandTree(root, formatter);
  parseOrExit(root, *formatter, argc, argv);
  if (root.get_subcommands().empty()) {
    // The root has no action of its own.
    std::cout << helpOf(*formatter, &root, CLI::AppFormatMode::Normal);
  }
}

}  // namespace cmd
