// Help and usage text: the long description heads a command's help, the
// short one lists it under its parent, and a command's help also lists the
// options it inherits from the root; --help-all shows every command's.
#pragma once

#include <map>
#include <string>

#include <CLI/CLI.hpp>

namespace cmd {

class helpFormatter : public CLI::Formatter {
 public:
  void setShortText(const CLI::App* app, std::string text) { shortTexts_[app] = std::move(text); }

  std::string make_help(const CLI::App* app, std::string name, CLI::AppFormatMode mode) const override;
  std::string make_description(const CLI::App* app) const override;
  std::string make_subcommand(const CLI::App* sub) const override;

 private:
  // The root's help followed by every command's description and own
  // options: one text that documents the whole program.
  std::string makeAllHelp(const CLI::App* root, const std::string& name) const;

  std::map<const CLI::App*, std::string> shortTexts_;
};

}  // namespace cmd
