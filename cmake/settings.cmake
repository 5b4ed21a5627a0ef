# Build settings of the programs. They are fixed when the programs are built;
# nothing is read from the environment at run time.

set(UPDATER_PACKAGE_PATH "/tmp/updater_vane.dat" CACHE STRING
  "Where updater_t42vane finds the update package")
set(UPDATER_PAYLOAD_PATH "/tmp/updater.tar" CACHE STRING
  "Where updater_t42vane writes the decrypted payload archive")
set(UPDATER_PASSPHRASE_SOURCE "/boot/zImage" CACHE STRING
  "Firmware image whose MD5 digest is the passphrase of the package key")
option(UPDATER_RECLAIM_PACKAGE
  "updater_t42vane releases the package's storage behind the read position as it unpacks" ON)
set(CRYPTO_SCRAMBLE_K "0xA5" CACHE STRING
  "Offset K of the scrambled PEM form (0..255, a byte no PEM text holds)")

foreach(setting UPDATER_PACKAGE_PATH UPDATER_PAYLOAD_PATH UPDATER_PASSPHRASE_SOURCE)
  if("${${setting}}" STREQUAL "")
    message(FATAL_ERROR "${setting} must not be empty")
  endif()
  if("${${setting}}" MATCHES "[\"\\\\\n]")
    message(FATAL_ERROR "${setting} must not contain quotes, backslashes or line breaks")
  endif()
endforeach()

# K must be a byte that cannot occur in PEM text, or the scrambled form would
# turn that character into a line break on the way back.
if(NOT CRYPTO_SCRAMBLE_K MATCHES "^(0[xX][0-9a-fA-F]+|[0-9]+)$")
  message(FATAL_ERROR "CRYPTO_SCRAMBLE_K must be a number, decimal or 0x-hex: '${CRYPTO_SCRAMBLE_K}'")
endif()
math(EXPR T42_SCRAMBLE_K_VALUE "${CRYPTO_SCRAMBLE_K}")
if(T42_SCRAMBLE_K_VALUE LESS 0 OR T42_SCRAMBLE_K_VALUE GREATER 255)
  message(FATAL_ERROR "CRYPTO_SCRAMBLE_K must lie in 0..255: ${CRYPTO_SCRAMBLE_K}")
endif()
string(ASCII ${T42_SCRAMBLE_K_VALUE} t42_k_char)
if(T42_SCRAMBLE_K_VALUE EQUAL 10 OR T42_SCRAMBLE_K_VALUE EQUAL 13
   OR (T42_SCRAMBLE_K_VALUE GREATER_EQUAL 32 AND T42_SCRAMBLE_K_VALUE LESS 127
       AND t42_k_char MATCHES "^[A-Za-z0-9+/= :,-]$"))
  message(FATAL_ERROR
    "CRYPTO_SCRAMBLE_K=${CRYPTO_SCRAMBLE_K} is a byte that PEM text can contain "
    "(base64, '=', '-', ' ', ':', ',', CR or LF); choose another")
endif()

# t42-update, the unit's update program. The unpacker's package and payload
# paths are the UPDATER_* settings above, shared with updater_t42vane.
set(T42_UPDATE_PUBKEY "/etc/t42/vendor-pubkey.pem" CACHE STRING
  "The vendor's PEM public key that t42-update checks signatures with, on the unit")
set(T42_UPDATE_UNPACKER "${CMAKE_INSTALL_FULL_BINDIR}/updater_t42vane" CACHE STRING
  "The unpacker program that t42-update runs, on the unit")
set(T42_UPDATE_MODULE_LIST "/etc/t42/update-modules" CACHE STRING
  "Where a release lists its kernel modules, as a path inside the release")
option(T42_UPDATE_ACCEPT_SHA1
  "t42-update also accepts vendor signatures over a SHA-1 digest (SHA-256 only when OFF)" OFF)
set(T42_UPDATE_REBOOT_PROGRAM "/sbin/reboot" CACHE STRING
  "The program that t42-update runs to reboot the unit (apply --reboot, commit --if-healthy --reboot)")
set(T42_UPDATE_BOOT_ATTEMPTS 3 CACHE STRING
  "Boots an uncommitted release is given before it is rolled back, unless update.conf says otherwise (1 to 100)")
set(T42_UPDATE_HEALTH_TIMEOUT 60 CACHE STRING
  "Seconds each health check may run, unless update.conf says otherwise (1 to 3600)")

foreach(setting T42_UPDATE_BOOT_ATTEMPTS T42_UPDATE_HEALTH_TIMEOUT)
  if(NOT "${${setting}}" MATCHES "^[1-9][0-9]*$")
    message(FATAL_ERROR "${setting} must be a whole number above 0: '${${setting}}'")
  endif()
endforeach()
if(T42_UPDATE_BOOT_ATTEMPTS GREATER 100)
  message(FATAL_ERROR "T42_UPDATE_BOOT_ATTEMPTS must lie in 1..100: ${T42_UPDATE_BOOT_ATTEMPTS}")
endif()
if(T42_UPDATE_HEALTH_TIMEOUT GREATER 3600)
  message(FATAL_ERROR "T42_UPDATE_HEALTH_TIMEOUT must lie in 1..3600: ${T42_UPDATE_HEALTH_TIMEOUT}")
endif()

foreach(setting T42_UPDATE_PUBKEY T42_UPDATE_UNPACKER T42_UPDATE_MODULE_LIST
    T42_UPDATE_REBOOT_PROGRAM)
  if(NOT "${${setting}}" MATCHES "^/" OR "${${setting}}" MATCHES "[\"\\\\\n]")
    message(FATAL_ERROR "${setting} must be an absolute path without quotes, "
      "backslashes or line breaks: '${${setting}}'")
  endif()
endforeach()
