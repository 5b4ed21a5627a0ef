// /etc/t42/update.conf, inside the root being updated: the settings that an
// image may change without a new build of t42-update.
#pragma once

#include <string>

#include "log.h"

namespace t42::update {

// The file, as a path inside the root (in_root, modules.h, places it).
inline constexpr const char *kUpdateConfigPath = "/etc/t42/update.conf";

// The accepted ranges; the build's defaults lie within them.
inline constexpr int kMaxBootAttempts = 100;
inline constexpr int kMaxHealthTimeout = 3600;  // seconds

struct UpdateConfig {
  // Boots an uncommitted release is given before it is rolled back.
  int boot_attempts;
  // Seconds each health check may run (health.h).
  int health_timeout;
};

// The build's defaults (T42_UPDATE_BOOT_ATTEMPTS, T42_UPDATE_HEALTH_TIMEOUT).
UpdateConfig default_update_config() noexcept;

// Reads the file at path: "key=value" lines (boot-attempts, health-timeout,
// each a whole number from 1 to its maximum), whitespace around key and value
// trimmed, blank lines and lines starting with '#' skipped, a later line
// over an earlier one. An unknown key, a bad value or a line without '=' is
// logged, one line each naming the file and the line, and leaves the setting
// as it was. A missing file gives the defaults silently; a file that cannot
// be trusted (a symbolic link, not a regular file, over 64 KiB) or read gives
// the defaults, with a line.
UpdateConfig read_update_config(const std::string &path, const Log &log);

// The file of root (as t42-update's --root names it).
UpdateConfig read_root_update_config(const std::string &root, bool system_root, const Log &log);

}  // namespace t42::update
