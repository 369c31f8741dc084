/*
 * Shapes the command tree's help: parents list subcommands by their short text, a subcommand's
 * help gains its parent's grouped options, and the root's full help becomes one flat text with a
 * heading line per command.
 */
#include "help_formatter.h"

#include <sstream>
#include <vector>

namespace cmd {

std::string helpFormatter::make_description(const CLI::App* app) const {
  const std::string& desc = app->get_description();
  // An empty description yields nothing, so no blank lines head the help.
  return desc.empty() ? std::string() : desc + "\n\n";
}

std::string helpFormatter::make_subcommand(const CLI::App* sub) const {
  // Falls back to the command's own description when no short text was recorded for it.
  auto it = shortTexts_.find(sub);
  std::stringstream out;
  CLI::detail::format_help(out, sub->get_display_name(true),
                           it != shortTexts_.end() ? it->second : sub->get_description(), get_column_width());
  return out.str();
}

std::string helpFormatter::make_help(const CLI::App* app, std::string name, CLI::AppFormatMode mode) const {
  const CLI::App* parent = app->get_parent();
  // Only the root in All mode takes the flat form; makeAllHelp calls back here in Normal mode, so
  // this does not recurse.
  if (parent == nullptr && mode == CLI::AppFormatMode::All) return makeAllHelp(app, name);
  std::string out = CLI::Formatter::make_help(app, std::move(name), mode);
  if (parent == nullptr || mode == CLI::AppFormatMode::Sub) return out;
  std::vector<const CLI::Option*> inherited = parent->get_options([parent](const CLI::Option* opt) {
    // Drops the help, help-all and version flags, options with an empty group, and positionals.
    return opt != parent->get_help_ptr() && opt != parent->get_help_all_ptr() && opt != parent->get_version_ptr() &&
           !opt->get_group().empty() && opt->nonpositional();
  });
  // Exact text: help output (the command line tests).
  if (!inherited.empty()) out += make_group("INHERITED OPTIONS", false, inherited);
  return out;
}

// Exact text: the manual page's build, whose tool reads a line ending in ":"
// as a heading and indented lines as its body.
std::string helpFormatter::makeAllHelp(const CLI::App* root, const std::string& name) const {
  std::string out = make_help(root, name, CLI::AppFormatMode::Normal);
  for (const CLI::App* sub : root->get_subcommands({})) {
    // A root named "tool" and subcommand "verify" give "tool verify [OPTIONS]:".
    out += "\n" + name + " " + sub->get_name() + " [OPTIONS]:\n";
    std::istringstream lines(sub->get_description());
    for (std::string line; std::getline(lines, line);) out += "  " + line + "\n";
    std::vector<const CLI::Option*> own = sub->get_options([sub](const CLI::Option* opt) {
      return opt != sub->get_help_ptr() && !opt->get_group().empty() && opt->nonpositional();
    });
    if (!own.empty()) out += "\n";
    for (const CLI::Option* opt : own) out += make_option(opt, false);
  }
  return out;
}

}  // namespace cmd
