// The whole-transfer loops of support/file_io.h over a pipe, with the side
// under test interrupted by a signal that does not restart system calls: a
// call blocked with nothing moved fails with EINTR, one that moved some bytes
// returns a short count, and the loops must deliver every byte in order.
#include "support/file_io.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include "support/resource.h"
#include "test_support.h"

namespace {

using t42::UniqueFd;
using t42::test::Bytes;
using t42::test::random_bytes;

std::atomic<int> signals_caught{0};

void count_signal(int) { signals_caught.fetch_add(1, std::memory_order_relaxed); }

// SIGUSR1 interrupts system calls instead of restarting them, while the test
// runs.
class Interrupting {
 public:
  Interrupting() {
    struct sigaction action {};
    action.sa_handler = count_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;  // no SA_RESTART
    ::sigaction(SIGUSR1, &action, &before_);
    signals_caught = 0;
  }
  ~Interrupting() { ::sigaction(SIGUSR1, &before_, nullptr); }
  Interrupting(const Interrupting &) = delete;
  Interrupting &operator=(const Interrupting &) = delete;

 private:
  struct sigaction before_ {};
};

// Whether the thread tid sleeps (blocked in a system call, here).
bool sleeping(pid_t tid) {
  std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
  std::string line;
  std::getline(stat, line);
  const auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'S';
}

struct Pipe {
  UniqueFd read_end;
  UniqueFd write_end;
};

Pipe make_pipe() {
  int ends[2];
  EXPECT_EQ(::pipe2(ends, O_CLOEXEC), 0);
  return {UniqueFd(ends[0]), UniqueFd(ends[1])};
}

// Runs side (a call of the layer on one end of a pipe) in a thread of its
// own while step_other moves the other end on a piece at a time (false once
// it has no more to do), and signals the thread each time it blocks, until
// it is done.
void drive(const std::function<void()> &side, const std::function<bool()> &step_other) {
  std::atomic<pid_t> tid{0};
  std::atomic<bool> done{false};
  std::thread thread([&] {
    tid = ::gettid();
    side();
    done = true;
  });
  while (tid == 0) std::this_thread::yield();
  const auto handle = thread.native_handle();
  bool other_done = false;
  while (!done) {
    if (sleeping(tid)) {
      ::pthread_kill(handle, SIGUSR1);
      // The thread leaves its call with EINTR or a short count and calls
      // again; only then is the other end moved on.
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (!other_done) other_done = !step_other();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  thread.join();
  while (!other_done) other_done = !step_other();
}

constexpr std::size_t kTransfer = std::size_t{256} << 10;  // four times a pipe's room
constexpr std::size_t kPiece = 4096;

TEST(FileIo, WholeTransfersThroughSignalsAndShortCounts) {
  ::signal(SIGPIPE, SIG_IGN);  // a side that gave up shows as EPIPE, not a killed test
  const Bytes data = random_bytes(kTransfer, 7);
  struct Case {
    const char *name;
    bool layer_reads;  // else the layer writes
    std::function<bool(int fd, Bytes &got)> layer;
  };
  const Case cases[] = {
      {"read_all", true,
       [](int fd, Bytes &got) {
         got.resize(kTransfer + 1);
         const ssize_t count = t42::read_all(fd, got.data(), got.size());
         if (count < 0) return false;
         got.resize(static_cast<std::size_t>(count));
         return true;
       }},
      {"read_to_end", true,
       [](int fd, Bytes &got) {
         std::string text;
         if (!t42::read_to_end(fd, text)) return false;
         got.assign(text.begin(), text.end());
         return true;
       }},
      {"write_all", false,
       [&data](int fd, Bytes &) { return t42::write_all(fd, data.data(), data.size()); }},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const Interrupting interrupting;
    Pipe pipe = make_pipe();
    Bytes got;
    bool layer_ok = false;
    std::size_t moved = 0;
    if (c.layer_reads) {
      drive(
          [&] {
            layer_ok = c.layer(pipe.read_end.get(), got);
            pipe.read_end.reset();  // a layer that gave up early fails the writes
          },
          [&] {
            if (moved == data.size()) {
              pipe.write_end.reset();  // the end of the input
              return false;
            }
            const std::size_t count = std::min(kPiece, data.size() - moved);
            if (!t42::write_all(pipe.write_end.get(), data.data() + moved, count)) return false;
            moved += count;
            return true;
          });
    } else {
      got.resize(data.size());
      drive(
          [&] {
            layer_ok = c.layer(pipe.write_end.get(), got);
            pipe.write_end.reset();
          },
          [&] {
            if (moved == data.size()) return false;
            const ssize_t count = ::read(pipe.read_end.get(), got.data() + moved,
                                         std::min(kPiece, data.size() - moved));
            if (count < 0 && errno == EINTR) return true;
            EXPECT_GT(count, 0);
            if (count <= 0) return false;
            moved += static_cast<std::size_t>(count);
            return true;
          });
    }
    EXPECT_TRUE(layer_ok);
    EXPECT_GT(signals_caught.load(), 0) << "the side under test was never interrupted";
    EXPECT_TRUE(got == data) << "the bytes differ from those sent (" << got.size() << " of "
                             << data.size() << ")";
  }
}

TEST(FileIo, FailuresComeBackWithErrno) {
  ::signal(SIGPIPE, SIG_IGN);
  Pipe pipe = make_pipe();
  pipe.read_end.reset();
  const Bytes data = random_bytes(100);
  errno = 0;
  EXPECT_FALSE(t42::write_all(pipe.write_end.get(), data.data(), data.size()));
  EXPECT_EQ(errno, EPIPE);

  unsigned char byte = 0;
  errno = 0;
  EXPECT_EQ(t42::read_all(pipe.write_end.get(), &byte, 1), -1);
  EXPECT_EQ(errno, EBADF);
  std::string text;
  EXPECT_FALSE(t42::read_to_end(-1, text));
  EXPECT_EQ(errno, EBADF);
}

// The positioned forms: a short count only at the end of the file, and the
// file position never moved.
TEST(FileIo, PositionedReadsAndWrites) {
  const t42::test::ScratchDir dir;
  const UniqueFd fd(::open(dir.file("f").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  ASSERT_TRUE(fd.valid());
  const Bytes data = random_bytes(10000, 3);
  ASSERT_TRUE(t42::pwrite_all(fd.get(), data.data(), data.size(), 5000));
  EXPECT_EQ(::lseek(fd.get(), 0, SEEK_CUR), 0);

  Bytes got(8000);
  EXPECT_EQ(t42::pread_all(fd.get(), got.data(), got.size(), 9000), 6000);
  EXPECT_TRUE(std::equal(got.begin(), got.begin() + 6000, data.begin() + 4000));
  EXPECT_EQ(t42::pread_all(fd.get(), got.data(), got.size(), 15000), 0);
  EXPECT_EQ(t42::pread_all(fd.get(), got.data(), 10, 0), 10);
  EXPECT_EQ(got[0], 0);  // the hole before the data
  EXPECT_EQ(::lseek(fd.get(), 0, SEEK_CUR), 0);
}

}  // namespace
