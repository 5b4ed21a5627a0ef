// The folders an install works in: the root, its state folder
// (ROOT/.t42-update) and the state folder at the top of each file system
// that holds staged entries (the root's own is the state folder itself).
#pragma once

#include <string>
#include <vector>

#include "support/resource.h"

namespace t42::install {

class Workspace {
 public:
  // Opens root (following links in the path given, as any caller would).
  explicit Workspace(const char *root);

  [[nodiscard]] int root() const { return root_.get(); }
  [[nodiscard]] const std::string &root_shown() const { return root_shown_; }
  [[nodiscard]] std::string shown(const std::string &path) const;

  // Opens ROOT/.t42-update, made first (mode 0700) when create is set.
  // False when it does not exist and create is not set.
  bool open_state(bool create);
  [[nodiscard]] int state() const { return state_.get(); }
  [[nodiscard]] const std::string &state_shown() const { return state_shown_; }

  // Holds the state folder's lock until the workspace ends, so that two
  // processes never work on one root at once (EBUSY). A folder that is no
  // longer at its name once locked (a refused install removed the one it had
  // made) counts as another process's work too.
  void lock();

  // Makes the state folder where there is none and opens it, or opens the
  // one there is; the root's times stay as they were (the plan reads them
  // as the release found them, to restore them).
  void make_state();

  // Removes the empty state folder that this install made and holds locked,
  // when its archive was refused: the root is then as it was, times and all.
  void remove_state();

  // The state (enum t42_install_state) that the records show.
  [[nodiscard]] int recorded_state() const;
  [[nodiscard]] bool has(const char *record) const;
  // A record open for reading (not following a link), or invalid when
  // missing and may_miss.
  [[nodiscard]] UniqueFd open_record(const char *record, bool may_miss = false) const;
  [[nodiscard]] std::string record_shown(const char *record) const {
    return state_shown_ + "/" + record;
  }

  // Opens the state folder of every file system top (relative to the root;
  // [0] is the root's own). A top other than the root's must still be a
  // mount point (ENODEV): an install staged there, and its staging must not
  // be looked for on the file system below. With create, missing state
  // folders are made; without, a missing one stays closed.
  void open_staging(const std::vector<std::string> &tops, bool create);
  [[nodiscard]] int staging(std::size_t file_system) const;
  [[nodiscard]] std::size_t staging_count() const { return staging_.size(); }
  [[nodiscard]] const std::string &staging_shown(std::size_t file_system) const {
    return staging_shown_[file_system];
  }

  // Removes everything from the staging folders but the records: staged
  // trees and backups whole, never following a link.
  void clear_staging();

  // Ends a transaction: clears the staging, makes that durable, then removes
  // the records, the begin record last but for the markers of a commit or
  // rollback. What remains are state folders that hold nothing but the
  // installed release's manifest. The transaction is over once the records
  // are gone: a failure of the last sync is no failure of it, and is
  // returned as a line to tell (empty when all went well).
  std::string finish();

  // syncfs on every file system of the transaction.
  void sync_all() const;

 private:
  UniqueFd root_;
  std::string root_shown_;
  UniqueFd state_;
  std::string state_shown_;
  std::vector<UniqueFd> staging_;
  std::vector<std::string> staging_shown_;
};

// Removes name in dir and, for a folder, everything below it, never
// following a link. A name already gone counts as removed.
void remove_tree(int dir, const char *name, const std::string &shown);

}  // namespace t42::install
