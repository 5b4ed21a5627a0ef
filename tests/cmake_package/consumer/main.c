/* Calls into the installed libraries from C, including code that needs the
 * C++ runtime (the file cipher's buffers) and libarchive (linked in by the
 * install's state query). */
#include <stdio.h>
#include <t42/crypto.h>
#include <t42/install.h>
#include <t42/utils.h>

/* The package puts only the folder above t42/ on the include path, so the
 * names of the toolkit's headers stay free for the consumer's own. */
#if __has_include("crypto.h") || __has_include("utils.h") || __has_include("install.h")
#error "the installed package puts bare crypto.h, utils.h or install.h on the include path"
#endif

int main(void) {
  const unsigned char key[32] = {0};
  char text[16];
  int symbols = 0;

  openssl_init();
  base32_encode((const unsigned char *)"abc", 3, text, &symbols);
  printf("%s %d %d %d %s\n", text, symbols, num_digits(12345),
         encrypt_file(key, "/nonexistent/t42", "/nonexistent/t42.out"),
         t42_install_state_name(T42_INSTALL_UNCOMMITTED));
  openssl_exit();
  return 0;
}
