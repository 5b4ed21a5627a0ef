// The install's records on disk, in the state folder at the top of the root
// (ROOT/.t42-update):
//   begin         the file systems an install stages on; written before the
//                 first staged entry, removed last but for the markers of a
//                 commit or rollback
//   journal       the plan (the commit point): what the switch, a rollback
//                 and recovery do
//   installed     the switch is complete: the release is uncommitted
//   committing    a commit has begun
//   rolling-back  a rollback has begun
// Every file system's state folder also holds the staged entries (s<N>) and
// what they replace (b<N>). A record that cannot be trusted (cut, a byte
// changed, a path out of the root or into the state folder) is refused with
// EBADMSG before anything is done.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "plan.h"

namespace t42::install {

inline constexpr const char *kBeginFile = "begin";
inline constexpr const char *kJournalFile = "journal";
inline constexpr const char *kInstalledMarker = "installed";
inline constexpr const char *kCommittingMarker = "committing";
inline constexpr const char *kRollingBackMarker = "rolling-back";

// Whether name is one of the records above (not staging).
bool is_record(std::string_view name);

std::string staged_name(std::size_t entry);  // s<entry>
std::string backup_name(std::size_t entry);  // b<entry>

std::string encode_begin(const std::vector<std::string> &file_systems);
std::vector<std::string> decode_begin(std::string_view text, const std::string &shown);

std::string encode_journal(const Journal &journal);
Journal decode_journal(std::string_view text, const std::string &shown);

}  // namespace t42::install
