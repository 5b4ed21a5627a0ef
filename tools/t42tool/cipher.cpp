#include "commands.h"
#include "options.h"

namespace t42::tool {

int cmd_encrypt(int, char **) { return fail("encrypt", "not built yet"); }
int cmd_decrypt(int, char **) { return fail("decrypt", "not built yet"); }

}  // namespace t42::tool
