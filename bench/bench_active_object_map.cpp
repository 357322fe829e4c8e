// The active object map's list layout (the one every adapter uses) at 10,
// 10 000 and 1 000 000 active objects, against a std::unordered_map keyed by
// the same object ids. Each lookup takes a random active object; the ids are
// 19 octets like system-generated ones, every object has its own servant.
//
// Memory: every operator new of this binary is counted (a size header per
// block), so the /1000000 runs report what the map's part of an active
// object costs: entry, index share and OID, servants excluded.
//   bytes_per_object        bytes asked of operator new, per object
//   malloc_bytes_per_object the same blocks as glibc malloc would lay them
//                           out (16-byte granules, 8-byte chunk header)
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <new>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "adapter/ActiveObject.h"
#include "adapter/ActiveObjectMap.h"
#include "orbcore/base/ErrorInfo.h"
#include "orbcore/corba/KAJServantBase.h"
#include "orbcore/ref/OID.h"

#include "BenchWorlds.h"
#include "CountingAllocator.h"

// ---------------------------------------------------------------------------
// One populated map per size, built once and shared by the benchmarks.

namespace {

class BenchServant : public KAJ::ServantBase {};

std::string SystemStyleId(std::uint64_t n) {
  char digits[24];
  std::snprintf(digits, sizeof digits, "%015llu", static_cast<unsigned long long>(n));
  return std::string("KAJ\x03", 4) + digits;
}

OID* NewOID(const std::string& bytes) {
  return new OID(bytes.data(), static_cast<std::uint32_t>(bytes.size()), 1);
}

struct World {
  explicit World(std::size_t n) : servants(n) {
    std::mt19937_64 rng(42);
    std::vector<std::string> ids;
    ids.reserve(n);
    for (std::size_t i = 0; i < n; ++i) ids.push_back(SystemStyleId(rng() % 1000000000000000ull));
    // Measured part: the OIDs, entries and index of n registered objects.
    const std::int64_t requested_before = g_requested.load();
    const std::int64_t glibc_before = g_glibc.load();
    ErrorInfo err;
    map = new ActiveObjectMap(false, 0, err);
    for (std::size_t i = 0; i < n; ++i) {
      OID* oid = NewOID(ids[i]);
      map->RegisterActiveObject(new ActiveObject(oid, &servants[i], err), err);
      oid->Release();  // the entry holds it now
    }
    bytes_per_object = static_cast<double>(g_requested.load() - requested_before) / static_cast<double>(n);
    malloc_bytes_per_object = static_cast<double>(g_glibc.load() - glibc_before) / static_cast<double>(n);
    if (err.IsSet()) std::abort();

    // Look-ups come with ids the way requests bring them: separate OIDs of
    // the same octets, and for the baseline separate strings. Each structure
    // is built in a pass of its own, as the map was, so that no structure
    // sits next to the keys it is probed with.
    probes.reserve(n);
    for (std::size_t i = 0; i < n; ++i) probes.push_back(NewOID(ids[i]));
    baseline.reserve(n);
    for (std::size_t i = 0; i < n; ++i) baseline.emplace(ids[i], &servants[i]);
    probe_strings.reserve(n);
    for (std::size_t i = 0; i < n; ++i) probe_strings.push_back(ids[i]);
    // Random objects, the same sequence for every benchmark of this size.
    order.resize(kOrder);
    std::uniform_int_distribution<std::size_t> pick(0, n - 1);
    for (auto& o : order) o = pick(rng);
    for (std::size_t i = 0; i < kSpare; ++i) spare.push_back(NewOID(SystemStyleId(1000000000000000ull + i)));
  }

  static constexpr std::size_t kOrder = 1 << 20;
  static constexpr std::size_t kSpare = 64;

  std::vector<BenchServant> servants;
  ActiveObjectMap* map = nullptr;  // kept for the whole run
  std::vector<OID*> probes;
  std::unordered_map<std::string, KAJ::ServantBase*> baseline;
  std::vector<std::string> probe_strings;
  std::vector<std::size_t> order;
  std::vector<OID*> spare;
  BenchServant spare_servant;
  double bytes_per_object = 0;
  double malloc_bytes_per_object = 0;
};


// Runs `lookup(world, k)` for random active objects k of the state's map.
template <typename Lookup>
void RunLookups(benchmark::State& state, Lookup&& lookup) {
  World& world = WorldOf<World>(static_cast<std::size_t>(state.range(0)));
  std::size_t i = 0;
  for (auto _ : state) lookup(world, world.order[i++ & (World::kOrder - 1)]);
  ReportMemory(state, world);
}

// The servant of a random active object by its id: the request path's look-up.
void FindServantForOID(benchmark::State& state) {
  RunLookups(state, [](World& world, std::size_t k) {
    ErrorInfo err;
    benchmark::DoNotOptimize(world.map->FindServantForOID(world.probes[k], err));
  });
}

// The id of a random active object by its servant (servant_to_id).
void FindOIDForServant(benchmark::State& state) {
  RunLookups(state, [](World& world, std::size_t k) {
    ErrorInfo err;
    benchmark::DoNotOptimize(world.map->FindOIDForServant(&world.servants[k], false, err));
  });
}

// The entry of a random active object by its id, held by a reference of the
// caller's and dropped: what the counted lookup adds to FindServantForOID.
void FindEntryByOID(benchmark::State& state) {
  RunLookups(state, [](World& world, std::size_t k) {
    ErrorInfo err;
    IOPRef<ActiveObject> entry = world.map->FindByOID(world.probes[k], err);
    benchmark::DoNotOptimize(entry->GetServant());
  });
}

// One activation and deactivation of a further object in a map of N: entry
// creation, both index updates and the release, as the adapter does them.
void RegisterUnregister(benchmark::State& state) {
  World& world = WorldOf<World>(static_cast<std::size_t>(state.range(0)));
  std::size_t i = 0;
  for (auto _ : state) {
    ErrorInfo err;
    OID* oid = world.spare[i++ & (World::kSpare - 1)];
    world.map->RegisterActiveObject(new ActiveObject(oid, &world.spare_servant, err), err);
    world.map->UnregisterActiveObject(oid, err)->Release();
  }
  ReportMemory(state, world);
}

// Baseline: the same look-up in a std::unordered_map keyed by the ids.
void StdUnorderedMapFind(benchmark::State& state) {
  World& world = WorldOf<World>(static_cast<std::size_t>(state.range(0)));
  std::size_t i = 0;
  for (auto _ : state) {
    auto it = world.baseline.find(world.probe_strings[world.order[i++ & (World::kOrder - 1)]]);
    benchmark::DoNotOptimize(it->second);
  }
  ReportMemory(state, world);
}

}  // namespace

BENCHMARK(FindServantForOID)->Arg(10)->Arg(10000)->Arg(1000000);
BENCHMARK(FindOIDForServant)->Arg(10)->Arg(10000)->Arg(1000000);
BENCHMARK(FindEntryByOID)->Arg(10)->Arg(10000)->Arg(1000000);
BENCHMARK(RegisterUnregister)->Arg(10)->Arg(10000)->Arg(1000000);
BENCHMARK(StdUnorderedMapFind)->Arg(10)->Arg(10000)->Arg(1000000);
