// Sleeping, measuring elapsed time, bounded random numbers and waiting for
// input on a descriptor.
#include <sys/select.h>
#include <sys/time.h>
#include <sys/times.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include <t42/utils.h>
#include "time_math.h"

namespace {

timeval wall_clock() noexcept {
  timeval now{};
  ::gettimeofday(&now, nullptr);
  return now;
}

// select() on fd alone, for readability, with a timeout of timeout_us
// microseconds. A descriptor that an fd_set cannot hold is refused before
// FD_SET could write past the set.
int wait_readable(int fd, int timeout_us) noexcept {
  if (fd < 0 || fd >= FD_SETSIZE) {
    errno = EBADF;
    return -1;
  }
  fd_set readable;
  FD_ZERO(&readable);
  FD_SET(fd, &readable);
  timeval timeout{};
  timeout.tv_sec = 0;
  timeout.tv_usec = timeout_us;
  return ::select(fd + 1, &readable, nullptr, nullptr, &timeout);
}

}  // namespace

extern "C" void msleep(unsigned int ms) {
  timespec remaining{};
  remaining.tv_sec = static_cast<time_t>(ms / 1000U);
  remaining.tv_nsec = static_cast<long>((ms % 1000U) * 1000000U);
  // nanosleep leaves the unslept time in its second argument, so passing the
  // request there too resumes with exactly what is left.
  while (::nanosleep(&remaining, &remaining) != 0) {
    std::perror("Nanosleep Interrupt");
  }
}

extern "C" void tic(int *stamp) { *stamp = t42::time_math::stamp_ms(wall_clock()); }

extern "C" int toc(int stamp) {
  return t42::time_math::wrap_sub(t42::time_math::stamp_ms(wall_clock()), stamp);
}

extern "C" int timediff(clock_t later, clock_t earlier) {
  using t42::time_math::low32;
  return t42::time_math::ticks_to_ms(low32(later), low32(earlier), low32(::sysconf(_SC_CLK_TCK)));
}

extern "C" int tdelay(clock_t earlier) {
  // Linux accepts a null buffer when only the tick count is wanted.
  return timediff(::times(nullptr), earlier);
}

extern "C" int elapsed_time(const struct timeval *start) {
  return t42::time_math::elapsed_ms(*start, wall_clock());
}

extern "C" int get_random(int min, int max) {
  return t42::time_math::scale_random(min, max, ::random());
}

extern "C" int read_nonblock(int fd, unsigned char *buf, int count, int timeout_us) {
  int total = 0;
  while (total < count) {
    const int ready = wait_readable(fd, timeout_us);
    if (ready < 0) return -1;
    if (ready == 0) return 0;
    const ssize_t got = ::read(fd, buf + total, static_cast<std::size_t>(count - total));
    if (got < 0) return -2;
    if (got == 0) return -1;
    total += static_cast<int>(got);
  }
  return count;
}

extern "C" int test_input(int fd) { return wait_readable(fd, 0); }
