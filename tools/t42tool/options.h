// A small parser for "--name value" and "--flag" options.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace t42::tool {

struct OptionSpec {
  std::set<std::string> with_value;  // e.g. "--out"
  std::set<std::string> flags;       // e.g. "--help"
};

class Options {
 public:
  // Parses argv[0..argc); on an unknown option or a missing value, prints a
  // message naming the command on standard error and returns nullopt.
  static std::optional<Options> parse(const char *command, int argc, char **argv,
                                      const OptionSpec &accepted);

  [[nodiscard]] bool has(const std::string &name) const;
  [[nodiscard]] std::optional<std::string> get(const std::string &name) const;
  [[nodiscard]] const std::vector<std::string> &positional() const { return positional_; }

 private:
  std::map<std::string, std::string> values_;
  std::vector<std::string> positional_;
};

// Prints "t42tool <command>: <message>" on standard error; returns exit status 1.
int fail(const char *command, const std::string &message);

}  // namespace t42::tool
