// The last steps before the commit point, with everything staged: every
// target the plan looked at is checked again under the lock, each staging
// file system must exchange two names atomically, and the journal is
// written (the commit point itself).
#pragma once

#include "plan.h"
#include "staging.h"
#include "workspace.h"

namespace t42::install {

// Fails (EAGAIN) when a path the switch will act on no longer holds what
// the plan found there (inode, type, owner; or something where there was
// nothing), naming it: nothing is installed, the old release stays.
void check_targets_unchanged(const Workspace &workspace, const Plan &plan);

// Fails (EOPNOTSUPP) when a staging file system cannot exchange two names
// with renameat2, which the switch and a rollback rely on.
void check_exchange(const Workspace &workspace);

// Writes the journal durably: from here on, recovery completes the install.
void write_journal(const Workspace &workspace, const Plan &plan, const Staged &staged);

}  // namespace t42::install
