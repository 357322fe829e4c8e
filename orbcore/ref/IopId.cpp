#include "orbcore/ref/IopId.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <exception>
#include <random>

namespace {

// A 64-bit mix (splitmix64 finaliser), so that nearby clocks and pids give
// unrelated process words.
std::uint64_t Mix(std::uint64_t x) {
  x += 0x9E3779B97F4A7C15ull;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
  return x ^ (x >> 31);
}

// Chosen once per process from the wall clock (nanoseconds), the process id
// and the system's random source: a restarted process gets another word
// (same pid and same nanosecond and same random draw would be needed to
// repeat it), and a new adapter of the same name therefore never accepts
// the keys of its predecessor in an earlier run.
std::uint32_t ProcessWord() {
  static const std::uint32_t word = [] {
    std::uint64_t seed =
        static_cast<std::uint64_t>(std::chrono::system_clock::now().time_since_epoch().count());
    seed ^= Mix(static_cast<std::uint64_t>(::getpid()));
    try {
      std::random_device device;
      seed ^= Mix((static_cast<std::uint64_t>(device()) << 32) | device());
    } catch (const std::exception&) {
      // No random source: clock and pid alone still differ between runs.
      seed ^= Mix(
          static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()));
    }
    return static_cast<std::uint32_t>(Mix(seed) >> 32);
  }();
  return word;
}

// Counts makes in this process. 64 bits: its low half is the second
// number and its high half moves the first, so pairs stay unique for 2^64
// makes rather than wrapping after 2^32.
std::atomic<std::uint64_t> s_made{0};

}  // namespace

IopId::IopId() noexcept {
  const std::uint64_t n = s_made.fetch_add(1, std::memory_order_relaxed) + 1;
  m_first = ProcessWord() + static_cast<std::uint32_t>(n >> 32);
  m_second = static_cast<std::uint32_t>(n);
}
