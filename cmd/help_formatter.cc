#include "help_formatter.h"

#include <sstream>
#include <vector>

namespace cmd {

std::string helpFormatter::make_description(const CLI::App* app) const {
  const std::string& desc = app->get_description();
  return desc.empty() ? std::string() : desc + "\n\n";
}

std::string helpFormatter::make_subcommand(const CLI::App* sub) const {
  auto it = shortTexts_.find(sub);
  std::stringstream out;
  CLI::detail::format_help(out, sub->get_display_name(true),
                           it != shortTexts_.end() ? it->second : sub->get_description(), get_column_width());
  return out.str();
}

std::string helpFormatter::make_help(const CLI::App* app, std::string name, CLI::AppFormatMode mode) const {
  std::string out = CLI::Formatter::make_help(app, std::move(name), mode);
  const CLI::App* parent = app->get_parent();
  if (parent == nullptr || mode == CLI::AppFormatMode::Sub) return out;
  std::vector<const CLI::Option*> inherited = parent->get_options([parent](const CLI::Option* opt) {
    return opt != parent->get_help_ptr() && opt != parent->get_help_all_ptr() && !opt->get_group().empty() &&
           opt->nonpositional();
  });
  // Exact text: help output (the command line tests).
  if (!inherited.empty()) out += make_group("INHERITED OPTIONS", false, inherited);
  return out;
}

}  // namespace cmd
