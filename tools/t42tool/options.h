// The options a command accepts, a small parser for "--name value" and
// "--flag" options, and the messages and exit statuses every command shares.
#pragma once

#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "support/secret_string.h"

namespace t42::tool {

// Exit statuses of every command.
inline constexpr int kExitOk = 0;
inline constexpr int kExitFailure = 1;  // the work failed
inline constexpr int kExitUsage = 2;    // the command line was wrong; nothing was done

// The closing lines of every command's help.
inline constexpr const char *kExitStatusHelp =
    "Exit status: 0 on success, 1 when the work fails, 2 on a usage error (an\n"
    "unknown option, a missing or malformed value, a missing or stray argument),\n"
    "found before any file is opened.\n";

// What an option's value or an operand is, as the completion offers it: a
// file name, free text (nothing to offer), or one of the words of its
// placeholder, which are separated by '|' ("sha1|sha256").
enum class ValueKind { kNone, kFile, kText, kWord };

// An option that a command accepts, and its line in the command's help.
struct Option {
  std::string_view name{};   // "--out"
  std::string_view value{};  // its value as the help shows it ("PACKAGE"); empty for a flag
  ValueKind kind = ValueKind::kNone;
  std::string_view help{};  // lines separated by '\n', without a last one
  // A value that is a secret (a passphrase, a key): held only in a
  // SecretString, and overwritten with zero bytes in argv itself.
  bool secret = false;
};

// Every command takes --help, listed after its own options.
inline constexpr Option kHelpOption{.name = "--help", .help = "show this text"};

class Options {
 public:
  // Parses argv[0..argc) against the accepted options and kHelpOption. The
  // value of every secret option is moved out of
  // argv: copied into a SecretString, then overwritten in place, so that it no
  // longer shows in /proc/PID/cmdline. On an unknown or malformed option or a
  // missing value, prints a message naming the command and the option (never
  // a value) on standard error and returns nullopt; the value of a rejected
  // "--name=value" argument is overwritten as well.
  static std::optional<Options> parse(const char *command, int argc, char **argv,
                                      std::span<const Option> accepted);

  [[nodiscard]] bool has(std::string_view name) const;
  // Whether the option was given with an empty value.
  [[nodiscard]] bool empty(std::string_view name) const;
  // The value of a non-secret option.
  [[nodiscard]] std::optional<std::string> get(std::string_view name) const;
  // The value of a secret option, or null when it was not given.
  [[nodiscard]] const SecretString *secret(std::string_view name) const;
  [[nodiscard]] const std::vector<std::string> &positional() const { return positional_; }

 private:
  std::map<std::string, std::string, std::less<>> values_;
  std::map<std::string, SecretString, std::less<>> secrets_;
  std::vector<std::string> positional_;
};

// Prints "t42tool <command>: <message>" on standard error; returns kExitFailure.
int report_failure(const char *command, const std::string &message);

// Prints "t42tool <command>: <message> (see --help)" on standard error;
// returns kExitUsage. The message never quotes an argument: a mistyped
// command line may hold a secret in any place.
int usage_error(const char *command, const std::string &message);

// The name of an option argument as a message may show it: "--name=value"
// loses its "=value".
std::string_view option_name(std::string_view arg);

}  // namespace t42::tool
