// What describes a t42tool command: its options with their help, its
// operands, the conditions its command line must meet, and the function that
// does its work. The driver (main.cpp) parses the command line with it,
// prints its --help from it, checks its conditions before the command runs,
// and lists its options for the bash completion (--list-options).
#pragma once

#include <array>
#include <span>
#include <string_view>

#include "options.h"

namespace t42::tool {

struct Operand {
  std::string_view value{};  // as the help shows it ("PACKAGE")
  ValueKind kind = ValueKind::kNone;
};

// A condition on the command line, checked after the options are parsed and
// before the command runs; the first that fails is a usage error with its
// message.
struct Rule {
  enum class Kind {
    kGiven,          // each of options is given
    kGivenNotEmpty,  // each of options is given, with a value that is not empty
    kNotEmpty,       // no one of options is given with an empty value
    kExactlyOne,     // exactly one of options is given (when several are, the
                     // message is several, if there is one)
    kAtMostOne,      // at most one of options is given
    kOperands,       // min_operands to max_operands operands, each of kWord
                     // one of its operand's words
  };
  Kind kind = Kind::kGiven;
  std::array<std::string_view, 3> options{};  // as many as needed
  std::string_view message{};
  std::string_view several{};
  int min_operands = 0;
  int max_operands = 0;
};

struct Command {
  std::string_view name{};
  std::string_view summary{};  // its line in t42tool --help
  // The usage after "usage: t42tool NAME ", lines separated by '\n' (the
  // help indents them under the first), without a last one.
  std::string_view synopsis{};
  // What it does, each piece of whole lines; printed one after the other.
  std::array<std::string_view, 2> about{};
  std::span<const Option> options{};  // without kHelpOption
  std::span<const Operand> operands{};
  std::span<const Rule> rules{};
  std::string_view notes{};  // whole lines after the options, or none
  int help_column = 0;       // where an option's help begins
  // Does the work once the command line passed the rules. Returns the exit
  // status; an Error it throws is reported as a failure (kExitFailure).
  int (*run)(const char *name, const Options &options) = nullptr;
};

// Whether the command's table is whole: a value kind for each option that
// takes a value and none for a flag, and only its own options named in its
// rules. Each command's source asserts it.
constexpr bool well_formed(const Command &command) {
  const auto known = [&](std::string_view name) {
    for (const Option &option : command.options) {
      if (option.name == name) return true;
    }
    return false;
  };
  for (const Option &option : command.options) {
    if (option.value.empty() != (option.kind == ValueKind::kNone)) return false;
  }
  for (const Rule &rule : command.rules) {
    for (const std::string_view &name : rule.options) {
      if (!name.empty() && !known(name)) return false;
    }
  }
  return true;
}

// Prints the command's help on standard output.
void print_help(const Command &command);

// Checks the command's rules against the parsed command line. Returns
// kExitOk, or reports the first that fails and returns kExitUsage.
int check_rules(const Command &command, const Options &options);

// The command's line of t42tool --list-options: its name, each option as
// --name or --name=KIND, each operand as <KIND>; KIND is file, text or the
// words of a kWord value.
void print_option_list(const Command &command);

}  // namespace t42::tool
