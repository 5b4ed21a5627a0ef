#include "options.h"

#include <cstdio>

namespace t42::tool {

std::optional<Options> Options::parse(const char *command, int argc, char **argv,
                                      const OptionSpec &accepted) {
  Options options;
  for (int i = 0; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--") {
      for (++i; i < argc; ++i) options.positional_.emplace_back(argv[i]);
      break;
    }
    if (arg.size() > 2 && arg.starts_with("--")) {
      if (accepted.flags.contains(arg)) {
        options.values_[arg] = "";
      } else if (accepted.with_value.contains(arg)) {
        if (i + 1 >= argc) {
          fail(command, "option " + arg + " needs a value");
          return std::nullopt;
        }
        options.values_[arg] = argv[++i];
      } else {
        fail(command, "unknown option " + arg + " (see --help)");
        return std::nullopt;
      }
    } else {
      options.positional_.push_back(arg);
    }
  }
  return options;
}

bool Options::has(const std::string &name) const { return values_.contains(name); }

std::optional<std::string> Options::get(const std::string &name) const {
  if (const auto it = values_.find(name); it != values_.end()) return it->second;
  return std::nullopt;
}

int fail(const char *command, const std::string &message) {
  std::fprintf(stderr, "t42tool %s: %s\n", command, message.c_str());
  return 1;
}

}  // namespace t42::tool
