/*
 * utils: the system utility library of the T42VANE update tools.
 *
 * Plain C declarations, usable from C and C++. Counts, lengths, offsets and
 * times are signed 32-bit integers; -1 reports failure unless a function says
 * otherwise. Integer flags take effect only when they equal exactly 1. No
 * function lets a C++ exception reach its caller: one that cannot have the
 * memory for a command text, a path or a module image returns -1 with errno
 * ENOMEM.
 */
#ifndef T42_UTILS_H
#define T42_UTILS_H

#include <sys/time.h>
#include <time.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ---- File data -------------------------------------------------------- */

/* The data functions below make one read or write each. A file of 2 GiB or
 * more is refused (EOVERFLOW) before anything is changed, no file grows past
 * 2^31 - 1 bytes (a short count, then EFBIG), and a negative len gives -1
 * with EINVAL. */
/* Writes len bytes as the file's whole new content (created 0700 less the
 * umask). Returns the count of the single write, or -1 (errno set). */
int dump_data(const char *path, const void *data, int len);
/* Reads up to len bytes from the file's start. Returns the count, or -1. */
int load_data(const char *path, void *buf, int len);
/* Reads up to len bytes at offset. Returns the count (0 at or past the end),
 * or -1. */
int read_data(const char *path, void *buf, int len, int offset);
/* Overwrites len bytes at offset of an existing file and syncs it. Returns
 * the count written, or -1 (also for a missing file). */
int update_data(const char *path, const void *data, int len, int offset);
/* Appends len bytes (file created 0600 less the umask). Returns the count, or
 * -1. */
int append_data(const char *path, const void *data, int len);
/* Copies src into the new file dst (0666 less the umask; an existing dst is
 * refused with EEXIST). Returns 0, or -1 with errno of the failing step. */
int cp(const char *dst, const char *src);
/* 1 when the path exists (links followed, files of any size), else 0. */
int file_test(const char *path);
/* The file's size, or -1 (errno EOVERFLOW for 2 GiB or more). */
int file_size(const char *path);

/* ---- Shell commands and directory trees ------------------------------ */

/* Runs cmd through the shell. 1 for exit code 0, -code for another exit
 * code, -1 when the shell cannot be run, -(128 + signal) when the shell was
 * ended by a signal. */
int system_cmd(const char *cmd);
/* Copies src to dst with the cp tool; result as system_cmd. Every path of
 * these shell helpers is quoted, so it reaches the tool as one argument and
 * nothing in it runs. */
int cp_sh(const char *src, const char *dst);
/* Unpacks a tar archive into dir with the tar tool; result as system_cmd. */
int extract(const char *archive, const char *dir);
/* Existing path: clear == 1 empties it and returns delete_files' count, else
 * 0. Missing path: creates it with "mkdir -p"; result as system_cmd. */
int folder_init(const char *path, int clear);
/* Removes the non-directory entries of dir (links as links) and, when
 * recursive == 1, its subdirectories with their contents. Returns the number
 * of non-directory entries directly in dir whose removal was attempted (0
 * when dir cannot be listed), or -1 with ENOMEM (some entries may be gone). */
int delete_files(const char *dir, int recursive);
/* Removes dir and everything below it. 0, or -1 with errno of rmdir (or
 * ENOMEM, as delete_files). */
int rmtree(const char *dir);

/* ---- Devices, mounts, kernel modules, kernel log ---------------------- */

/* Remount the UBIFS at /data or / read-write or read-only: 0, or -1 with the
 * kernel's errno. */
int mount_datafs_rw(void);
int mount_datafs_ro(void);
int mount_rootfs_rw(void);
int mount_rootfs_ro(void);
/* 1 when a file system is mounted exactly at path, else 0. */
int is_mounted(const char *path);
/* Loads a kernel module image from a file: 1, or -1 (only a refusal by the
 * kernel is printed, with perror "init_module"). */
int load_module(const char *path);
/* Writes text to /dev/kmsg (kept open for the process): 0, or -1. */
int do_syslog(const char *text);

/* ---- Time, delays and waiting for input ------------------------------- */

/* Sleeps ms milliseconds in total, resuming after interrupting signals. */
void msleep(unsigned int ms);
/* Stores a millisecond wall-clock stamp for toc. */
void tic(int *stamp);
/* Milliseconds since the stamp of tic (32-bit wrap-around). */
int toc(int stamp);
/* Milliseconds between two tick counts of times(). */
int timediff(clock_t later, clock_t earlier);
/* Milliseconds from a tick count of times() to now. */
int tdelay(clock_t earlier);
/* Whole milliseconds from start to now, at least 1. */
int elapsed_time(const struct timeval *start);
/* A pseudo-random integer from min to max, both included. */
int get_random(int min, int max);
/* Reads exactly count bytes, waiting at most timeout_us for each piece.
 * count on success, 0 on a timeout, -1 when a wait fails or input ends, -2
 * when a read fails. A descriptor outside 0..1023 gives -1 with EBADF. */
int read_nonblock(int fd, unsigned char *buf, int count, int timeout_us);
/* 1 when fd has input ready now, 0 when not, -1 on failure (EBADF for a
 * descriptor outside 0..1023). */
int test_input(int fd);

/* ---- Text and numbers ------------------------------------------------- */

/* Hex dump of len bytes on standard output, 16 to a line. */
void print_hex(const unsigned char *buf, int len);
/* Prints 6 bytes as xx:xx:xx:xx:xx:xx, with no line end. */
void print_mac(const unsigned char *mac);
/* A new text (free it with free()) with every occurrence of pattern in src
 * replaced; a copy of src for an empty pattern; null when out of memory. */
char *str_replace(const char *pattern, const char *replacement, const char *src);
/* Upper-cases text in place. */
void setMayusculas(char *text);
/* Number of UTF-8 characters, counted by lead bytes. */
int getLenString(const char *text);
/* Decimal digits of value (1 for values below 10, negative ones included). */
int num_digits(int value);
/* 10 to the power exp: 1 for exp <= 0, INT_MAX (saturated) for exp >= 10. */
int pot10(int exp);
/* Parses comma-separated decimal fields (text is consumed). Returns the count
 * stored, at most capacity. Not reentrant (strtok). */
int str2arrayint(char *text, int *array, int capacity);
/* As str2arrayint, fields in C notation (0x hex, 0 octal), low 8 bits kept. */
int str2arrayhex(char *text, unsigned char *array, int capacity);
/* Decodes '+' and %XX escapes into out (or only counts, when out is null).
 * Returns the bytes produced including the terminating zero, or -1 for a bad
 * escape. */
int decode_data(const char *text, char *out);

#ifdef __cplusplus
}
#endif

#endif /* T42_UTILS_H */
