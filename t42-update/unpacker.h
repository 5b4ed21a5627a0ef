// Runs the unpacker and takes its payload, trusting nothing in /tmp by name.
#pragma once

#include <string>
#include <string_view>

#include "log.h"
#include "support/resource.h"

namespace t42::update {

// True for the unpacker's line of success, "EVP_OpenFinal OK with N bytes".
bool is_success_line(std::string_view line) noexcept;

// Runs program (no shell, no arguments) with its standard output through a
// pipe: every line of its narration goes to standard error, the last one to
// the kernel log too. kDone only when it exits with 0 and its narration ends
// in the line of success; else kNotUnpacked.
int run_unpacker(const std::string &program, const Log &log);

// Opens the payload at path without following a link and keeps it only when
// it is a regular file of root's with one link; its name is removed either
// way, so no later run can take it for its own. An invalid descriptor, with
// the reason logged, when it is not to be trusted.
UniqueFd take_payload(const std::string &path, const Log &log);

}  // namespace t42::update
