/*
 * Tests the toolkit's clock arithmetic, its clock-reading functions, msleep, the random helper and
 * the timed descriptor reads. The arithmetic runs through tables of fixed inputs, with values at
 * the 32-bit limits, so those results do not depend on the machine's clock. Functions that read a
 * real clock or draw a number are held to bounds instead. The descriptor tests use pipes, where
 * writing, pausing or closing the write end decides what the reader meets. Their buffers are
 * filled with '#' beforehand, so that bytes a call left alone can be told from bytes it wrote.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/select.h>
#include <sys/time.h>
#include <sys/times.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <t42/utils.h>
#include "support/resource.h"
#include "test_support.h"
#include "utils/time_math.h"

namespace {

namespace tmath = t42::time_math;
using namespace std::chrono_literals;
using t42::UniqueFd;

// The casts go to whatever width the platform gives the two fields; the parts are stored as
// passed, without carrying excess microseconds into seconds.
timeval tv(std::int64_t seconds, std::int64_t micros) {
  timeval value{};
  value.tv_sec = static_cast<decltype(value.tv_sec)>(seconds);
  value.tv_usec = static_cast<decltype(value.tv_usec)>(micros);
  return value;
}

// ---- Arithmetic, with the unit's 32-bit wrap-around ----------------------

TEST(TimeMath, ElapsedMs) {
  // Results below 1 are raised to 1, so equal or reversed times still give a positive value. From
  // INT32_MAX to INT32_MIN the seconds advance by one, hence 1000 + 200 = 1200. 2147483 s and 647
  // ms make exactly INT32_MAX, while 2147484000 wraps to -2147483296 and ends up as 1.
  const struct {
    timeval start, now;
    std::int32_t expected;
  } cases[] = {
      {tv(10, 900000), tv(11, 100000), 200},  // borrow of one second
      {tv(10, 500000), tv(12, 500000), 2000},
      {tv(10, 0), tv(11, 500000), 1500},
      {tv(10, 0), tv(10, 999), 1},
      {tv(10, 0), tv(10, 1999), 1},  // rounded down
      {tv(10, 0), tv(10, 2000), 2},
      {tv(10, 5), tv(10, 5), 1},                             // start equal to now
      {tv(12, 0), tv(11, 0), 1},                             // start after now
      {tv(INT32_MAX, 500000), tv(INT32_MIN, 700000), 1200},  // seconds wrapped
      {tv(0, 0), tv(2147483, 647000), INT32_MAX},
      {tv(0, 0), tv(2147484, 0), 1},  // past the limit: wraps negative, then 1
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(std::to_string(c.start.tv_sec) + "." + std::to_string(c.start.tv_usec) + " -> " +
                 std::to_string(c.now.tv_sec) + "." + std::to_string(c.now.tv_usec));
    EXPECT_EQ(tmath::elapsed_ms(c.start, c.now), c.expected);
  }
}

TEST(TimeMath, StampsAndTheirDifference) {
  EXPECT_EQ(tmath::stamp_ms(tv(10, 999999)), 10999);
  EXPECT_EQ(tmath::stamp_ms(tv(4294968, 0)), 704);  // 4294968000 keeps its low 32 bits
  // 2147484000 is 352 above 2^31, so as a signed 32-bit value it lands 352 above INT32_MIN.
  EXPECT_EQ(tmath::stamp_ms(tv(2147484, 0)), INT32_MIN + 352);
  // toc across the wrap of the stamp.
  EXPECT_EQ(tmath::wrap_sub(INT32_MIN + 100, INT32_MAX - 99), 200);
  EXPECT_EQ(tmath::wrap_sub(INT32_MAX - 99, INT32_MIN + 100), -200);
}

TEST(TimeMath, TicksToMs) {
  // The difference is multiplied by 1000 before the division by the rate, and that product is kept
  // to 32 bits: 2147484 * 1000 wraps to -2147483296, which divided by 100 truncates to -21474832.
  // In the wrapped row the counter has advanced 100 ticks, or 1000 ms at 100 Hz. A rate of 0 must
  // give 0 rather than divide.
  const struct {
    std::int32_t later, earlier, rate, expected;
  } cases[] = {
      {350, 100, 100, 2500},
      {100, 350, 100, -2500},
      {INT32_MIN + 50, INT32_MAX - 49, 100, 1000},  // tick counter wrapped
      {1, 0, 3, 333},                               // truncates toward zero
      {0, 1, 3, -333},
      {2147483, 0, 100, 21474830},   // largest difference that fits
      {2147484, 0, 100, -21474832},  // product wrapped, as on the unit
      {1234, 0, 1000, 1234},
      {5, 0, 0, 0},  // no usable rate
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(std::to_string(c.later) + " - " + std::to_string(c.earlier) + " at " +
                 std::to_string(c.rate));
    EXPECT_EQ(tmath::ticks_to_ms(c.later, c.earlier, c.rate), c.expected);
  }
}

TEST(TimeMath, ScaleRandom) {
  // The draw selects an offset within the span, cut to a whole number: for -10..10 a draw of half
  // the maximum gives offset 9, hence -1. This is why the upper bound needs the very largest draw.
  const struct {
    std::int32_t min, max;
    std::int64_t r;
    std::int32_t expected;
  } cases[] = {
      {0, 9, 0, 0},
      {0, 9, tmath::kRandomMax - 1, 8},
      {0, 9, tmath::kRandomMax, 9},  // max only for the largest draw
      {5, 5, 123456, 5},
      {9, 0, 0, 9},  // bounds reversed: min included
      {9, 0, tmath::kRandomMax, 0},
      {-10, 10, tmath::kRandomMax / 2, -1},
      {-1000000000, 1000000000, tmath::kRandomMax, 1000000000},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(std::to_string(c.min) + ".." + std::to_string(c.max) +
                 " r=" + std::to_string(c.r));
    EXPECT_EQ(tmath::scale_random(c.min, c.max, c.r), c.expected);
  }
}

// ---- The clock-reading functions ----------------------------------------

TEST(Clocks, MeasureAtLeastTheTimeSlept) {
  // All three starting points are taken before the sleep, so each measured interval contains the
  // whole of it. Only lower bounds are checked, since a busy machine may sleep longer.
  int stamp = 0;
  tic(&stamp);
  timeval start{};
  ::gettimeofday(&start, nullptr);
  const clock_t ticks = ::times(nullptr);
  msleep(60);
  EXPECT_GE(toc(stamp), 60);
  EXPECT_GE(elapsed_time(&start), 60);
  EXPECT_GE(tdelay(ticks), 50);  // 10 ms ticks at 100 Hz
}

TEST(GetRandom, StaysWithinTheBounds) {
  EXPECT_EQ(get_random(5, 5), 5);
  // The draws are random, so just the range is checked, with the bounds in both orders. ASSERT
  // ends the test at the first bad draw instead of reporting thousands.
  for (int i = 0; i < 2000; ++i) {
    const int up = get_random(0, 9);
    ASSERT_TRUE(up >= 0 && up <= 9) << up;
    const int down = get_random(9, 0);
    ASSERT_TRUE(down >= 0 && down <= 9) << down;
  }
}

// ---- msleep and signals ---------------------------------------------------

volatile std::sig_atomic_t alarms = 0;
// Writing a volatile sig_atomic_t is among the few things a signal handler may portably do.
void count_alarm(int /*signal*/) { alarms = alarms + 1; }

