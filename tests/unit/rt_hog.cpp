// The hang of the emulated unit's boot cases: takes the processor at the
// highest real-time priority (SCHED_FIFO 99) and never gives it back. With
// the kernel's RT throttling off (sched_rt_runtime_us -1) and one processor,
// no other process runs again, the watchdog's feeder among them, so only a
// watchdog in the kernel or the hardware can reset the unit. Prints one line
// before it starts; exits 1 if the kernel refuses the priority.
#include <sched.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

int main() {
  sched_param param{};
  param.sched_priority = sched_get_priority_max(SCHED_FIFO);
  if (sched_setscheduler(0, SCHED_FIFO, &param) != 0) {
    std::fprintf(stderr, "rt_hog: SCHED_FIFO %d: %s\n", param.sched_priority, std::strerror(errno));
    return 1;
  }
  std::printf("rt_hog: spinning at SCHED_FIFO %d\n", param.sched_priority);
  std::fflush(stdout);
  // A volatile counter: the loop has an effect, so the compiler keeps it.
  volatile unsigned long spins = 0;
  for (;;) {
    const unsigned long next = spins + 1;
    spins = next;
  }
}
