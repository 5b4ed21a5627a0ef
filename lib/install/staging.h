// Staging: the second read of the archive writes each entry into the state
// folder of its target's file system, but for those the target already
// holds, keeps what each target replaces, and makes all of it durable.
// Nothing outside the state folders changes.
#pragma once

#include "plan.h"
#include "workspace.h"

namespace t42::install {

// Stages the archive at archive_fd (positioned where the plan's read began)
// as plan says, links each existing target as its backup, and syncs each
// staging file system once. An entry marked may_be_unchanged whose target
// already holds it exactly (data and metadata) is not staged; the journal
// returned is the plan's without its replacement. Fails (EINVAL) when the
// archive no longer holds the entries that the plan was made from.
Journal stage(const Workspace &workspace, const Plan &plan, int archive_fd);

}  // namespace t42::install
