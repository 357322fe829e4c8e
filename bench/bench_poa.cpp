// The POA's activation and conversion operations at 10, 10 000 and
// 1 000 000 active objects in one USER_ID / RETAIN / UNIQUE_ID / PERSISTENT
// child POA, as omni_poa_bench.cc of the peers folder ($CORBEL_PEERS_DIR,
// else ../shared/peers beside the checkout) measures them on omniORB (ids
// "obj%08zu", one servant per object, random look-ups).
//
// Memory: every operator new of this binary is counted (CountingAllocator.h),
// so the /1000000 runs report what the POA keeps per active object: the
// map's entry and index share and the POA's copy of the id; servants and
// the application's ObjectIds are excluded.
//   bytes_per_object        bytes asked of operator new, per object
//   malloc_bytes_per_object the same blocks as glibc malloc lays them out
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "PortableServer/PortableServer.h"

#include "BenchWorlds.h"
#include "CountingAllocator.h"

namespace {

using PS = PortableServer;

class BenchServant : public PS::ServantBase {
 public:
  void KAJ__dispatch(ServerRequestImpl*) override {}
  char* _primary_interface(const PS::ObjectId&, PS::POA*) override {
    return CORBA::string_dup("IDL:Bench/Echo:1.0");
  }
};

PS::ObjectId* NewId(const char* prefix, std::size_t i) {
  char text[32];
  const int length = std::snprintf(text, sizeof text, "%s%08zu", prefix, i);
  auto* id = new PS::ObjectId(static_cast<CORBA::ULong>(length));
  id->length(static_cast<CORBA::ULong>(length));
  for (int k = 0; k < length; ++k) (*id)[static_cast<CORBA::ULong>(k)] = static_cast<CORBA::Octet>(text[k]);
  return id;
}

// One ORB for the run; a persistent POA needs a port range.
PS::POA* Root() {
  static PS::POA* root = [] {
    static char arg0[] = "bench_poa";
    static char arg1[] = "-ORBPortRange";
    static char arg2[] = "20100-20110";
    static char* argv[] = {arg0, arg1, arg2, nullptr};
    int argc = 3;
    CORBA::ORB_ptr orb = CORBA::ORB_init(argc, argv, "");
    CORBA::Object_var object = orb->resolve_initial_references("RootPOA");
    return PS::POA::_narrow(object.in());
  }();
  return root;
}

struct World {
  explicit World(std::size_t n) : servants(n) {
    ids.reserve(n);
    for (std::size_t i = 0; i < n; ++i) ids.emplace_back(NewId("obj", i));
    for (std::size_t i = 0; i < kSpare; ++i) spare_ids.emplace_back(NewId("spare", i));
    std::mt19937_64 rng(42);
    order.resize(kOrder);
    std::uniform_int_distribution<std::size_t> pick(0, n - 1);
    for (auto& o : order) o = pick(rng);

    // Measured part: the POA and n activations.
    const std::int64_t requested_before = g_requested.load();
    const std::int64_t glibc_before = g_glibc.load();
    PS::POA* root = Root();
    CORBA::PolicyList policies;
    policies.length(4);
    policies[0] = root->create_lifespan_policy(PS::PERSISTENT);
    policies[1] = root->create_id_assignment_policy(PS::USER_ID);
    policies[2] = root->create_servant_retention_policy(PS::RETAIN);
    policies[3] = root->create_id_uniqueness_policy(PS::UNIQUE_ID);
    PS::POAManager_var manager = root->the_POAManager();
    poa = root->create_POA(("bench_" + std::to_string(n)).c_str(), manager.in(), policies);
    for (std::size_t i = 0; i < n; ++i) poa->activate_object_with_id(*ids[i], &servants[i]);
    bytes_per_object = static_cast<double>(g_requested.load() - requested_before) / static_cast<double>(n);
    malloc_bytes_per_object = static_cast<double>(g_glibc.load() - glibc_before) / static_cast<double>(n);
    references.reserve(kReferences);
    for (std::size_t i = 0; i < kReferences; ++i) {
      references.emplace_back(poa->id_to_reference(*ids[order[i]]));
    }
  }

  static constexpr std::size_t kOrder = 1 << 20;
  static constexpr std::size_t kSpare = 1024;
  static constexpr std::size_t kReferences = 4096;

