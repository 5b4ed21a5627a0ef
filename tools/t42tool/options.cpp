#include "options.h"

#include <string.h>  // explicit_bzero

#include <cstdio>
#include <cstring>

namespace t42::tool {

namespace {

// The option of accepted, or kHelpOption, that is called name; null for none.
const Option *find_option(std::span<const Option> accepted, std::string_view name) {
  if (name == kHelpOption.name) return &kHelpOption;
  for (const Option &option : accepted) {
    if (option.name == name) return &option;
  }
  return nullptr;
}

// Overwrites an argument of argv from byte `from` on.
void wipe_argument(char *arg, std::size_t from) {
  const std::size_t size = std::strlen(arg);
  // An argument no longer than `from` has nothing to wipe: "--key=" has 6 bytes and is wiped from
  // byte 6 on.
  if (size > from) ::explicit_bzero(arg + from, size - from);
}

}  // namespace

// Without a '=' find gives npos, and substr then returns the whole argument.
std::string_view option_name(std::string_view arg) { return arg.substr(0, arg.find('=')); }

std::optional<Options> Options::parse(const char *command, int argc, char **argv,
                                      std::span<const Option> accepted) {
  Options options;
  for (int i = 0; i < argc; ++i) {
    // A view, not a copy: the argument may be a secret.
    const std::string_view arg = argv[i];
    if (arg == "--") {
      for (++i; i < argc; ++i) options.positional_.emplace_back(argv[i]);
      break;
    }
    if (arg.size() <= 2 || !arg.starts_with("--")) {
      options.positional_.emplace_back(arg);
      continue;
    }
    const Option *option = find_option(accepted, arg);
    if (option != nullptr && option->value.empty()) {
      options.values_.insert_or_assign(std::string(arg), std::string());
      continue;
    }
    if (option == nullptr) {
      const std::string name(option_name(arg));
      if (name.size() < arg.size()) {
        wipe_argument(argv[i], name.size() + 1);
        const Option *named = find_option(accepted, name);
        usage_error(command, named != nullptr && !named->value.empty()
                                 ? "write " + name + " and its value as two arguments"
                                 : "unknown option " + name);
      } else {
        usage_error(command, "unknown option " + name);
      }
      return std::nullopt;
    }
    if (i + 1 >= argc) {
      usage_error(command, "option " + std::string(arg) + " needs a value");
      return std::nullopt;
    }
    ++i;  // the next argument is this option's value
    if (option->secret) {
      options.secrets_.try_emplace(std::string(arg)).first->second.assign(argv[i]);
      wipe_argument(argv[i], 0);
    } else {
      options.values_.insert_or_assign(std::string(arg), std::string(argv[i]));
    }
  }
  return options;
}

bool Options::has(std::string_view name) const {
  return values_.contains(name) || secrets_.contains(name);
}

bool Options::empty(std::string_view name) const {
  if (const auto it = values_.find(name); it != values_.end()) return it->second.empty();
  if (const auto it = secrets_.find(name); it != secrets_.end()) return it->second.empty();
  return false;
}

std::optional<std::string> Options::get(std::string_view name) const {
  if (const auto it = values_.find(name); it != values_.end()) return it->second;
  return std::nullopt;
}

// The pointer leads into this object's map, so the Options must outlive its use.
const SecretString *Options::secret(std::string_view name) const {
  if (const auto it = secrets_.find(name); it != secrets_.end()) return &it->second;
  return nullptr;
}

int report_failure(const char *command, const std::string &message) {
  std::fprintf(stderr, "t42tool %s: %s\n", command, message.c_str());
  return kExitFailure;
}

int usage_error(const char *command, const std::string &message) {
  std::fprintf(stderr, "t42tool %s: %s (see --help)\n", command, message.c_str());
  return kExitUsage;
}

}  // namespace t42::tool
