#include "commands.h"
#include "options.h"

namespace t42::tool {

int cmd_sign(int, char **) { return fail("sign", "not built yet"); }
int cmd_verify(int, char **) { return fail("verify", "not built yet"); }

}  // namespace t42::tool
