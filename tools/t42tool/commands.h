// The commands of t42tool, each described and run by its own source; main.cpp
// lists them in the order of t42tool --help.
#pragma once

#include "command.h"

namespace t42::tool {

extern const Command kPackCommand;
extern const Command kInspectCommand;
extern const Command kEncryptCommand;
extern const Command kDecryptCommand;
extern const Command kSignCommand;
extern const Command kVerifyCommand;
extern const Command kBase32Command;

}  // namespace t42::tool
