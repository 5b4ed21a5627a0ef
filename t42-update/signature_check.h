// The vendor's signature of the placed package.
#pragma once

#include <string>

#include "log.h"

namespace t42::update {

// kDone when signature_file holds the signature, by the key at pubkey_path,
// of the file at path over its SHA-256 digest (or, with accept_sha1, its
// SHA-1 digest); else kRefused, with the reason logged.
int check_signature(const std::string &path, const std::string &signature_file,
                    const std::string &pubkey_path, bool accept_sha1, const Log &log);

}  // namespace t42::update
