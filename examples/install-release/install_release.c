/*
 * t42-install-release: installs a release (a tar archive) into a root folder
 * with the toolkit's transactional install, and commits it.
 *
 *   t42-install-release ROOT ARCHIVE   install ARCHIVE into ROOT and commit it
 *   t42-install-release ROOT           print the update state of ROOT
 *
 * A short example of <t42/install.h> as an image builder would use it. On a
 * unit, t42-update(8) does this and the rest (signatures, the unpacker,
 * remounts, modules, recovery at boot).
 */
#include <stdio.h>
#include <t42/install.h>

int main(int argc, char **argv) {
  char message[512];
  if (argc == 2) {
    const int state = t42_install_state(argv[1], message, sizeof message);
    if (state < 0) {
      fprintf(stderr, "t42-install-release: %s\n", message);
      return 1;
    }
    puts(t42_install_state_name(state));
    return 0;
  }
  if (argc != 3) {
    fputs("usage: t42-install-release ROOT [ARCHIVE]\n", stderr);
    return 2;
  }
  /* Installed, the release can still be rolled back; committed, it is final. */
  if (t42_install_archive(argv[1], argv[2], message, sizeof message) != 0 ||
      t42_install_commit(argv[1], message, sizeof message) != 0) {
    fprintf(stderr, "t42-install-release: %s\n", message);
    return 1;
  }
  return 0;
}
