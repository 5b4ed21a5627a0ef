/*
 * t42-apply-update: installs a signed update package on a T42VANE unit.
 *
 *   t42-apply-update PACKAGE SIGNATURE
 *
 * PACKAGE is an update package for updater_t42vane, SIGNATURE the vendor's
 * detached signature of it (RSA over its SHA-1 digest, as `t42tool sign`
 * writes it). PACKAGE must not lie at the unpacker's package path, where
 * its copy goes. Run as root, with / mounted read-only as the unit keeps it:
 *
 *   1. Copy PACKAGE to the unpacker's fixed path and check SIGNATURE over
 *      that copy with the vendor's public key, so that the bytes checked are
 *      the bytes unpacked. A package without a valid signature is refused and
 *      deleted, and nothing else happens.
 *   2. Run updater_t42vane; it leaves the payload, a tar archive, at its
 *      fixed path. A missing or empty payload stops the update.
 *   3. Remount / read-write, extract the payload onto /, load each kernel
 *      module that the payload's manifest lists, and remount / read-only,
 *      whether or not the steps before succeeded.
 *   4. Delete the payload.
 *
 * Every line goes to standard error, and each step also to the kernel log:
 * a successful run logs 8 lines there and one per module. Unless it runs
 * with printk.devkmsg=on, the kernel takes at most 10 lines in 5 seconds
 * from one writer and drops the rest. The exit status names the step that
 * failed (enum exit_status).
 */
#define _POSIX_C_SOURCE 200809L

#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <t42/crypto.h>
#include <t42/utils.h>
#include <unistd.h>

/* Build settings (CMakeLists.txt). */
static const char vendor_pubkey[] = APPLY_UPDATE_PUBKEY;
static const char package_path[] = UPDATER_PACKAGE_PATH;
static const char payload_path[] = UPDATER_PAYLOAD_PATH;
static const char manifest_path[] = APPLY_UPDATE_MANIFEST;
/* The settings hold no quote, so this is one shell word. */
static const char unpacker_command[] = "'" APPLY_UPDATE_UNPACKER "' 2>&1";

enum exit_status {
  INSTALLED = 0,          /* the update is on / and its modules are loaded */
  USAGE = 1,              /* wrong command line; nothing done */
  NOT_PLACED = 2,         /* PACKAGE cannot be copied to the unpacker's path */
  REFUSED = 3,            /* no valid vendor signature; PACKAGE deleted */
  NOT_UNPACKED = 4,       /* the unpacker left no payload; / untouched */
  ROOT_NOT_WRITABLE = 5,  /* / cannot be remounted read-write; / untouched */
  NOT_EXTRACTED = 6,      /* tar failed; / may hold part of the payload */
  MODULE_FAILED = 7,      /* a listed module did not load; later ones not tried */
  ROOT_STAYS_WRITABLE = 8 /* / cannot be remounted read-only (overrides 0, 5-7) */
};

/* Writes "t42-apply-update: <text>" as one line. */
static void write_line(int to_kernel_log, const char *format, va_list args) {
  char text[1024];
  char line[sizeof text + 32];
  vsnprintf(text, sizeof text, format, args);
  snprintf(line, sizeof line, "t42-apply-update: %s\n", text);
  fputs(line, stderr);
  if (to_kernel_log) do_syslog(line);
}

/* A step: one line to standard error and to the kernel log. */
static void say(const char *format, ...) {
  va_list args;
  va_start(args, format);
  write_line(1, format, args);
  va_end(args);
}

/* A detail: one line to standard error only. */
static void note(const char *format, ...) {
  va_list args;
  va_start(args, format);
  write_line(0, format, args);
  va_end(args);
}

/* 1 when signature_file holds the vendor's signature of the file at path. */
static int signed_by_vendor(const char *path, const char *signature_file) {
  unsigned char signature[1024]; /* room for RSA keys up to 8192 bits */
  const int length = load_data(signature_file, signature, (int)sizeof signature);
  if (length <= 0) {
    say("no signature in %s", signature_file);
    return 0;
  }
  openssl_init();
  EVP_PKEY *key = load_pubkey(vendor_pubkey);
  int valid = 0;
  if (key == NULL) {
    say("cannot load the vendor key %s", vendor_pubkey);
  } else {
    valid = verify_file(key, path, signature, (unsigned int)length) == 1;
    if (!valid) say("the signature in %s is not the vendor's signature of it", signature_file);
    EVP_PKEY_free(key);
  }
  openssl_exit();
  return valid;
}

