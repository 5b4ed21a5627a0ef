/*
 * crypto: the cryptographic toolkit of the T42VANE update tools.
 *
 * Plain C declarations over OpenSSL's crypto library, usable from C and C++.
 * Call openssl_init() once before any other function and openssl_exit() once
 * after the last. Keys returned by the loaders belong to the caller (free them
 * with EVP_PKEY_free); functions that take a key only borrow it. No function
 * lets a C++ exception reach its caller: the file cipher, the one part that
 * allocates memory of its own, fails with errno ENOMEM when it cannot.
 */
#ifndef T42_CRYPTO_H
#define T42_CRYPTO_H

#include <openssl/evp.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Library setup and key loading ---------------------------------- */

/* Brings up OpenSSL's digests, ciphers and error strings for the process. */
void openssl_init(void);
/* Releases what openssl_init set up; the last toolkit call of a process. */
void openssl_exit(void);

/* Reads one PEM public key from a file. Null on failure (message printed). */
EVP_PKEY *load_pubkey(const char *path);
/* Reads one PEM public key from len bytes of text; a negative len means the
 * text is zero-terminated (as for BIO_new_mem_buf). Null on failure. */
EVP_PKEY *load_pubkey_mem(const char *data, int len);
/* Reads one PEM private key from a file, opened with passphrase; never
 * prompts. Null on failure, including a null or wrong passphrase. */
EVP_PKEY *load_privkey(const char *path, const char *passphrase);
/* As load_privkey, from len bytes of PEM text in memory. */
EVP_PKEY *load_privkey_mem(const char *data, int len, const char *passphrase);

/* Scrambles zero-terminated PEM text into out (at least strlen(text) bytes,
 * no terminator written). Returns the text's length. */
int pem2bin(const char *text, unsigned char *out);
/* Unscrambles len bytes into out (at least len + 1 bytes), zero-terminated.
 * Returns len. */
int bin2pem(const unsigned char *bin, int len, char *out);

/* ---- Whole-file AES-256-CBC (zero IV, PKCS#7 padding) ---------------- */

/* Encrypts in_path into out_path under the 32-byte key. Returns 1 on success,
 * 0 when a read, cipher step, write or the close of the output failed (the
 * output keeps what was written; a failed read, write or close is printed
 * with perror as "read error" or "write error"), -1 when either file cannot
 * be opened. 0 with errno ENOMEM, and no file touched, when the two 1 MiB
 * buffers cannot be allocated. */
int encrypt_file(const unsigned char *key, const char *in_path, const char *out_path);
/* Decrypts in_path into out_path; results as encrypt_file. */
int decrypt_file(const unsigned char *key, const char *in_path, const char *out_path);

/* ---- SHA-1 signatures ------------------------------------------------- */

/* Signs the SHA-1 digest of len bytes; sig holds EVP_PKEY_size(key) bytes.
 * Returns the signature length (also stored in *siglen), or -1. */
int sign_data(EVP_PKEY *key, const unsigned char *data, int len, unsigned char *sig,
              unsigned int *siglen);
/* Returns 1 when sig is a valid signature of the data, else -1. */
int verify_data(EVP_PKEY *key, const unsigned char *data, int len, const unsigned char *sig,
                unsigned int siglen);
/* As sign_data over a file's contents; -1 also when it cannot be opened
 * (nothing printed) or read (perror "read error"). */
int sign_file(EVP_PKEY *key, const char *path, unsigned char *sig, unsigned int *siglen);
/* As verify_data over a file's contents; -1 also when it cannot be opened
 * (nothing printed) or read (perror "read error"). */
int verify_file(EVP_PKEY *key, const char *path, const unsigned char *sig, unsigned int siglen);

/* ---- SHA-256 signatures ----------------------------------------------- */

/* As the SHA-1 forms above, over a SHA-256 digest. With an RSA key the
 * signature is PKCS#1 v1.5, byte for byte what `openssl dgst -sha256 -sign`
 * writes and `openssl dgst -sha256 -verify` accepts. SHA-1 forms and SHA-256
 * forms do not accept each other's signatures. */
int sign_data_sha256(EVP_PKEY *key, const unsigned char *data, int len, unsigned char *sig,
                     unsigned int *siglen);
int verify_data_sha256(EVP_PKEY *key, const unsigned char *data, int len, const unsigned char *sig,
                       unsigned int siglen);
int sign_file_sha256(EVP_PKEY *key, const char *path, unsigned char *sig, unsigned int *siglen);
int verify_file_sha256(EVP_PKEY *key, const char *path, const unsigned char *sig,
                       unsigned int siglen);

/* ---- Base32 (RFC 4648 alphabet, last group zero-filled, no '=') ------ */

/* Encodes len bytes into out (8 * ceil(len / 5) + 1 bytes), zero-terminated.
 * *outlen receives the symbol count; returns the same count. */
int base32_encode(const unsigned char *data, int len, char *out, int *outlen);
/* Decodes len characters into out (5 * ceil(len / 8) + 1 bytes); blanks, tabs,
 * line breaks and backslashes may stand between groups. *outlen receives the
 * bytes written (5 per group). Returns the count of bytes before the first
 * zero byte, or -1 for a character outside the alphabet. */
int base32_decode(const char *text, int len, unsigned char *out, int *outlen);
/* The value 0..31 of an alphabet symbol, or -1. */
int pos_b32(char c);

#ifdef __cplusplus
}
#endif

#endif /* T42_CRYPTO_H */
