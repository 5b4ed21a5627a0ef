// Throughput of the in-memory codecs: Base32 both ways, the percent/plus
// decoder and the key-block unscrambler, on inputs of a few sizes. Bytes per
// second count the input side of each call.
#include <benchmark/benchmark.h>

#include <cstddef>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include <t42/crypto.h>
#include <t42/utils.h>

namespace {

std::vector<unsigned char> random_bytes(std::size_t size, std::uint32_t seed) {
  std::mt19937 generator(seed);
  std::uniform_int_distribution<int> byte(0, 255);
  std::vector<unsigned char> data(size);
  for (auto &b : data) b = static_cast<unsigned char>(byte(generator));
  return data;
}

int as_int(std::size_t size) { return static_cast<int>(size); }

void set_bytes(benchmark::State &state, std::size_t per_iteration) {
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(per_iteration));
}

void BM_base32_encode(benchmark::State &state) {
  const auto size = static_cast<std::size_t>(state.range(0));
  const auto data = random_bytes(size, 1);
  std::vector<char> text(8 * ((size + 4) / 5) + 1);
  int symbols = 0;
  for ([[maybe_unused]] auto _ : state) {
    base32_encode(data.data(), as_int(size), text.data(), &symbols);
    benchmark::DoNotOptimize(text.data());
    benchmark::ClobberMemory();
  }
  set_bytes(state, size);
}

void BM_base32_decode(benchmark::State &state) {
  const auto size = static_cast<std::size_t>(state.range(0));
  const auto data = random_bytes(size, 2);
  std::vector<char> text(8 * ((size + 4) / 5) + 1);
  int symbols = 0;
  base32_encode(data.data(), as_int(size), text.data(), &symbols);
  std::vector<unsigned char> decoded(5 * ((static_cast<std::size_t>(symbols) + 7) / 8) + 1);
  int written = 0;
  for ([[maybe_unused]] auto _ : state) {
    benchmark::DoNotOptimize(base32_decode(text.data(), symbols, decoded.data(), &written));
    benchmark::ClobberMemory();
  }
  set_bytes(state, static_cast<std::size_t>(symbols));
}

// Form-encoded text as a web form sends it: mostly plain characters, a blank
// ('+') now and then, and an escape for one character in eight.
std::string form_text(std::size_t size, std::uint32_t seed) {
  std::mt19937 generator(seed);
  std::uniform_int_distribution<int> pick(0, 15);
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string text;
  text.reserve(size + 3);
  while (text.size() < size) {
    const int roll = pick(generator);
    if (roll < 2) {
      text += '%';
      text += kDigits[pick(generator)];
      text += kDigits[pick(generator)];
    } else if (roll < 3) {
      text += '+';
    } else {
      text += static_cast<char>('a' + roll);
    }
  }
  return text;
}

void BM_decode_data(benchmark::State &state) {
  const std::string text = form_text(static_cast<std::size_t>(state.range(0)), 3);
  std::vector<char> out(text.size() + 1);
  for ([[maybe_unused]] auto _ : state) {
    benchmark::DoNotOptimize(decode_data(text.c_str(), out.data()));
    benchmark::ClobberMemory();
  }
  set_bytes(state, text.size());
}

void BM_bin2pem(benchmark::State &state) {
  const auto size = static_cast<std::size_t>(state.range(0));
  const auto block = random_bytes(size, 4);
  std::vector<char> pem(size + 1);
  for ([[maybe_unused]] auto _ : state) {
    benchmark::DoNotOptimize(bin2pem(block.data(), as_int(size), pem.data()));
    benchmark::ClobberMemory();
  }
  set_bytes(state, size);
}

// 1,874 bytes is the key block of a protected RSA-2048 key; 65,535 the
// largest one the package's length field can hold.
BENCHMARK(BM_base32_encode)->Arg(64)->Arg(4 << 10)->Arg(1 << 20);
BENCHMARK(BM_base32_decode)->Arg(64)->Arg(4 << 10)->Arg(1 << 20);
BENCHMARK(BM_decode_data)->Arg(64)->Arg(4 << 10)->Arg(1 << 20);
BENCHMARK(BM_bin2pem)->Arg(1874)->Arg(65535);

}  // namespace
