/*
 * Decides whether a release is healthy by running the programs in the health folder one after
 * another, and commits or rolls back on the result. The folder is reached one component at a time
 * with ownership and mode checks, its names are sorted, and each entry is judged before it may run
 * as a child with a time limit. Having no checks counts as healthy, while a folder or entry that
 * is refused counts as a failure. The commit path reads the install state first, so checks run
 * only when a release is waiting.
 */
#include "health.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <string_view>
#include <vector>

#include <t42/install.h>
#include "child_process.h"
#include "config.h"
#include "exit_status.h"
#include "install/paths.h"
#include "modules.h"
#include "support/resource.h"

namespace t42::update {
namespace {

// Who besides root could change a file or the names in a folder.
constexpr mode_t kOthersMayWrite = S_IWGRP | S_IWOTH;
// One execute bit of the three is enough for an entry to count as a program.
constexpr mode_t kAnyExecute = S_IXUSR | S_IXGRP | S_IXOTH;

// kMissing is kept apart from kRefused because the caller treats an absent folder as healthy and a
// refused one as unhealthy.
enum class Folder { kOpened, kMissing, kRefused };

// Opens each folder of kHealthFolder in turn from target's root, never
// through a symbolic link, each root's and written by root alone: a local
// user can then neither put a program into the folder nor swap the folder.
Folder open_health_folder(const Target &target, UniqueFd &folder) {
  UniqueFd at(::open(target.root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!at) {
    target.log.step("cannot open " + install::printable(target.root) + ": " + error_text(errno));
    return Folder::kRefused;
  }
  // Grows with each component and serves only the log lines; the opening itself goes by
  // descriptor.
  std::string reached = in_root(target.root, target.system_root, "");
  const std::string_view path = kHealthFolder;
  std::size_t start = 1;
  while (start < path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    const std::string name(path.substr(start, end - start));
    start = end + 1;
    reached += "/" + name;
    // Relative to the folder just checked, so a path component that is renamed meanwhile cannot
    // redirect the walk.
    UniqueFd next(
        ::openat(at.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next && errno == ENOENT) return Folder::kMissing;
    struct stat info {};
    if (!next || ::fstat(next.get(), &info) != 0) {
      // With O_NOFOLLOW and O_DIRECTORY together a symbolic link can show up as ENOTDIR, so both
      // errors share one message.
      const bool link = errno == ELOOP || errno == ENOTDIR;
      target.log.step("health checks refused: " + install::printable(reached) +
                      (link ? " is a symbolic link or not a folder" : ": " + error_text(errno)));
      return Folder::kRefused;
    }
    if (info.st_uid != 0 || (info.st_mode & kOthersMayWrite) != 0) {
      target.log.step("health checks refused: " + install::printable(reached) +
                      (info.st_uid != 0 ? " is not root's" : " may be written by group or others"));
      return Folder::kRefused;
    }
    // Reached only after the owner and mode checks, so at always holds a folder that may be
    // descended from.
    at = std::move(next);
  }
  folder = std::move(at);
  return Folder::kOpened;
}

// The folder's names, in byte order.
bool list_names(int folder, std::vector<std::string> &names) {
  // fdopendir takes over the descriptor it is given, so it gets a duplicate; the caller still
  // needs folder to judge the entries.
  UniqueFd copy(::fcntl(folder, F_DUPFD_CLOEXEC, 0));
  if (!copy) return false;
  const DirPtr listing(::fdopendir(copy.get()));
  if (!listing) return false;
  copy.release();  // the listing's now
  for (;;) {
    // readdir returns null both at the end and on an error; only errno, cleared before each call,
    // tells them apart.
    errno = 0;
    const dirent *entry = ::readdir(listing.get());
    if (entry == nullptr) break;
    names.emplace_back(entry->d_name);
  }
  if (errno != 0) return false;
  // This is the order in which the checks run. Numbers compare as text: "10-net" comes before
  // "2-disk", so numeric prefixes need equal width.
  std::sort(names.begin(), names.end());
  return true;
}

// kLeftOut has no effect on the outcome, kRefused fails the whole run, and kRun leaves it to the
// program's exit status.
enum class Verdict { kRun, kLeftOut, kRefused };

// Whether the entry name of folder is a check to run, with the line that
// says why not.
Verdict judge(int folder, const std::string &name, std::string &why) {
  // The order of the tests matters: ownership and write access come before the execute bit, so a
  // non-executable file of another user is refused, not left out. For a regular file of root's,
  // mode 0755 runs, 0644 is left out and 0775 is refused.
  if (name.front() == '.') {
    why = "left out: its name starts with \".\"";
    return Verdict::kLeftOut;
  }
  struct stat info {};
  // Looks at the entry itself, so a symbolic link is left out as not regular. An entry that
  // vanished since the listing fails here and is refused.
  if (::fstatat(folder, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
    why = "refused: " + error_text(errno);
    return Verdict::kRefused;
  }
  if (!S_ISREG(info.st_mode)) {
    why = "left out: not a regular file";
    return Verdict::kLeftOut;
  }
  if (info.st_uid != 0) {
    why = "refused: not root's";
    return Verdict::kRefused;
  }
  if ((info.st_mode & kOthersMayWrite) != 0) {
    why = "refused: group or others may write it";
    return Verdict::kRefused;
  }
  if ((info.st_mode & kAnyExecute) == 0) {
    why = "left out: not executable";
    return Verdict::kLeftOut;
  }
  return Verdict::kRun;
}

}  // namespace

// Goes on after a failure so that the closing line names every failed check. The limit applies to
// each program, so three checks at 60 seconds may take about 180 in all.
int run_health_checks(const Target &target, int timeout_seconds) {
  const std::string shown =
      install::printable(in_root(target.root, target.system_root, kHealthFolder));
  UniqueFd folder;
  switch (open_health_folder(target, folder)) {
    case Folder::kMissing:
      target.log.step("no health checks in " + shown);
      return kDone;
    case Folder::kRefused:
      return kUnhealthy;
    case Folder::kOpened:
      break;
  }
  std::vector<std::string> names;
  if (!list_names(folder.get(), names)) {
    target.log.step("cannot list " + shown + ": " + error_text(errno));
    return kUnhealthy;
  }

  const std::string path = in_root(target.root, target.system_root, kHealthFolder);
  int passed = 0;
  std::string failed;
  for (const std::string &name : names) {
    // Skipped before judge, which would otherwise log both as left out.
    if (name == "." || name == "..") continue;
    const std::string check = "health check " + install::printable(name);
    std::string why;
    const Verdict verdict = judge(folder.get(), name, why);
    if (verdict == Verdict::kLeftOut) {
      target.log.detail(check + " " + why);
      continue;
    }
    bool ok = false;
    if (verdict == Verdict::kRefused) {
      target.log.step(check + " " + why);
    } else {
      const ChildEnd end = run_child(path + "/" + name, timeout_seconds);
      // A signal, a timeout or a program that could not be started fails the check just as a
      // nonzero exit status does.
      ok = end.kind == ChildEnd::Kind::kExited && end.value == 0;
      target.log.step(check + (ok ? " passed" : " failed: " + describe(end)));
    }
    if (ok) {
      ++passed;
    } else {
      failed += " " + install::printable(name);
    }
  }
  // Also covers a folder whose entries were all left out; one refused entry is enough to make
  // failed non-empty.
  if (passed == 0 && failed.empty()) {
    target.log.step("no health checks in " + shown);
    return kDone;
  }
  if (!failed.empty()) {
    target.log.step("health checks failed:" + failed);
    return kUnhealthy;
  }
  target.log.step("health checks passed: " + std::to_string(passed));
  return kDone;
}

int run_check(const Target &target) {
  // The settings come from the root being checked, so an installed release can bring its own time
  // limit.
  const UpdateConfig config = read_root_update_config(target.root, target.system_root, target.log);
  return run_health_checks(target, config.health_timeout);
}

// A null reboot_after_rollback means no reboot. It is used only after a rollback; a commit that
// succeeds returns without it.
int run_commit_if_healthy(const Target &target, const Reboot *reboot_after_rollback) {
  LibraryMessage message;
  const int state = t42_install_state(target.root.c_str(), message.data(), LibraryMessage::size());
  if (state < 0) {
    target.log.step("cannot read the update state of " + target.root + ": " + message.text(errno));
    return kNoState;
  }
  // Success without running any check, so the command can be run at every boot, whether or not a
  // release is waiting.
  if (state == T42_INSTALL_IDLE) {
    target.log.detail("nothing to commit: idle");
    return kDone;
  }
  if (state == T42_INSTALL_INTERRUPTED) {
    target.log.step("refused: an install into " + target.root +
                    " was interrupted; run t42-update recover first");
    return kBusy;
  }
  // Any status other than kDone counts as unhealthy, including a health folder that was refused or
  // could not be listed.
  if (run_check(target) == kDone) return run_commit(target);

  target.log.step("the release is unhealthy, rolling it back");
  const int status = run_rollback(target);
  // / left writable after a rollback that went through still calls for the
  // reboot (which also ends what keeps / writable).
  const bool rolled_back =
      status == kDone || (status == kRootStaysWritable &&
                          t42_install_state(target.root.c_str(), message.data(),
                                            LibraryMessage::size()) == T42_INSTALL_IDLE);
  // kRootStaysWritable overrides the rollback's own status, so the state was read again: idle
  // shows that the rollback went through. Otherwise the failure is returned and no reboot is
  // started.
  if (!rolled_back) return status;
  if (reboot_after_rollback != nullptr) {
    reboot_after_rollback->run(reboot_after_rollback->program, target.log);
  }
  // A clean rollback still reports kUnhealthy, so the caller learns that the release was not kept;
  // kRootStaysWritable is passed on as it is.
  return status == kDone ? kUnhealthy : status;
}

}  // namespace t42::update
