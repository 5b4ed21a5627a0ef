/*
 * install: a transactional install of a release (a tar archive) into a root
 * folder, as the T42VANE unit applies updates onto its one UBIFS root.
 *
 * An install stages every entry of the archive that changes its target on
 * the file system of that target (in a folder named .t42-update at the top
 * of that file system), makes the staged tree durable, records a commit
 * point, and only then switches each staged entry into place, keeping what
 * it replaces. A file or symbolic link that its target already is, in data
 * and metadata, is neither staged nor switched, so the extra space an
 * install takes is that of the files it changes, and its records. After a power cut
 * or a kill at any instant, t42_install_recover() leaves every path the
 * release touches holding the old release or every one holding the new one.
 * An installed release stays uncommitted until t42_install_commit() drops
 * what was kept, or t42_install_rollback() restores the previous release.
 *
 * Plain C declarations, usable from C and C++. No function prints, and no
 * C++ exception reaches a caller. Every function returns -1 on failure with
 * errno set and, when message is not null, a one-line explanation (at most
 * message_size bytes, zero-terminated) that names the path concerned; on
 * success message holds an empty string. Functions that refuse an archive
 * do so before anything on the root changes.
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
  T42_INSTALL_INTERRUPTED = 2  /* an install stopped half way; recover it */
};

/* The state of root (an enum t42_install_state value), or -1. */
int t42_install_state(const char *root, char *message, size_t message_size);

/* The word for a state: "idle", "uncommitted" or "interrupted"; null for
 * any other value. */
const char *t42_install_state_name(int state);

/* Installs the tar archive at archive_path into root; see t42_install_fd. */
int t42_install_archive(const char *root, const char *archive_path, char *message,
                        size_t message_size);

/* Installs the tar archive read from fd (from its current position to its
 * end; the descriptor stays the caller's) into root, as `tar -x
 * --numeric-owner` as root would extract it there: regular files, folders,
 * symbolic links, hard links within the archive, with the modes, numeric
 * owners and modification times the archive holds; entries it does not name
 * are left alone; folders it implies without listing them get mode 0755,
 * whatever the process's umask; a "." entry leaves root itself as it is. On
 * success the release is installed and uncommitted. Refused (errno EBUSY)
 * unless root is idle. The archive is read twice, first to check every
 * entry, so fd must be seekable (ESPIPE for a pipe). Refused, root
 * unchanged, for an entry that would leave root (a ".." component, a hard
 * link to a path that the archive did not bring before it: EINVAL), pass
 * through a symbolic link (ELOOP), turn a folder into something else or the
 * reverse (EISDIR or ENOTDIR), make a device file, FIFO or socket (EPERM),
 * or hard-link across file systems (EXDEV); for an archive that cannot be
 * read (EINVAL or the read's errno). A regular file already at its path
 * with the entry's data, size, mode, owner and modification time, one link
 * and no extended attribute, and a symbolic link with the entry's target,
 * owner and modification time and one link, stay in place (same inode)
 * unless a hard link of the archive names the entry. A failure after the
 * commit point leaves root interrupted. */
int t42_install_fd(const char *root, int fd, char *message, size_t message_size);

/* Brings root back to one whole release after an interruption (what a unit
 * runs at boot): an install stopped before its commit point is discarded,
 * and root keeps the old release; one stopped after it is completed, and the
 * new release is installed and uncommitted. Idle and uncommitted roots are
 * left as they are. Returns the state afterwards (T42_INSTALL_IDLE or
 * T42_INSTALL_UNCOMMITTED), or -1. Safe to run again after a kill of its
 * own. */
int t42_install_recover(const char *root, char *message, size_t message_size);

/* Makes the installed release final: what was kept for a rollback is
 * dropped. 0, or -1 (ENOENT when root holds no uncommitted release). */
int t42_install_commit(const char *root, char *message, size_t message_size);

/* Restores the release that the uncommitted one replaced, exactly: content,
 * types, modes, owners, link targets and modification times; paths the
 * release added are removed. 0, or -1 (ENOENT when nothing can be rolled
 * back). A kill during it leaves root interrupted, and
 * t42_install_recover() then completes the rollback. */
int t42_install_rollback(const char *root, char *message, size_t message_size);

#ifdef __cplusplus
}
#endif

#endif /* T42_INSTALL_H */
