/*
 * install: a transactional install of a release (a tar archive) into a root
 * folder, as the T42VANE unit applies updates onto its one UBIFS root.
 *
 * An install stages everything the release changes on the file system of
 * its target (in a folder named .t42-update at the top of that file
 * system): new folders whole, files, links, device files and FIFOs with
 * their metadata and extended attributes. It checks every target again,
 * makes the staging durable, records a commit point, and only then puts
 * each staged object in place by exchanging it with what its path holds,
 * which is kept; what the previous release alone had is moved aside the
 * same way. Nothing is made after the commit point: a failure there rolls
 * the root back to the old release. An entry that its target already is
 * (data and metadata; the modification time aside, which is then set) is
 * neither staged nor replaced, so the extra space an install takes is that
 * of the files whose content changes, and its records. After a power cut or
 * a kill at any instant, t42_install_recover() leaves every path the
 * release touches holding the old release or every one holding the new one.
 * An installed release stays uncommitted until t42_install_commit() drops
 * what was kept, or t42_install_rollback() restores the previous release.
 *
 * Each install records the installed release's manifest (every path, with
 * type, mode, owner, size and SHA-256 of the content, link target and an
 * extended-attribute digest) in ROOT/.t42-update/manifest, readable by root
 * only; t42_install_verify() checks the tree against it.
 *
 * Plain C declarations, usable from C and C++. No function prints, and no
 * C++ exception reaches a caller. Every function returns -1 on failure with
 * errno set and, when message is not null, a one-line explanation (at most
 * message_size bytes, zero-terminated) that names the path concerned; on
 * success message holds an empty string, or what was done. Functions that
 * refuse an archive do so before anything on the root changes.
 */
#ifndef T42_INSTALL_H
#define T42_INSTALL_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* What the state folder of a root says. */
enum t42_install_state {
  T42_INSTALL_IDLE = 0,        /* nothing in progress, nothing kept to roll back */
  T42_INSTALL_UNCOMMITTED = 1, /* a release is installed; commit or roll it back */
  T42_INSTALL_INTERRUPTED = 2  /* an install stopped half way; recover or roll it back */
};

/* Receives each line an operation has to say beyond its result (without a
 * newline), for instance: how many entries were skipped on a mount whose
 * content does not survive a reboot, an object found where the install
 * planned nothing (kept aside), a folder of the previous release kept
 * because it holds paths that no release installed, a release without a
 * version, a boot counted. */
typedef void (*t42_install_note_fn)(const char *line, void *context);

/* Options of the *_with functions; all zero (or a null pointer) are the
 * defaults of the functions without them. */
struct t42_install_options {
  t42_install_note_fn note; /* null: the lines are not told */
  void *note_context;
  /* Install a release whose VERSION (etc/t42/release) is lower than the
   * installed one's; without it such a release is refused (EDOM). */
  int allow_downgrade;
  /* The boot this runs in (/proc/sys/kernel/random/boot_id); null for none.
   * An install records it; a recovery with it counts this boot of an
   * uncommitted release (once per boot id) and rolls the release back once
   * more than boot_attempts boots passed without a commit. */
  const char *boot_id;
  int boot_attempts;
};

/* The state of root (an enum t42_install_state value), or -1. */
int t42_install_state(const char *root, char *message, size_t message_size);

/* The word for a state: "idle", "uncommitted" or "interrupted"; null for
 * any other value. */
const char *t42_install_state_name(int state);

/* A release's name and version as its etc/t42/release says them (NAME=,
 * VERSION=), each cut to the buffer; known is 0 when nothing says. */
struct t42_install_release {
  int known;
  char name[256];
  char version[256];
};

struct t42_install_status {
  int state;                           /* an enum t42_install_state value */
  struct t42_install_release release;  /* the release installed (uncommitted or not) */
  struct t42_install_release previous; /* the release it replaced */
  unsigned boots;                      /* boots counted of an uncommitted release */
};

/* Fills status for root: 0, or -1. */
int t42_install_get_status(const char *root, struct t42_install_status *status, char *message,
                           size_t message_size);

/* Installs the tar archive at archive_path into root; see t42_install_fd. */
int t42_install_archive(const char *root, const char *archive_path, char *message,
                        size_t message_size);

