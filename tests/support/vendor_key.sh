# shellcheck shell=bash
# The vendor's signing key of the packages that the fixture scripts make
# (apply_fixtures.sh, tests/unit/boot_fixtures.sh), kept as a vendor keeps it:
# RSA 2048 under a passphrase; signatures over SHA-256, as t42-update accepts
# them. Sourced; the scripts that source it name their t42tool command in
# the array t42tool.

# vendor_key DIR PUBKEY: DIR/vendor.pem and its passphrase DIR/vendor.pass,
# and the public key at PUBKEY, where t42-update looks for it.
vendor_key() {
  printf 'vendor signing passphrase\n' >"$1/vendor.pass"
  openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -aes-256-cbc \
    -pass "file:$1/vendor.pass" -out "$1/vendor.pem" 2>/dev/null
  openssl pkey -in "$1/vendor.pem" -passin "file:$1/vendor.pass" -pubout -out "$2"
}

# vendor_sign DIR PACKAGE SIGNATURE [DIGEST]: SIGNATURE over PACKAGE by the
# key in DIR (sha256 unless DIGEST says otherwise).
# shellcheck disable=SC2154 # t42tool is the sourcing script's
vendor_sign() {
  "${t42tool[@]}" sign --digest "${4:-sha256}" --key "$1/vendor.pem" \
    --passphrase-file "$1/vendor.pass" --in "$2" --out "$3"
}
