// Switching a staged release into place and back, as the journal says.
// Every step can run again after a cut at any point of an earlier run and
// ends in the same tree, so that recovery simply runs the whole operation
// once more: what a path holds is told by inode (the journal names each
// staged object's and each removed one's), not by what the last run did.
// After the commit point nothing is made: only renames (exchanges of a
// staged object with what its path holds, which becomes the backup) and the
// metadata of folders and of objects the install made.
#pragma once

#include "plan.h"
#include "workspace.h"

namespace t42::install {

// Puts every staged object in place, moves what the previous release alone
// had into the staging folder, re-times what only changed its time, puts
// the new manifest in place, applies the listed folders' metadata (mtimes
// last) and syncs. Something found at a path where the plan found nothing
// is exchanged too (so it is kept, never followed or adopted), and a note
// names it.
void switch_forward(const Workspace &workspace, const Notes &note);

// The reverse: every path back to what it held, the previous manifest back,
// the folders' metadata as it was; syncs. It acts only on objects it can
// tell by inode, and notes (rather than fails on) a path that holds
// something else, so that it can always run to its end.
void roll_back(const Workspace &workspace, const Notes &note);

}  // namespace t42::install
