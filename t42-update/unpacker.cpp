/*
 * Runs the unpacker as a child process, judges it by its exit status and its last line of output,
 * and takes over the file it leaves as an open descriptor. run_unpacker reads the pipe to its end,
 * reaps the child and only then logs and judges. take_payload checks the descriptor it opened, not
 * the path, so the checks hold for the very file the caller goes on to read.
 */
#include "unpacker.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

#include "exit_status.h"
#include "support/file_io.h"
#include "support/path_text.h"

namespace t42::update {
namespace {

constexpr std::string_view kSuccessHead = "EVP_OpenFinal OK with ";
constexpr std::string_view kSuccessTail = " bytes";
// The unpacker finds md5sum through the shell; it gets a fixed PATH, not ours.
constexpr const char *kChildPath = "PATH=/usr/sbin:/usr/bin:/sbin:/bin";
constexpr int kExecFailed = 127;

// A closing line feed adds no empty line: "a\nb" and "a\nb\n" both give a and b. run_unpacker
// therefore looks at the raw text to tell whether the last line was finished.
std::vector<std::string> lines_of(const std::string &text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

}  // namespace

bool is_success_line(std::string_view line) noexcept {
  if (!line.starts_with(kSuccessHead) || !line.ends_with(kSuccessTail)) return false;
  // Head and tail can share one space: in "EVP_OpenFinal OK with bytes" the length 27 - 22 - 6
  // wraps round to the largest value, substr cuts it to the rest, "bytes", and the digit loop
  // turns that down.
  const std::string_view count =
      line.substr(kSuccessHead.size(), line.size() - kSuccessHead.size() - kSuccessTail.size());
  if (count.empty()) return false;
  for (const char c : count) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

int run_unpacker(const std::string &program, const Log &log) {
  const std::string name(name_of(program));
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) {
    log.step("cannot run " + name + ": " + error_text(errno));
    return kNotUnpacked;
  }
  UniqueFd reader(ends[0]);
  UniqueFd writer(ends[1]);
  char *const argv[] = {const_cast<char *>(program.c_str()), nullptr};
  char *const envp[] = {const_cast<char *>(kChildPath), nullptr};
  std::fflush(nullptr);
  const pid_t child = ::fork();
  if (child < 0) {
    log.step("cannot run " + name + ": " + error_text(errno));
    return kNotUnpacked;
  }
  if (child == 0) {
    // Only async-signal-safe calls here; dup2 leaves the copy open across exec.
    if (::dup2(writer.get(), STDOUT_FILENO) < 0) ::_exit(kExecFailed);
    ::execve(program.c_str(), argv, envp);
    ::_exit(kExecFailed);
  }
  // While the parent holds a write end, the read below never meets the end of the file.
  writer.reset();
  std::string narration;
  const bool read_ok = read_to_end(reader.get(), narration);
  // Closed before the wait: if reading stopped early, a child still writing gets an error or
  // SIGPIPE instead of blocking on a full pipe while waitpid waits for it.
  reader.reset();
  int wait_status = 0;
  while (::waitpid(child, &wait_status, 0) < 0 && errno == EINTR) {
  }

  const std::vector<std::string> lines = lines_of(narration);
  for (std::size_t i = 0; i + 1 < lines.size(); ++i) log.detail(name + ": " + lines[i]);
  const std::string last = lines.empty() ? "(no narration)" : lines.back();
  log.step(name + ": " + last);

  const bool exited_ok = WIFEXITED(wait_status) && WEXITSTATUS(wait_status) == 0;
  // A program may itself exit with 127, so only a silent 127 is logged as a failed start.
  if (WIFEXITED(wait_status) && WEXITSTATUS(wait_status) == kExecFailed && lines.empty()) {
    log.step("cannot run " + program);
  }
  const bool ended_well = !narration.empty() && narration.back() == '\n' &&
                          !lines.empty() && is_success_line(last);
  return read_ok && exited_ok && ended_well ? kDone : kNotUnpacked;
}

UniqueFd take_payload(const std::string &path, const Log &log) {
  // O_NONBLOCK: a fifo planted there must not hang the update.
  UniqueFd payload(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  // Saved at once, since the calls below may overwrite errno.
  const int open_error = errno;
  struct stat info {};
  // Must come before the unlink, which would bring the link count checked below from 1 down to 0.
  const bool known = payload && ::fstat(payload.get(), &info) == 0;
  ::unlink(path.c_str());
  if (!payload) {
    log.step("no payload at " + path + ": " + error_text(open_error));
    return {};
  }
  // Setting the flags to 0 takes O_NONBLOCK off again for the caller's reads; F_SETFL leaves the
  // access mode alone.
  if (!known || !S_ISREG(info.st_mode) || info.st_uid != 0 || info.st_nlink != 1 ||
      ::fcntl(payload.get(), F_SETFL, 0) != 0) {
    log.step("refused the payload at " + path + ": not a regular file of root's with one link");
    return {};
  }
  log.step("payload of " + std::to_string(info.st_size) + " bytes at " + path);
  return payload;
}

}  // namespace t42::update
