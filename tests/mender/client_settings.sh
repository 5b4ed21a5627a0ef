# shellcheck shell=bash
# What a unit's standalone Mender client is given, for the Mender cases'
# fixtures (mender_fixtures.sh) and the emulated unit's boot cases
# (tests/unit/boot_fixtures.sh). Sourced; defines functions only.

# pkcs1_key FILE: a new 2048-bit RSA key in the traditional (PKCS #1) form,
# the only one mender-artifact reads.
pkcs1_key() {
  openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 2>/dev/null |
    openssl rsa -traditional -out "$1" 2>/dev/null
}

# client_settings ROOT KEY: ROOT/etc/mender/ as a unit's image carries it for
# the client, standalone (no server):
#   mender.conf              ArtifactVerifyKey, DeviceTypeFile
#   artifact-verify-key.pem  the public half of the private key KEY, which
#                            artifacts must be signed with
#   device_type              device_type=t42vane
#   artifact_info            artifact_name=factory
client_settings() {
  local etc=$1/etc/mender
  mkdir -p "$etc"
  openssl pkey -in "$2" -pubout -out "$etc/artifact-verify-key.pem"
  cat >"$etc/mender.conf" <<SETTINGS
{
  "ArtifactVerifyKey": "/etc/mender/artifact-verify-key.pem",
  "DeviceTypeFile": "/etc/mender/device_type"
}
SETTINGS
  echo "device_type=t42vane" >"$etc/device_type"
  echo "artifact_name=factory" >"$etc/artifact_info"
}
