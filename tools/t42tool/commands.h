// The subcommands of t42tool. Each takes the arguments after its own name and
// returns the process exit status.
#pragma once

namespace t42::tool {

int cmd_pack(int argc, char **argv);
int cmd_inspect(int argc, char **argv);
int cmd_encrypt(int argc, char **argv);
int cmd_decrypt(int argc, char **argv);
int cmd_sign(int argc, char **argv);
int cmd_verify(int argc, char **argv);
int cmd_base32(int argc, char **argv);

}  // namespace t42::tool
