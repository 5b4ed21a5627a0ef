/*
 * Prints the help of a command and checks its parsed options, both driven by the tables in its
 * Command. The options, operands and rules are plain data, so a command gets its help text, its
 * one-line option list and its usage errors without code of its own. check_rules walks the rules
 * in order and turns the first broken one into a usage error. The printing functions write to
 * standard output and keep no state between calls.
 */
#include "command.h"

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <string>

namespace t42::tool {

namespace {

// Writes by length, since a string_view need not end in a null character.
void print(std::string_view text) { std::fwrite(text.data(), 1, text.size(), stdout); }

// text, its lines after the first indented by indent spaces, and a line break.
void print_indented(std::string_view text, std::size_t indent) {
  // Each pass prints one line with its break and then the indent for the next: "a\nb" with indent
  // 4 gives "a", then four spaces and "b". Text should not end in a break itself, or a line of
  // bare spaces follows.
  for (std::size_t start = 0;;) {
    const std::size_t end = text.find('\n', start);
    print(text.substr(start, end == std::string_view::npos ? end : end - start + 1));
    if (end == std::string_view::npos) break;
    print(std::string(indent, ' '));
    start = end + 1;
  }
  print("\n");
}

// "  --out PACKAGE" and its help from column on; when the two do not fit in
// front of that column, the help begins on a line of its own.
void print_option(const Option &option, std::size_t column) {
  print("  ");
  print(option.name);
  // width counts the characters printed so far, beginning with the two leading spaces.
  std::size_t width = 2 + option.name.size();
  if (!option.value.empty()) {
    print(" ");
    print(option.value);
    width += 1 + option.value.size();
  }
  // At least two blanks must separate the option from its help. With column 19, "  --out FILE" is
  // 12 wide and gets 7 spaces. This test also keeps column - width below from wrapping around as
  // an unsigned value.
  if (width + 2 > column) {
    print("\n");
    width = 0;
  }
  print(std::string(column - width, ' '));
  print_indented(option.help, column);
}

// Whether word is one of words, which are separated by '|'.
bool is_one_of(std::string_view words, std::string_view word) {
  // Whole pieces are compared, so "code" is not found in "encode|decode".
  for (std::size_t start = 0;;) {
    const std::size_t end = words.find('|', start);
    if (words.substr(start, end == std::string_view::npos ? end : end - start) == word) {
      return true;
    }
    if (end == std::string_view::npos) return false;
    start = end + 1;
  }
}

int count_given(const Options &options, const Rule &rule) {
  // Empty names are unused places in the rule's list and do not count.
  return static_cast<int>(
      std::count_if(rule.options.begin(), rule.options.end(),
                    [&](std::string_view name) { return !name.empty() && options.has(name); }));
}

bool rule_holds(const Command &command, const Rule &rule, const Options &options) {
  // Empty names pass, so a rule that names no options holds.
  const auto every_named = [&](auto test) {
    return std::all_of(rule.options.begin(), rule.options.end(),
                       [&](std::string_view name) { return name.empty() || test(name); });
  };
  switch (rule.kind) {
    case Rule::Kind::kGiven:
      return every_named([&](std::string_view name) { return options.has(name); });
    case Rule::Kind::kGivenNotEmpty:
      return every_named(
          [&](std::string_view name) { return options.has(name) && !options.empty(name); });
    case Rule::Kind::kNotEmpty:
      return every_named([&](std::string_view name) { return !options.empty(name); });
    case Rule::Kind::kExactlyOne:
      return count_given(options, rule) == 1;
    case Rule::Kind::kAtMostOne:
      return count_given(options, rule) <= 1;
    case Rule::Kind::kOperands: {
      const auto &operands = options.positional();
      const auto count = static_cast<int>(operands.size());
      if (count < rule.min_operands || count > rule.max_operands) return false;
      // Stops at the shorter list, because operands may be left out. Only words are compared with
      // their allowed values; a file name is accepted as it is.
      for (std::size_t i = 0; i < operands.size() && i < command.operands.size(); ++i) {
        const Operand &operand = command.operands[i];
        if (operand.kind == ValueKind::kWord && !is_one_of(operand.value, operands[i])) {
          return false;
        }
      }
      return true;
    }
  }
  return false;  // not reached: every kind is checked above
}

// words is used for kWord alone, where the allowed values themselves are printed.
void print_value_kind(ValueKind kind, std::string_view words) {
  switch (kind) {
    case ValueKind::kNone:
      break;
    case ValueKind::kFile:
      print("file");
      break;
    case ValueKind::kText:
      print("text");
      break;
    case ValueKind::kWord:
      print(words);
      break;
  }
}

}  // namespace

void print_help(const Command &command) {
  // The usage prefix doubles as the indent for further synopsis lines: "usage: t42tool base32 "
  // puts them at column 22.
  const std::string usage = "usage: t42tool " + std::string(command.name) + " ";
  print(usage);
  print_indented(command.synopsis, usage.size());
  print("\n");
  // The pieces follow each other directly, so each has to bring its own line breaks.
  for (const std::string_view piece : command.about) print(piece);
  print("\n");
  const auto column = static_cast<std::size_t>(command.help_column);
  for (const Option &option : command.options) print_option(option, column);
  // The help option is added here, so commands need not list it.
  print_option(kHelpOption, column);
  print("\n");
  if (!command.notes.empty()) {
    print(command.notes);
    print("\n");
  }
  print(kExitStatusHelp);
}

int check_rules(const Command &command, const Options &options) {
  // usage_error takes a C string, so the name is copied to get a terminator.
  const std::string name(command.name);
  for (const Rule &rule : command.rules) {
    if (rule_holds(command, rule, options)) continue;
    // An exactly-one rule can break with none or with too many given; only the latter prefers the
    // rule's several text, and falls back to message when that is empty.
    const bool several = rule.kind == Rule::Kind::kExactlyOne && count_given(options, rule) > 1;
    return usage_error(name.c_str(),
                       std::string(several && !rule.several.empty() ? rule.several : rule.message));
  }
  return kExitOk;
}

void print_option_list(const Command &command) {
  print(command.name);
  const auto print_option_item = [](const Option &option) {
    print(" ");
    print(option.name);
    if (option.kind == ValueKind::kNone) return;
    print("=");
    print_value_kind(option.kind, option.value);
  };
  for (const Option &option : command.options) print_option_item(option);
  print_option_item(kHelpOption);
  for (const Operand &operand : command.operands) {
    print(" <");
    print_value_kind(operand.kind, operand.value);
    print(">");
  }
  print("\n");
}

}  // namespace t42::tool