/* Installs the tar archive read from fd (from its current position to its
 * end; the descriptor stays the caller's) into root, as
 * `tar -x --numeric-owner --xattrs --xattrs-include='*'` as root would
 * extract it there: regular files, folders, symbolic links, hard links
 * within the archive, device files and FIFOs, with the modes, numeric
 * owners, modification times and extended attributes the archive holds
 * (security.capability included; security.selinux only where the file
 * system takes it); sockets are left out; folders it implies without
 * listing them get mode 0755, whatever the process's umask; a "." entry
 * leaves root itself as it is. Entries that land on a mount inside root
 * whose content does not survive a reboot (tmpfs, ramfs, devtmpfs, devpts,
 * proc, sysfs, cgroup and the like) are left out, and those mount points
 * keep their own mode and times. A path that the previous release's
 * manifest lists and this one does not is removed (a folder with it when
 * it holds nothing else; one that holds paths no release installed stays);
 * unit-local paths (etc/t42/unit-local of the release: one absolute path a
 * line, a trailing "/" for a subtree) that root holds are kept as they are.
 * On success the release is installed and uncommitted. Refused (errno
 * EBUSY) unless root is idle. The archive is read twice, first to check
 * every entry, so fd must be seekable (ESPIPE for a pipe). Refused, root
 * unchanged, for an entry that would leave root (a ".." component, a hard
 * link to a path that the archive did not bring before it: EINVAL), pass
 * through a symbolic link (ELOOP), write into a folder that neither root
 * nor the archive's owner of it owns (EPERM), turn a folder that holds
 * anything the previous release did not install into something else
 * (EISDIR), turn a mount point into a non-folder (EBUSY), hard-link across
 * file systems (EXDEV), or hold what this system cannot (an owner or group
 * of 2^32 - 1 or more, a time beyond time_t, a name or link target too
 * long, a device number mknod cannot take: EOVERFLOW, ENAMETOOLONG; a file
 * larger than its file system: EFBIG); for a release older than the installed one
 * (EDOM); for an archive that cannot be read (EINVAL or the read's errno);
 * when a path it checked changed before the commit point (EAGAIN). A
 * failure after the commit point rolls root back to the old release (the
 * failure's errno); when that fails too, root is left interrupted
 * (ENOTRECOVERABLE), and t42_install_rollback() finishes the rollback once
 * the cause is gone. */
int t42_install_fd(const char *root, int fd, char *message, size_t message_size);
int t42_install_fd_with(const char *root, int fd, const struct t42_install_options *options,
                        char *message, size_t message_size);

/* Brings root back to one whole release after an interruption (what a unit
 * runs at boot): an install stopped before its commit point is discarded,
 * and root keeps the old release; one stopped after it is completed, and the
 * new release is installed and uncommitted (or, when completing it fails,
 * rolled back). Idle and uncommitted roots are left as they are, but for the
 * boot count of the _with form. Returns the state afterwards
 * (T42_INSTALL_IDLE or T42_INSTALL_UNCOMMITTED), or -1 (EBADMSG for records
 * that cannot be trusted, which are left as they are; ENOTRECOVERABLE when
 * neither release could be made whole). On success message says what was
 * done, or is empty. Safe to run again after a kill of its own. */
int t42_install_recover(const char *root, char *message, size_t message_size);
int t42_install_recover_with(const char *root, const struct t42_install_options *options,
                             char *message, size_t message_size);

/* Makes the installed release final: what was kept for a rollback is
 * dropped. 0, or -1 (ENOENT when root holds no uncommitted release). */
int t42_install_commit(const char *root, char *message, size_t message_size);

/* Restores the release that the uncommitted (or interrupted) one replaced,
 * exactly: content, types, modes, owners, link targets, extended attributes
 * and modification times, and its manifest; paths the release added are
 * removed, paths it removed come back. 0, or -1 (ENOENT when nothing can be
 * rolled back). A kill during it leaves root interrupted, and
 * t42_install_recover() then completes the rollback. */
int t42_install_rollback(const char *root, char *message, size_t message_size);
int t42_install_rollback_with(const char *root, const struct t42_install_options *options,
                              char *message, size_t message_size);

/* Receives one difference between the tree and the manifest: path as the
 * release names it ("/usr/bin/ping") and what differs: "content", "mode",
 * "owner", "type", "target", "xattrs" or "missing". */
typedef void (*t42_install_difference_fn)(const char *path, const char *what, void *context);

/* Compares root with the installed release's manifest, reading each file
 * once; unit-local paths and what lies on mounts that a reboot empties are
 * left out. Returns the count of differences
 * (0: the tree is the release), or -1 (ENOENT when root has no manifest,
 * EBADMSG for one that cannot be trusted). */
int t42_install_verify(const char *root, t42_install_difference_fn difference, void *context,
                       char *message, size_t message_size);

#ifdef __cplusplus
}
#endif

#endif /* T42_INSTALL_H */