TEST(Msleep, ResumesAfterInterruptingSignals) {
  struct sigaction action {};
  action.sa_handler = count_alarm;
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;  // no SA_RESTART: the sleep fails with EINTR
  struct sigaction previous {};
  ASSERT_EQ(::sigaction(SIGALRM, &action, &previous), 0);
  alarms = 0;

  // The first alarm comes after 100 ms and more follow at the same interval, so about three fall
  // within the 350 ms sleep.
  itimerval every_100ms{};
  every_100ms.it_value.tv_usec = 100000;
  every_100ms.it_interval.tv_usec = 100000;
  // An all-zero itimerval disarms the timer.
  const itimerval stop{};
  const auto start = std::chrono::steady_clock::now();
  const auto result = t42::test::capture([&] {
    ::setitimer(ITIMER_REAL, &every_100ms, nullptr);
    msleep(350);
    ::setitimer(ITIMER_REAL, &stop, nullptr);
  });
  // The timer was disarmed inside the capture, before the old handler comes back; a late SIGALRM
  // under the default action would end the process.
  const auto slept = std::chrono::steady_clock::now() - start;
  ::sigaction(SIGALRM, &previous, nullptr);

  EXPECT_GE(alarms, 1);
  EXPECT_GE(slept, 350ms);
  const std::string line = std::string("Nanosleep Interrupt: ") + std::strerror(EINTR) + "\n";
  // Empty output would equal the empty expected string below, so it has to be ruled out first.
  ASSERT_FALSE(result.err.empty());
  // The number of interruptions varies, so the line is repeated until it is at least as long as
  // the output. Only a whole number of copies can then match; a partial or foreign line makes the
  // comparison fail.
  std::string expected;
  while (expected.size() < result.err.size()) expected += line;
  EXPECT_EQ(result.err, expected);
  EXPECT_EQ(result.out, "");
}

TEST(Msleep, ZeroReturnsSilently) {
  const auto result = t42::test::capture([] { msleep(0); });
  EXPECT_EQ(result.err, "");
}

// ---- read_nonblock and test_input on pipes --------------------------------

struct Pipe {
  UniqueFd read_end, write_end;
  Pipe() {
    int fds[2];
    // The fatal gtest assertions return from the function and cannot be used in a constructor, so
    // a failure throws.
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe2");
    read_end.reset(fds[0]);
    write_end.reset(fds[1]);
  }
  void write(const std::string &data) const {
    // ASSERT leaves only this method, not the test that called it. The strings are short enough
    // for the pipe's buffer, so no reader is needed yet.
    ASSERT_EQ(::write(write_end.get(), data.data(), data.size()),
              static_cast<ssize_t>(data.size()));
  }
};

