#!/usr/bin/env bash
# Makes a package of the known-answer kind from the files of this folder with
# the openssl command line alone (tests/interop/openssl_pack.sh), never with
# the project's own writer. known-answer.dat was made once this way and is
# the reference: the session key and the IV come from openssl rand and RSA's
# PKCS #1 v1.5 padding is random, so every run writes other bytes, which the
# unpacker must open all the same.
#
# usage: tests/data/make-known-answer.sh OUT
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
out=$(realpath -m "$1")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$here"
bash ../interop/openssl_pack.sh payload.txt "$out" firmware.img package-key.pem "$work" 0xA5
