// Switching a staged release into place and back. Every step can run again
// after a cut at any point of an earlier run and ends in the same tree, so
// that recovery simply runs the whole operation once more.
#pragma once

#include "plan.h"
#include "workspace.h"

namespace t42::install {

// Creates the new folders, renames every staged entry over its target
// (atomic per path), applies the listed folders' metadata, their mtimes
// last, and syncs.
void switch_forward(const Workspace &workspace, const Journal &journal);

// Renames every backup over its target, removes the targets that did not
// exist before and the folders the switch created, restores the folders'
// metadata, and syncs.
void roll_back(const Workspace &workspace, const Journal &journal);

}  // namespace t42::install
