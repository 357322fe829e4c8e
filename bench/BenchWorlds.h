// Helpers shared by the benchmarks that build one populated world per
// object count: the worlds themselves (built on first use, kept for the
// run) and the memory counters that the /1000000 runs report.
#pragma once

#include <benchmark/benchmark.h>

#include <cstddef>
#include <map>
#include <memory>

template <typename World>
World& WorldOf(std::size_t n) {
  static std::map<std::size_t, std::unique_ptr<World>> worlds;
  std::unique_ptr<World>& world = worlds[n];
  if (!world) world = std::make_unique<World>(n);
  return *world;
}

// World provides bytes_per_object and malloc_bytes_per_object.
template <typename World>
void ReportMemory(benchmark::State& state, const World& world) {
  if (state.range(0) != 1000000) return;
  state.counters["bytes_per_object"] = world.bytes_per_object;
  state.counters["malloc_bytes_per_object"] = world.malloc_bytes_per_object;
}
