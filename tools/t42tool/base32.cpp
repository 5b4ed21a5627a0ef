#include "commands.h"
#include "options.h"

namespace t42::tool {

int cmd_base32(int, char **) { return fail("base32", "not built yet"); }

}  // namespace t42::tool