// A wait meant to time out is spent in full, so it is kept short; the long one costs time only
// when a test fails.
constexpr int kShortWait = 50000;   // µs, for waits meant to time out
constexpr int kLongWait = 5000000;  // µs, for waits meant to be met

using Buffer = std::vector<unsigned char>;
// n must not exceed buf.size().
std::string text_of(const Buffer &buf, std::size_t n) {
  return std::string(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n));
}

TEST(ReadNonblock, PartialDataThenTimeout) {
  Pipe pipe;
  pipe.write("abc");
  Buffer buf(12, '#');
  // A timeout gives 0 even though three bytes have already been stored, so the result does not
  // tell how much arrived.
  EXPECT_EQ(read_nonblock(pipe.read_end.get(), buf.data(), 10, kShortWait), 0);
  EXPECT_EQ(text_of(buf, 12), "abc#########");
}

TEST(ReadNonblock, EndOfInputIsMinusOne) {
  Pipe empty;
  // With the last write end closed, the pipe reports end of input instead of waiting.
  empty.write_end.reset();
  Buffer buf(4, '#');
  EXPECT_EQ(read_nonblock(empty.read_end.get(), buf.data(), 4, kLongWait), -1);

  Pipe short_input;
  short_input.write("xy");
  short_input.write_end.reset();
  EXPECT_EQ(read_nonblock(short_input.read_end.get(), buf.data(), 4, kLongWait), -1);
  EXPECT_EQ(text_of(buf, 4), "xy##");
}

TEST(ReadNonblock, GathersPiecesInOrder) {
  Pipe pipe;
  std::thread writer([&] {
    pipe.write("0123");
    // The pause lets the first piece be consumed alone, so the reader has to wait again and append
    // at the right offset.
    std::this_thread::sleep_for(50ms);
    pipe.write("456789");
  });
  Buffer buf(11, '#');
  const int got = read_nonblock(pipe.read_end.get(), buf.data(), 10, kLongWait);
  // Joining first keeps the pipe alive for the writer; destroying a joinable thread would also
  // terminate the program.
  writer.join();
  EXPECT_EQ(got, 10);
  EXPECT_EQ(text_of(buf, 11), "0123456789#");
}

TEST(ReadNonblock, CountOfZeroOrLessNeitherWaitsNorReads) {
  // A descriptor that cannot be waited on shows that no wait takes place.
  unsigned char byte = '#';
  EXPECT_EQ(read_nonblock(-1, &byte, 0, kLongWait), 0);
  // A count of zero or less is returned unchanged, so -5 here is no error code.
  EXPECT_EQ(read_nonblock(-1, &byte, -5, kLongWait), -5);
  EXPECT_EQ(byte, '#');
}

TEST(ReadNonblock, FailedWaitAndFailedRead) {
  Pipe pipe;
  pipe.write("abc");
  Buffer buf(4, '#');
  errno = 0;
  // Data is waiting, so the negative timeout alone causes the failure.
  EXPECT_EQ(read_nonblock(pipe.read_end.get(), buf.data(), 3, -1),
            -1);  // select refuses the timeout
  EXPECT_EQ(errno, EINVAL);

  // A directory is always readable for select, and read refuses it.
  t42::test::ScratchDir dir;
  const UniqueFd dir_fd(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(dir_fd);
  errno = 0;
  // -2 marks a failed read, as opposed to -1 for a failed wait or end of input.
  EXPECT_EQ(read_nonblock(dir_fd.get(), buf.data(), 3, kLongWait), -2);
  EXPECT_EQ(errno, EISDIR);
}

TEST(TestInput, ReadyAndEmpty) {
  Pipe pipe;
  EXPECT_EQ(test_input(pipe.read_end.get()), 0);
  pipe.write("x");
  EXPECT_EQ(test_input(pipe.read_end.get()), 1);
}

TEST(WaitForInput, DescriptorsOutsideTheSetGiveEbadf) {
  Pipe pipe;
  // The number is saved before reset() gives it up; nothing may open a descriptor before the loop
  // uses it.
  const int closed_fd = pipe.write_end.get();
  pipe.write_end.reset();
  // The last one lies inside the set: its failure is select's, passed on.
  for (const int fd : {-1, INT_MIN, FD_SETSIZE, FD_SETSIZE + 64, INT_MAX, closed_fd}) {
    SCOPED_TRACE(fd);
    // FD_SET is undefined for numbers outside 0 to FD_SETSIZE - 1, so these must be turned away
    // before reaching it, with the same EBADF that select gives for a closed one.
    unsigned char buf[4] = {'#', '#', '#', '#'};
    errno = 0;
    EXPECT_EQ(read_nonblock(fd, buf, 4, kShortWait), -1);
    EXPECT_EQ(errno, EBADF);
    EXPECT_EQ(buf[0], '#');
    errno = 0;
    EXPECT_EQ(test_input(fd), -1);
    EXPECT_EQ(errno, EBADF);
  }
}

}  // namespace
