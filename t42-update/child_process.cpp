#include "child_process.h"

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <ctime>

#include "log.h"
#include "support/file_io.h"
#include "support/resource.h"

namespace t42::update {
namespace {

constexpr const char *kChildPath = "PATH=/usr/sbin:/usr/bin:/sbin:/bin";
constexpr int kExecFailed = 127;
// How often a running child is looked at: polling needs neither pidfds
// (which older unit kernels lack) nor a blocked SIGCHLD in the whole process.
constexpr long kPollNanoseconds = 10'000'000;

// This process adopts the orphans of the child's group while it runs, so
// that killing the group leaves none of them behind, as zombies or alive.
class Subreaper {
 public:
  Subreaper() noexcept {
    if (::prctl(PR_GET_CHILD_SUBREAPER, &before_) != 0) before_ = 0;
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
  }
  ~Subreaper() { ::prctl(PR_SET_CHILD_SUBREAPER, before_); }
  Subreaper(const Subreaper &) = delete;
  Subreaper &operator=(const Subreaper &) = delete;

 private:
  int before_ = 0;
};

double now_seconds() noexcept {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// In the child, between fork and execve: async-signal-safe calls only.
[[noreturn]] void become(const char *program, int null_input, int report) {
  ::setpgid(0, 0);
  struct sigaction default_action {};
  default_action.sa_handler = SIG_DFL;
  for (int signal = 1; signal < NSIG; ++signal) ::sigaction(signal, &default_action, nullptr);
  sigset_t none;
  ::sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  char *const argv[] = {const_cast<char *>(program), nullptr};
  char *const envp[] = {const_cast<char *>(kChildPath), nullptr};
  if (::dup2(null_input, STDIN_FILENO) >= 0 && ::dup2(STDERR_FILENO, STDOUT_FILENO) >= 0 &&
      ::chdir("/") == 0) {
    ::execve(program, argv, envp);
  }
  const int error = errno;
  (void)write_all(report, &error, sizeof error);
  ::_exit(kExecFailed);
}

enum class Wait { kEnded, kTimedOut, kFailed };

// Waits until child has ended (left as a zombie, so that its process group
// cannot be taken by another process yet) or the time is up.
Wait wait_for(pid_t child, int timeout_seconds, siginfo_t &info) {
  const double deadline = now_seconds() + timeout_seconds;
  for (;;) {
    info = {};
    const int waited =
        ::waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOHANG | WNOWAIT);
    if (waited == 0 && info.si_pid == child) return Wait::kEnded;
    if (waited != 0 && errno != EINTR) return Wait::kFailed;
    if (timeout_seconds > 0 && now_seconds() >= deadline) return Wait::kTimedOut;
    const timespec pause{0, kPollNanoseconds};
    ::nanosleep(&pause, nullptr);
  }
}

// Kills what is left of the group and reaps the group's processes: the
// leader, and the orphans that came to this process.
void kill_and_reap(pid_t group) {
  ::kill(-group, SIGKILL);
  int status = 0;
  while (::waitpid(-group, &status, 0) > 0 || errno == EINTR) {
  }
}

}  // namespace

ChildEnd run_child(const std::string &program, int timeout_seconds) {
  const UniqueFd null_input(::open("/dev/null", O_RDONLY | O_CLOEXEC | O_NOCTTY));
  if (!null_input) return {ChildEnd::Kind::kNotRun, errno};
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return {ChildEnd::Kind::kNotRun, errno};
  UniqueFd reader(ends[0]);
  UniqueFd writer(ends[1]);
  const Subreaper subreaper;
  std::fflush(nullptr);
  const pid_t child = ::fork();
  if (child < 0) return {ChildEnd::Kind::kNotRun, errno};
  if (child == 0) become(program.c_str(), null_input.get(), writer.get());
  // Also here, so that the group exists before the parent may kill it.
  ::setpgid(child, child);
  writer.reset();
  int exec_error = 0;
  const ssize_t reported = read_all(reader.get(), &exec_error, sizeof exec_error);

  siginfo_t info{};
  const Wait waited = wait_for(child, timeout_seconds, info);
  const int wait_error = errno;
  kill_and_reap(child);
  if (reported == static_cast<ssize_t>(sizeof exec_error)) {
    return {ChildEnd::Kind::kNotRun, exec_error};
  }
  switch (waited) {
    case Wait::kTimedOut:
      return {ChildEnd::Kind::kTimedOut, timeout_seconds};
    case Wait::kFailed:
      return {ChildEnd::Kind::kNotRun, wait_error};
    case Wait::kEnded:
      break;
  }
  if (info.si_code == CLD_EXITED) return {ChildEnd::Kind::kExited, info.si_status};
  return {ChildEnd::Kind::kKilled, info.si_status};
}

std::string describe(const ChildEnd &end) {
  switch (end.kind) {
    case ChildEnd::Kind::kExited:
      return "exit status " + std::to_string(end.value);
    case ChildEnd::Kind::kKilled:
      return "killed by signal " + std::to_string(end.value);
    case ChildEnd::Kind::kTimedOut:
      return "timed out after " + std::to_string(end.value) + " s";
    case ChildEnd::Kind::kNotRun:
      break;
  }
  return "cannot run it: " + error_text(end.value);
}

}  // namespace t42::update
