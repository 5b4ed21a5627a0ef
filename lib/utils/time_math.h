// The arithmetic behind the time helpers of utils, apart from the clocks that
// feed it, so that it can be checked with chosen readings.
//
// The unit has a 32-bit clock_t, time_t and long. Every value here is first
// cut to its low 32 bits and then computed modulo 2^32 in unsigned types, so a
// 64-bit host gives the unit's results, wrap-around included, and no signed
// overflow can happen.
#pragma once

#include <sys/time.h>

#include <cstdint>

namespace t42::time_math {

// Low 32 bits of an integer of any width, read as the unit's int.
template <typename Int>
constexpr std::int32_t low32(Int value) noexcept {
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(value));
}

constexpr std::int32_t wrap_sub(std::int32_t a, std::int32_t b) noexcept {
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(a) - static_cast<std::uint32_t>(b));
}

constexpr std::int32_t wrap_add(std::int32_t a, std::int32_t b) noexcept {
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(a) + static_cast<std::uint32_t>(b));
}

constexpr std::int32_t wrap_mul(std::int32_t a, std::int32_t b) noexcept {
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(a) * static_cast<std::uint32_t>(b));
}

// The millisecond stamp of tic: seconds * 1000 + microseconds / 1000.
constexpr std::int32_t stamp_ms(const timeval &now) noexcept {
  return wrap_add(wrap_mul(low32(now.tv_sec), 1000), low32(now.tv_usec) / 1000);
}

// Milliseconds between two tick counts: (later - earlier) * 1000 / rate, the
// product taken before the division, truncating toward zero. A rate below 1
// cannot come from sysconf(_SC_CLK_TCK) on Linux; it gives 0 rather than a
// division by zero.
constexpr std::int32_t ticks_to_ms(std::int32_t later, std::int32_t earlier,
                                   std::int32_t ticks_per_second) noexcept {
  if (ticks_per_second < 1) return 0;
  return wrap_mul(wrap_sub(later, earlier), 1000) / ticks_per_second;
}

// Whole milliseconds from start to now, at least 1 (a start at or after now
// included).
constexpr std::int32_t elapsed_ms(const timeval &start, const timeval &now) noexcept {
  std::int32_t micros = wrap_sub(low32(now.tv_usec), low32(start.tv_usec));
  std::int32_t seconds = wrap_sub(low32(now.tv_sec), low32(start.tv_sec));
  if (micros < 0) {
    micros = wrap_add(micros, 1000000);
    seconds = wrap_sub(seconds, 1);
  }
  const std::int32_t elapsed = wrap_add(wrap_mul(seconds, 1000), micros / 1000);
  return elapsed >= 1 ? elapsed : 1;
}

// The largest value random() yields.
inline constexpr std::int64_t kRandomMax = 0x7FFFFFFF;

// min + (max - min) * r / kRandomMax, for r from 0 to kRandomMax: min for
// r = 0, max only for r = kRandomMax.
constexpr std::int32_t scale_random(std::int32_t min, std::int32_t max, std::int64_t r) noexcept {
  const std::int64_t span = wrap_sub(max, min);
  return wrap_add(min, low32(span * r / kRandomMax));
}

}  // namespace t42::time_math