  std::vector<BenchServant> servants;
  std::vector<std::unique_ptr<PS::ObjectId>> ids;
  std::vector<std::unique_ptr<PS::ObjectId>> spare_ids;
  BenchServant spare_servants[kSpare];
  std::vector<std::size_t> order;
  std::vector<CORBA::Object_var> references;  // of order[0 .. kReferences)
  PS::POA* poa = nullptr;  // kept for the whole run
  double bytes_per_object = 0;
  double malloc_bytes_per_object = 0;
};


template <typename Op>
void RunLookups(benchmark::State& state, Op&& op) {
  World& world = WorldOf<World>(static_cast<std::size_t>(state.range(0)));
  std::size_t i = 0;
  for (auto _ : state) {
    op(world, i & (World::kOrder - 1));
    ++i;
  }
  ReportMemory(state, world);
}

// id_to_servant of a random active object (the servant comes with a
// reference, dropped again).
void IdToServant(benchmark::State& state) {
  RunLookups(state, [](World& world, std::size_t i) {
    PS::Servant servant = world.poa->id_to_servant(*world.ids[world.order[i]]);
    benchmark::DoNotOptimize(servant);
    servant->_remove_ref();
  });
}

// servant_to_id of a random active servant (a new ObjectId each time).
void ServantToId(benchmark::State& state) {
  RunLookups(state, [](World& world, std::size_t i) {
    std::unique_ptr<PS::ObjectId> id(world.poa->servant_to_id(&world.servants[world.order[i]]));
    benchmark::DoNotOptimize(id.get());
  });
}

// id_to_reference of a random active object: look-up, interface id, key
// and reference record.
void IdToReference(benchmark::State& state) {
  RunLookups(state, [](World& world, std::size_t i) {
    CORBA::Object_var reference = world.poa->id_to_reference(*world.ids[world.order[i]]);
    benchmark::DoNotOptimize(reference.in());
  });
}

// reference_to_id of one of kReferences references of random objects.
void ReferenceToId(benchmark::State& state) {
  RunLookups(state, [](World& world, std::size_t i) {
    std::unique_ptr<PS::ObjectId> id(
        world.poa->reference_to_id(world.references[i & (World::kReferences - 1)].in()));
    benchmark::DoNotOptimize(id.get());
  });
}

// activate_object_with_id of a further object in a POA of N; the spare
// objects are deactivated, untimed, every kSpare activations.
void ActivateObjectWithId(benchmark::State& state) {
  World& world = WorldOf<World>(static_cast<std::size_t>(state.range(0)));
  std::size_t k = 0;
  for (auto _ : state) {
    world.poa->activate_object_with_id(*world.spare_ids[k], &world.spare_servants[k]);
    if (++k == World::kSpare) {
      state.PauseTiming();
      for (std::size_t j = 0; j < k; ++j) world.poa->deactivate_object(*world.spare_ids[j]);
      k = 0;
      state.ResumeTiming();
    }
  }
  for (std::size_t j = 0; j < k; ++j) world.poa->deactivate_object(*world.spare_ids[j]);
  ReportMemory(state, world);
}

// deactivate_object of a further object in a POA of N; the spare objects
// are activated, untimed, every kSpare deactivations.
void DeactivateObject(benchmark::State& state) {
  World& world = WorldOf<World>(static_cast<std::size_t>(state.range(0)));
  auto activate_spares = [&world] {
    for (std::size_t j = 0; j < World::kSpare; ++j) {
      world.poa->activate_object_with_id(*world.spare_ids[j], &world.spare_servants[j]);
    }
  };
  activate_spares();
  std::size_t k = 0;
  for (auto _ : state) {
    world.poa->deactivate_object(*world.spare_ids[k]);
    if (++k == World::kSpare) {
      state.PauseTiming();
      activate_spares();
      k = 0;
      state.ResumeTiming();
    }
  }
  for (std::size_t j = k; j < World::kSpare; ++j) world.poa->deactivate_object(*world.spare_ids[j]);
  ReportMemory(state, world);
}

}  // namespace

BENCHMARK(ActivateObjectWithId)->Arg(10)->Arg(10000)->Arg(1000000);
BENCHMARK(ServantToId)->Arg(10)->Arg(10000)->Arg(1000000);
BENCHMARK(IdToServant)->Arg(10)->Arg(10000)->Arg(1000000);
BENCHMARK(IdToReference)->Arg(10)->Arg(10000)->Arg(1000000);
BENCHMARK(ReferenceToId)->Arg(10)->Arg(10000)->Arg(1000000);
BENCHMARK(DeactivateObject)->Arg(10)->Arg(10000)->Arg(1000000);
