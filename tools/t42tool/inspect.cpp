/*
 * Answers the command with a fixed message and the failure status.
 */
#include "commands.h"
#include "options.h"

namespace t42::tool {

int cmd_inspect(int, char **) { return fail("inspect", "not built yet"); }

}  // namespace t42::tool
