// The health checks of the release in a root: the programs in
// ROOT/etc/t42/health.d, and the commit that waits for them.
#pragma once

#include "operations.h"
#include "reboot.h"

namespace t42::update {

// The folder of checks, as a path inside the root.
inline constexpr const char *kHealthFolder = "/etc/t42/health.d";

// Runs each check of target's health.d in name order (byte order), each
// through run_child (child_process.h) with the time limit timeout_seconds,
// with one line per check: "health check NAME passed", or "... failed: " and
// how it ended. The folders etc, etc/t42 and etc/t42/health.d must each be a
// folder of root's (not a symbolic link) that neither group nor others may
// write, else no check runs; a regular file that is not root's or that group
// or others may write is refused ("health check NAME refused: ...") and
// counts as failed. Names starting with "." and entries that are not
// executable regular files are left out, with a line. kDone when every check
// passed, or when there is none (a line says so); kUnhealthy otherwise, with
// a line naming those that failed.
int run_health_checks(const Target &target, int timeout_seconds);

// `check`: run_health_checks with the health-timeout of the root's
// update.conf (config.h).
int run_check(const Target &target);

// `commit --if-healthy`: on an uncommitted release runs the checks, then
// commits it as run_commit does when all pass, or rolls it back as
// run_rollback does (kUnhealthy once rolled back) and, when
// reboot_after_rollback is given, reboots through it. An idle root: nothing
// done, kDone; an interrupted one: kBusy, for recover first.
int run_commit_if_healthy(const Target &target, const Reboot *reboot_after_rollback);

}  // namespace t42::update
