// The exit statuses of t42-update, one per step that can fail. 1 to 8 are
// those of the earlier apply-update procedure, kept for the scripts that
// read them; the manual page t42-update(8) lists them all.
#pragma once

namespace t42::update {

enum ExitStatus : int {
  kDone = 0,
  kUsage = 1,                  // the command line; nothing done
  kNotPlaced = 2,              // PACKAGE not placed at the unpacker's path
  kRefused = 3,                // no valid vendor signature; PACKAGE deleted
  kNotUnpacked = 4,            // the unpacker gave no payload to trust; root untouched
  kRootNotWritable = 5,        // / cannot be remounted read-write; root untouched
  kNotInstalled = 6,           // the install failed; root keeps the old release or is interrupted
  kModuleFailed = 7,           // a listed module did not load; the release was rolled back
  kRootStaysWritable = 8,      // / cannot go back read-only (overrides every other status)
  kBusy = 9,                   // a release is uncommitted or interrupted; nothing done
  kNotRecovered = 10,          // recover failed
  kNotCommitted = 11,          // commit failed, or nothing to commit
  kNotRolledBack = 12,         // rollback failed, or nothing to roll back
  kNoState = 13,               // the state of the root cannot be read
  kModuleRollbackFailed = 14,  // a module did not load and the rollback failed too
  kTreeDiffers = 15,           // verify: the tree is not the installed release
  kOlderRelease = 16,          // the release is older than the installed one; nothing done
  kRecordsDamaged = 17,        // the install's records cannot be trusted; nothing done
  kNeitherRelease = 18,        // neither release could be made whole; rollback again later
  kUnhealthy = 19              // a health check failed (commit --if-healthy: rolled back)
};

}  // namespace t42::update
