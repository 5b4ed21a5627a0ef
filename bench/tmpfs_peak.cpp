// t42_tmpfs_peak: the peak use of a file system while a command runs. Starts
// the command, samples the bytes in use on the file system that holds FOLDER
// (statfs: blocks less free blocks, times the block size) every INTERVAL
// microseconds until the command has ended, then writes one line to REPORT:
//
//   peak_bytes start_bytes end_bytes samples seconds longest_gap_us
//
// start is the use before the command starts, end the use after it ended,
// longest_gap_us the longest time between two samples (what a short peak
// could hide in). Exits with the command's status, 128 + the signal's number
// when a signal ended it, 127 when it could not be started.
//
// usage: t42_tmpfs_peak FOLDER REPORT INTERVAL_US COMMAND [ARG...]
#include <sys/prctl.h>
#include <sys/statfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "support/resource.h"

namespace {

constexpr int kCannotStart = 127;
constexpr int kSignalBase = 128;
constexpr int kUsage = 2;
constexpr long kNanosPerMicro = 1000;
constexpr long kMicrosPerSecond = 1000000;

using Clock = std::chrono::steady_clock;

// Bytes in use on the file system holding folder, or -1.
std::int64_t used_bytes(const char *folder) {
  struct statfs fs {};
  if (::statfs(folder, &fs) != 0) return -1;
  return static_cast<std::int64_t>(fs.f_blocks - fs.f_bfree) *
         static_cast<std::int64_t>(fs.f_frsize);
}

struct Samples {
  std::int64_t peak = 0;
  std::int64_t start = 0;
  std::int64_t end = 0;
  std::uint64_t count = 0;
  Clock::duration longest_gap{};
};

}  // namespace

int main(int argc, char **argv) {
  if (argc < 5) {
    std::fputs("usage: t42_tmpfs_peak FOLDER REPORT INTERVAL_US COMMAND [ARG...]\n", stderr);
    return kUsage;
  }
  const char *folder = argv[1];
  const char *report_path = argv[2];
  char *rest = nullptr;
  const long interval_us = std::strtol(argv[3], &rest, 10);
  if (*rest != '\0' || interval_us < 0 || interval_us >= kMicrosPerSecond) {
    std::fputs("t42_tmpfs_peak: INTERVAL_US is a number of microseconds below a second\n", stderr);
    return kUsage;
  }

  Samples samples;
  samples.start = used_bytes(folder);
  if (samples.start < 0) {
    std::perror("t42_tmpfs_peak: statfs");
    return kUsage;
  }
  samples.peak = samples.start;
  // The sleeps between samples as short as asked, not rounded up to the
  // default 50 µs of timer slack.
  ::prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);

  const auto began = Clock::now();
  const pid_t child = ::fork();
  if (child < 0) {
    std::perror("t42_tmpfs_peak: fork");
    return kCannotStart;
  }
  if (child == 0) {
    ::execvp(argv[4], argv + 4);
    std::perror("t42_tmpfs_peak: exec");
    ::_exit(kCannotStart);
  }

  const timespec interval{0, interval_us * kNanosPerMicro};
  auto last = Clock::now();
  int status = 0;
  for (;;) {
    const pid_t ended = ::waitpid(child, &status, WNOHANG);
    // One more sample after the end: a use that only grew at the very end
    // counts too.
    const std::int64_t used = used_bytes(folder);
    const auto now = Clock::now();
    samples.longest_gap = std::max(samples.longest_gap, now - last);
    last = now;
    ++samples.count;
    samples.peak = std::max(samples.peak, used);
    if (ended == child) {
      samples.end = used;
      break;
    }
    if (ended < 0 && errno != EINTR) {
      std::perror("t42_tmpfs_peak: waitpid");
      return kCannotStart;
    }
    if (interval_us > 0) ::nanosleep(&interval, nullptr);
  }
  const std::chrono::duration<double> elapsed = Clock::now() - began;

  t42::FilePtr report(std::fopen(report_path, "w"));
  if (!report) {
    std::perror("t42_tmpfs_peak: report");
    return kCannotStart;
  }
  std::fprintf(
      report.get(), "%lld %lld %lld %llu %.6f %lld\n", static_cast<long long>(samples.peak),
      static_cast<long long>(samples.start), static_cast<long long>(samples.end),
      static_cast<unsigned long long>(samples.count), elapsed.count(),
      static_cast<long long>(
          std::chrono::duration_cast<std::chrono::microseconds>(samples.longest_gap).count()));
  if (!t42::close_file(report)) {
    std::perror("t42_tmpfs_peak: report");
    return kCannotStart;
  }

  if (WIFSIGNALED(status)) return kSignalBase + WTERMSIG(status);
  return WEXITSTATUS(status);
}
