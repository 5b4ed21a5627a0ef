/*
 * The public headers as a C program sees them: they must compile as C11 with
 * warnings as errors, and every function they declare must link with C
 * linkage. A few calls check that values cross the boundary intact.
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <t42/crypto.h>
#include <t42/install.h>
#include <t42/utils.h>

/* One pointer type lets functions of different signatures share a table. C allows the conversion,
   but a call through the wrong type is undefined, so the entries are only compared with NULL and
   never called. */
typedef void (*any_function)(void);

/* Taking every function's address makes the link fail for any definition
 * that lost its C linkage. */
static const any_function every_function[] = {
    (any_function)openssl_init,
    (any_function)openssl_exit,
    (any_function)load_pubkey,
    (any_function)load_pubkey_mem,
    (any_function)load_privkey,
    (any_function)load_privkey_mem,
    (any_function)pem2bin,
    (any_function)bin2pem,
    (any_function)encrypt_file,
    (any_function)decrypt_file,
    (any_function)sign_data,
    (any_function)verify_data,
    (any_function)sign_file,
    (any_function)verify_file,
    (any_function)base32_encode,
    (any_function)base32_decode,
    (any_function)pos_b32,
    (any_function)dump_data,
    (any_function)load_data,
    (any_function)read_data,
    (any_function)update_data,
    (any_function)append_data,
    (any_function)cp,
    (any_function)file_test,
    (any_function)file_size,
    (any_function)system_cmd,
    (any_function)cp_sh,
    (any_function)extract,
    (any_function)folder_init,
    (any_function)delete_files,
    (any_function)rmtree,
    (any_function)mount_datafs_rw,
    (any_function)mount_datafs_ro,
    (any_function)mount_rootfs_rw,
    (any_function)mount_rootfs_ro,
    (any_function)is_mounted,
    (any_function)load_module,
    (any_function)do_syslog,
    (any_function)msleep,
    (any_function)tic,
    (any_function)toc,
    (any_function)timediff,
    (any_function)tdelay,
    (any_function)elapsed_time,
    (any_function)get_random,
    (any_function)read_nonblock,
    (any_function)test_input,
    (any_function)print_hex,
    (any_function)print_mac,
    (any_function)str_replace,
    (any_function)setMayusculas,
    (any_function)getLenString,
    (any_function)num_digits,
    (any_function)pot10,
    (any_function)str2arrayint,
    (any_function)str2arrayhex,
    (any_function)decode_data,
    (any_function)t42_install_state,
    (any_function)t42_install_state_name,
    (any_function)t42_install_archive,
    (any_function)t42_install_fd,
    (any_function)t42_install_recover,
    (any_function)t42_install_commit,
    (any_function)t42_install_rollback,
};

/* Counted instead of stopping at the first failure, so that one run reports each check that fails;
   main turns any count above 0 into exit status 1. */
static int failures = 0;

static void check(int ok, const char *what) {
  if (!ok) {
    fprintf(stderr, "FAILED: %s\n", what);
    ++failures;
  }
}

int main(void) {
  size_t i;
  for (i = 0; i < sizeof every_function / sizeof every_function[0]; ++i) {
    /* The link is the real test of linkage; reading the table here also keeps it from being an
       unused static object. */
    check(every_function[i] != NULL, "function address");
  }

  openssl_init();

  {
    const unsigned char data[] = {'a', 'b', 'c'};
    /* Three bytes take one group of 8 symbols, and the terminator makes 9. Decoding gives whole
       groups of 5 bytes, so back needs 6 with its terminator. */
    char text[8 * 1 + 1];
    unsigned char back[5 * 1 + 1];
    int text_len = -1;
    int back_len = -1;
    check(base32_encode(data, 3, text, &text_len) == 8 && text_len == 8, "base32_encode");
    check(strcmp(text, "MFRGGAAA") == 0, "base32_encode text");
    /* The two numbers differ on purpose: the result counts the bytes before the first zero, here
       the 3 of "abc", while back_len covers the whole group of 5 with its zero fill. */
    check(base32_decode(text, 8, back, &back_len) == 3 && back_len == 5, "base32_decode");
    check(memcmp(back, data, sizeof data) == 0, "base32_decode bytes");
  }
  {
    const char pem[] = "-----BEGIN X-----\nAB==\n";
    /* sizeof includes the terminator, so each buffer has 24 bytes for 23 characters. The length n
       leaves the terminator out, and bin2pem has to write it again for strcmp to work. */
    unsigned char scrambled[sizeof pem];
    char unscrambled[sizeof pem];
    const int n = pem2bin(pem, scrambled);
    check(n == (int)strlen(pem), "pem2bin");
    check(bin2pem(scrambled, n, unscrambled) == n && strcmp(unscrambled, pem) == 0, "bin2pem");
  }
  {
    char *replaced = str_replace("o", "0", "foo boo");
    /* The result is a heap string that belongs to the caller, hence the free below. */
    check(replaced != NULL && strcmp(replaced, "f00 b00") == 0, "str_replace");
    free(replaced);
  }
  {
    char out[8];
    /* With NULL as output the call only counts. "+" becomes a space and "%41" becomes "A", so the
       text is "a bA": 4 characters and the terminator make 5, the same number that the writing
       call returns. */
    check(decode_data("a+b%41", NULL) == 5, "decode_data count");
    check(decode_data("a+b%41", out) == 5 && strcmp(out, "a bA") == 0, "decode_data");
  }
  {
    char fields[] = "0x1f,010,255";
    unsigned char bytes[4];
    /* Each field's prefix sets its base: "0x1f" is 31 and "010" is octal, so 8 and not 10 or 16.
       The result is the number of fields read. */
    check(str2arrayhex(fields, bytes, 4) == 3 && bytes[0] == 0x1F && bytes[1] == 8, "str2arrayhex");
  }
  /* 2147483647 is the largest 32-bit int and has 10 digits; 10 to the power of 9 is the largest
     power of ten that still fits. */
  check(num_digits(2147483647) == 10 && pot10(9) == 1000000000, "num_digits, pot10");
  check(strcmp(t42_install_state_name(T42_INSTALL_INTERRUPTED), "interrupted") == 0,
        "t42_install_state_name");
  {
    char message[64];
    /* The 16 characters compared are exactly the path, so the check holds whatever reason the
       library writes after it. */
    check(t42_install_state("/nonexistent/t42", message, sizeof message) == -1 &&
              strncmp(message, "/nonexistent/t42", 16) == 0,
          "t42_install_state message");
  }

  openssl_exit();

  if (failures != 0) return 1;
  puts("c_header: all checks passed");
  return 0;
}
