// Programs that t42-update runs as root on the unit's behalf (the health
// checks, the reboot program): how each is started, limited and cleaned up.
#pragma once

#include <string>

namespace t42::update {

struct ChildEnd {
  enum class Kind {
    kExited,    // value: its exit status
    kKilled,    // value: the signal
    kTimedOut,  // value: the time limit, in seconds
    kNotRun     // value: errno of what failed (fork, execve, the wait)
  };
  Kind kind = Kind::kNotRun;
  int value = 0;
};

// Runs program with fork and execve: no shell, no arguments but its path,
// PATH=/usr/sbin:/usr/bin:/sbin:/bin alone as its environment, standard input
// from /dev/null, standard output and standard error both onto this
// process's standard error, the working folder /, the signal mask cleared,
// in a process group of its own. Waits for it, at most timeout_seconds when
// that is above 0; then every process left in its group (the whole group,
// when the time ran out) is killed with SIGKILL and reaped: while it runs,
// this process is the subreaper of the group's orphans (where the system
// allows it; qemu-arm does not).
ChildEnd run_child(const std::string &program, int timeout_seconds);

// "exit status N", "killed by signal N", "timed out after N s" or "cannot
// run it: REASON", for a line about the child.
std::string describe(const ChildEnd &end);

}  // namespace t42::update