/* Runs the unpacker. Its narration goes to standard error; its last line,
 * which tells how the unpacker ended, goes to the kernel log as well.
 * Returns system_cmd's result (1 when the unpacker exited with 0). */
static int run_unpacker(void) {
  FILE *narration = tmpfile();
  if (narration == NULL) {
    say("cannot keep the unpacker's narration: %s", strerror(errno));
    return -1;
  }
  fflush(stdout);
  const int saved_stdout = dup(STDOUT_FILENO);
  dup2(fileno(narration), STDOUT_FILENO);
  const int result = system_cmd(unpacker_command);
  dup2(saved_stdout, STDOUT_FILENO);
  close(saved_stdout);

  char line[1024];
  char last[sizeof line] = "(no narration)";
  int lines = 0;
  rewind(narration);
  while (fgets(line, sizeof line, narration) != NULL) {
    if (lines++ > 0) note("updater_t42vane: %s", last);
    line[strcspn(line, "\n")] = '\0';
    memcpy(last, line, sizeof line);
  }
  fclose(narration);
  say("updater_t42vane: %s", last);
  return result;
}

/* Loads the modules that the manifest lists, one path a line; blank lines
 * and lines starting with '#' are skipped. No manifest, no modules. */
static enum exit_status load_listed_modules(void) {
  FILE *manifest = fopen(manifest_path, "r");
  if (manifest == NULL) {
    note("no module manifest %s", manifest_path);
    return INSTALLED;
  }
  enum exit_status status = INSTALLED;
  char line[512];
  while (status == INSTALLED && fgets(line, sizeof line, manifest) != NULL) {
    line[strcspn(line, "\r\n")] = '\0';
    if (line[0] == '\0' || line[0] == '#') continue;
    if (load_module(line) == 1) {
      say("module %s loaded", line);
    } else {
      say("module %s failed to load", line);
      status = MODULE_FAILED;
    }
  }
  fclose(manifest);
  return status;
}

/* Extracts the payload onto /, which is writable, and loads its modules. */
static enum exit_status install_payload(void) {
  /* A manifest that an earlier update left on / is not this update's. */
  unlink(manifest_path);
  if (extract(payload_path, "/") != 1) {
    say("cannot extract %s onto /", payload_path);
    return NOT_EXTRACTED;
  }
  say("payload extracted onto /");
  return load_listed_modules();
}

/* Steps 1 to 4 for one package. */
static enum exit_status apply_update(const char *package, const char *signature_file) {
  /* 1. The unpacker's copy of the package, and its signature. */
  unlink(package_path);
  if (cp(package_path, package) != 0) {
    say("cannot copy %s to %s: %s", package, package_path, strerror(errno));
    unlink(package_path);
    return NOT_PLACED;
  }
  if (!signed_by_vendor(package_path, signature_file)) {
    unlink(package_path);
    unlink(package);
    say("refused %s and deleted it", package);
    return REFUSED;
  }
  say("signature valid");

  /* 2. Unpack. A payload left by an earlier run must not pass for this one. */
  unlink(payload_path);
  const int unpacked = run_unpacker();
  unlink(package_path); /* the unpacker deletes it, unless it could not run */
  const int payload_size = file_size(payload_path);
  if (unpacked != 1 || payload_size <= 0) {
    say("no payload at %s (unpacker result %d)", payload_path, unpacked);
    unlink(payload_path);
    return NOT_UNPACKED;
  }
  say("payload of %d bytes at %s", payload_size, payload_path);

  /* 3. Apply, with / writable only in between. */
  enum exit_status status;
  if (mount_rootfs_rw() != 0) {
    say("cannot remount / read-write: %s", strerror(errno));
    status = ROOT_NOT_WRITABLE;
  } else {
    say("/ is read-write");
    status = install_payload();
  }
  /* 4. Clean up, and / read-only again whatever happened. */
  unlink(payload_path);
  if (mount_rootfs_ro() != 0) {
    say("cannot remount / read-only, it stays writable: %s", strerror(errno));
    return ROOT_STAYS_WRITABLE;
  }
  say("/ is read-only");
  return status;
}

int main(int argc, char **argv) {
  if (argc != 3 || strcmp(argv[1], package_path) == 0) {
    fprintf(stderr, "usage: t42-apply-update PACKAGE SIGNATURE (PACKAGE not at %s)\n",
            package_path);
    return USAGE;
  }
  umask(077); /* the copies in /tmp are for root alone */
  say("applying %s", argv[1]);
  const enum exit_status status = apply_update(argv[1], argv[2]);
  if (status == INSTALLED) {
    say("update installed");
  } else {
    say("update failed, exit status %d", (int)status);
  }
  return (int)status;
}
