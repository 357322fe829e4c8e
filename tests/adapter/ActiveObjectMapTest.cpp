// ActiveObjectMap in both layouts: a random walk checked against a model
// after every step, the edge cases of duplicates and first matches, bad
// input, iteration (also while entries go away), the trace text, and a
// short multi-threaded stress for ThreadSanitizer.
#include <gtest/gtest.h>

#include "support/StressRoles.h"
#include "support/TraceCapture.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>
#include <ostream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "adapter/ActiveObject.h"
#include "adapter/ActiveObjectIterator.h"
#include "adapter/ActiveObjectMap.h"
#include "orbcore/base/ErrorInfo.h"
#include "orbcore/base/IOPStatus.h"
#include "orbcore/base/IOPTrace.h"
#include "orbcore/corba/KAJServantBase.h"
#include "orbcore/ref/OID.h"

namespace {

using IOPStatus::kBadArgument;
using IOPStatus::kObjectNotActive;
using IOPStatus::kServantActiveTwice;
using IOPStatus::kServantNotActive;

class TestServant : public KAJ::ServantBase {};

IOPRef<OID> MakeOID(const std::string& text) {
  return IOPRef<OID>(new OID(text.data(), static_cast<std::uint32_t>(text.size()), 1));
}

// A map layout for the parameterised tests.
struct Layout {
  bool hashed;
  unsigned long size;
};

std::string LayoutName(const ::testing::TestParamInfo<Layout>& info) {
  return info.param.hashed ? "Hashed" + std::to_string(info.param.size) : "List";
}

// How a layout reads in test output and failure messages, in place of its
// raw bytes.
void PrintTo(const Layout& layout, std::ostream* os) {
  if (layout.hashed) {
    *os << "hashed, size " << layout.size;
  } else {
    *os << "list";
  }
}

class MapTest : public ::testing::TestWithParam<Layout> {
 protected:
  void SetUp() override {
    ErrorInfo err;
    m_map.reset(new ActiveObjectMap(GetParam().hashed, GetParam().size, err));
    ASSERT_FALSE(err.IsSet());
  }

  // Registers a new entry; returns it (the map's, no reference of ours).
  ActiveObject* Register(OID* oid, KAJ::ServantBase* servant) {
    ErrorInfo err;
    auto* entry = new ActiveObject(oid, servant, err);
    EXPECT_FALSE(err.IsSet());
    m_map->RegisterActiveObject(entry, err);
    EXPECT_FALSE(err.IsSet()) << err.GetStatus();
    return entry;
  }

  // Unregisters oid's first entry and drops it; returns the entry's address
  // for comparisons only.
  const void* Unregister(OID* oid, std::uint32_t expected_status = 0) {
    ErrorInfo err;
    IOPRef<ActiveObject> entry(m_map->UnregisterActiveObject(oid, err));
    EXPECT_EQ(err.GetStatus(), expected_status);
    return entry.get();
  }

  ActiveObject* Find(OID* oid) {
    ErrorInfo err;
    // The reference the lookup adds is dropped here: the entry stays in
    // the map, and the callers only compare it.
    ActiveObject* entry = m_map->FindByOID(oid, err).get();
    EXPECT_FALSE(err.IsSet());
    return entry;
  }

  std::vector<ActiveObject*> Walk() {
    ErrorInfo err;
    IOPRef<ActiveObjectIterator> it(m_map->CreateIterator(err));
    EXPECT_FALSE(err.IsSet());
    std::vector<ActiveObject*> seen;
    while (ActiveObject* entry = it->Next()) seen.push_back(entry);
    return seen;
  }

  IOPRef<ActiveObjectMap> m_map;
};

// ---------------------------------------------------------------------------
// The model: entries in registration order. Lookups must answer as a walk
// of it from the head.

class MapModelTest : public MapTest {
 protected:
  struct Row {
    ActiveObject* entry;
    int oid;
    int servant;
  };

  void CheckOID(int oid) {
    SCOPED_TRACE("oid " + std::to_string(oid));
    const auto first = std::find_if(m_rows.begin(), m_rows.end(), [oid](const Row& r) { return r.oid == oid; });
    ASSERT_EQ(Find(m_oids[oid].get()), first == m_rows.end() ? nullptr : first->entry);
    // The request path's field lookup answers from the same entry.
    ErrorInfo err;
    ASSERT_EQ(m_map->FindServantForOID(m_oids[oid].get(), err),
              first == m_rows.end() ? nullptr : &m_servants[first->servant]);
    ASSERT_FALSE(err.IsSet());
  }

  void CheckServant(int servant) {
    SCOPED_TRACE("servant " + std::to_string(servant));
    std::vector<ActiveObject*> held;
    for (const Row& r : m_rows) {
      if (r.servant == servant) held.push_back(r.entry);
    }
    KAJ::ServantBase* s = &m_servants[servant];
    ErrorInfo any;
    ActiveObject* first = m_map->FindByServant(s, false, any).get();
    ErrorInfo one;
    ActiveObject* only = m_map->FindByServant(s, true, one).get();
    ErrorInfo any_oid;
    OID* first_oid = m_map->FindOIDForServant(s, false, any_oid);
    ErrorInfo one_oid;
    OID* only_oid = m_map->FindOIDForServant(s, true, one_oid);
    ASSERT_EQ(any_oid.GetStatus(), any.GetStatus());
    ASSERT_EQ(one_oid.GetStatus(), one.GetStatus());
    ASSERT_EQ(first_oid, first != nullptr ? first->GetOID() : nullptr);
    ASSERT_EQ(only_oid, only != nullptr ? only->GetOID() : nullptr);
    if (held.empty()) {
      ASSERT_EQ(first, nullptr);
      ASSERT_EQ(any.GetStatus(), kServantNotActive);
      ASSERT_EQ(one.GetStatus(), kServantNotActive);
    } else {
      ASSERT_EQ(first, held.front());
      ASSERT_FALSE(any.IsSet());
      ASSERT_EQ(only, held.size() == 1 ? held.front() : nullptr);
      ASSERT_EQ(one.GetStatus(), held.size() == 1 ? 0u : kServantActiveTwice);
    }
    ASSERT_EQ(m_map->IsServantMultiplyActive(s), held.size() >= 2);
  }

  // The iterator's order: registration order in the list layout, bucket by
  // bucket (registration order inside one) in the hashed layout.
  std::vector<ActiveObject*> ExpectedOrder() const {
    std::vector<Row> rows = m_rows;
    if (GetParam().hashed) {
      std::stable_sort(rows.begin(), rows.end(), [this](const Row& a, const Row& b) {
        return Bucket(a.oid) < Bucket(b.oid);
      });
    }
    std::vector<ActiveObject*> order;
    for (const Row& r : rows) order.push_back(r.entry);
    return order;
  }

  std::uint32_t Bucket(int oid) const {
    return static_cast<std::uint32_t>(m_oids[oid]->GetNumericId() % GetParam().size);
  }

  void CheckAll() {
    for (int oid = 0; oid < static_cast<int>(m_oids.size()); ++oid) CheckOID(oid);
    for (int s = 0; s < m_servant_count; ++s) CheckServant(s);
    ASSERT_EQ(m_map->Count(), m_rows.size());
    ASSERT_EQ(Walk(), ExpectedOrder());
    if (m_held) return;  // entries removed meanwhile are still alive for it
    // Each OID is held by us and by each of its live entries, no more: an
    // entry removed during a walk has been freed since.
    std::vector<std::uint32_t> refs(m_oids.size(), 1);
    for (const Row& r : m_rows) ++refs[static_cast<std::size_t>(r.oid)];
    for (std::size_t i = 0; i < m_oids.size(); ++i) ASSERT_EQ(m_oids[i]->GetReferenceCount(), refs[i]) << i;
  }

  // Now and then an iterator is kept over many steps and stepped on: it may
  // only ever yield entries that are registered at that moment.
  void StepHeldIterator(std::mt19937& rng) {
    if (!m_held) {
      if (rng() % 40 == 0) {
        ErrorInfo err;
        m_held.reset(m_map->CreateIterator(err));
        ASSERT_FALSE(err.IsSet());
      }
      return;
    }
    if (rng() % 30 == 0) {
      m_held.reset();
      return;
    }
    if (ActiveObject* entry = m_held->Next()) {
      ASSERT_TRUE(std::any_of(m_rows.begin(), m_rows.end(), [entry](const Row& r) { return r.entry == entry; }));
    }
  }

  void RunRandomWalk(int oids, int servants, int steps, int full_check_every) {
    for (int i = 0; i < oids; ++i) m_oids.push_back(MakeOID("KAJ\x03model-" + std::to_string(i)));
    m_servants = std::make_unique<TestServant[]>(static_cast<std::size_t>(servants));
    m_servant_count = servants;
    std::mt19937 rng(20261222);
    for (int step = 0; step < steps; ++step) {
      SCOPED_TRACE("step " + std::to_string(step));
      const int oid = static_cast<int>(rng() % static_cast<unsigned>(oids));
      const int servant = static_cast<int>(rng() % static_cast<unsigned>(servants));
      // The first half registers more often than it removes, so duplicates
      // of both kinds pile up and the index grows; the second half drains.
      if (rng() % 100 < (step < steps / 2 ? 70u : 30u)) {
        m_rows.push_back({Register(m_oids[oid].get(), &m_servants[servant]), oid, servant});
      } else {
        const auto first = std::find_if(m_rows.begin(), m_rows.end(), [oid](const Row& r) { return r.oid == oid; });
        if (first == m_rows.end()) {
          ASSERT_EQ(Unregister(m_oids[oid].get(), kObjectNotActive), nullptr);
        } else {
          const int freed_servant = first->servant;
          ASSERT_EQ(Unregister(m_oids[oid].get()), first->entry);
          m_rows.erase(first);
          CheckServant(freed_servant);
        }
      }
      CheckOID(oid);
      CheckServant(servant);
      StepHeldIterator(rng);
      if (step % full_check_every == 0) CheckAll();
      if (HasFatalFailure()) return;
    }
    m_held.reset();
    CheckAll();
  }

  std::vector<IOPRef<OID>> m_oids;
  std::unique_ptr<TestServant[]> m_servants;
  int m_servant_count = 0;
  std::vector<Row> m_rows;
  IOPRef<ActiveObjectIterator> m_held;
};

TEST_P(MapModelTest, SmallKeySpaceFullCheckEveryStep) { RunRandomWalk(24, 6, 1500, 1); }

INSTANTIATE_TEST_SUITE_P(Layouts, MapModelTest,
                         ::testing::Values(Layout{false, 0}, Layout{true, 7}, Layout{true, 1}), LayoutName);

// Enough entries for the list layout's index tables to grow and shrink
// several times.
class ListMapModelTest : public MapModelTest {};

TEST_P(ListMapModelTest, LargeKeySpaceThroughGrowthAndShrink) { RunRandomWalk(1500, 200, 12000, 3000); }

INSTANTIATE_TEST_SUITE_P(Layouts, ListMapModelTest, ::testing::Values(Layout{false, 0}), LayoutName);

// ---------------------------------------------------------------------------
// Duplicates and first matches, both layouts.

class MapBehaviourTest : public MapTest {};

TEST_P(MapBehaviourTest, SamePairTwiceGivesTwoEntriesAndTheFirstWins) {
  IOPRef<OID> oid = MakeOID("twice");
  TestServant servant;
  ActiveObject* first = Register(oid.get(), &servant);
  ActiveObject* second = Register(oid.get(), &servant);
  ASSERT_NE(first, second);
  EXPECT_EQ(m_map->Count(), 2u);
  EXPECT_EQ(Find(oid.get()), first);

  ErrorInfo any;
  EXPECT_EQ(m_map->FindByServant(&servant, false, any).get(), first);
  EXPECT_FALSE(any.IsSet());
  ErrorInfo unique;
  EXPECT_EQ(m_map->FindByServant(&servant, true, unique).get(), nullptr);
  EXPECT_EQ(unique.GetStatus(), kServantActiveTwice);
  EXPECT_TRUE(m_map->IsServantMultiplyActive(&servant));

  // Unregistering takes the first; the second is then the only one.
  EXPECT_EQ(Unregister(oid.get()), first);
  EXPECT_EQ(Find(oid.get()), second);
  ErrorInfo now_unique;
  EXPECT_EQ(m_map->FindByServant(&servant, true, now_unique).get(), second);
  EXPECT_FALSE(now_unique.IsSet());
  EXPECT_FALSE(m_map->IsServantMultiplyActive(&servant));
  EXPECT_EQ(Unregister(oid.get()), second);
  EXPECT_EQ(Unregister(oid.get(), kObjectNotActive), nullptr);
}

TEST_P(MapBehaviourTest, OneServantUnderTwoIdsKeepsTheOtherActive) {
  IOPRef<OID> a = MakeOID("a");
  IOPRef<OID> b = MakeOID("b");
  TestServant servant;
  Register(a.get(), &servant);
  ActiveObject* by_b = Register(b.get(), &servant);
  EXPECT_TRUE(m_map->IsServantMultiplyActive(&servant));
  Unregister(a.get());
  ErrorInfo err;
  EXPECT_EQ(m_map->FindByServant(&servant, false, err).get(), by_b);
  EXPECT_FALSE(m_map->IsServantMultiplyActive(&servant));
  EXPECT_EQ(Find(a.get()), nullptr);
}

// Servants are told apart by address: two servants are two entries even
// when everything else about them is alike.
TEST_P(MapBehaviourTest, EqualIdsOfDistinctOIDObjectsMatchButServantsMatchByAddress) {
  IOPRef<OID> registered = MakeOID("same-bytes");
  IOPRef<OID> probe = MakeOID("same-bytes");
  TestServant one;
  TestServant other;
  ActiveObject* entry = Register(registered.get(), &one);
  EXPECT_EQ(Find(probe.get()), entry);
  ErrorInfo err;
  EXPECT_EQ(m_map->FindByServant(&other, false, err).get(), nullptr);
  EXPECT_EQ(err.GetStatus(), kServantNotActive);
  EXPECT_EQ(Unregister(probe.get()), entry);
}

TEST_P(MapBehaviourTest, EntriesLeftInTheMapAreReleasedWithIt) {
  IOPRef<OID> oid = MakeOID("left behind");
  TestServant servant;
  Register(oid.get(), &servant);
  Register(oid.get(), &servant);
  EXPECT_EQ(oid->GetReferenceCount(), 3u);
  m_map.reset();
  EXPECT_EQ(oid->GetReferenceCount(), 1u);
}

// ---------------------------------------------------------------------------
// Bad input: each gives its status and changes nothing.

TEST_P(MapBehaviourTest, BadInputGivesItsStatusAndChangesNothing) {
  IOPRef<OID> oid = MakeOID("present");
  IOPRef<OID> unknown = MakeOID("absent");
  TestServant servant;
  TestServant stranger;
  ActiveObject* entry = Register(oid.get(), &servant);

  struct Case {
    const char* what;
    std::uint32_t status;
    bool (*run)(ActiveObjectMap&, OID* unknown, KAJ::ServantBase* stranger);  // true: result as expected
  };
  const Case cases[] = {
      {"register null", kBadArgument,
       [](ActiveObjectMap& m, OID*, KAJ::ServantBase*) {
         ErrorInfo err;
         m.RegisterActiveObject(nullptr, err);
         return err.GetStatus() == kBadArgument;
       }},
      {"unregister null", kBadArgument,
       [](ActiveObjectMap& m, OID*, KAJ::ServantBase*) {
         ErrorInfo err;
         return m.UnregisterActiveObject(nullptr, err) == nullptr && err.GetStatus() == kBadArgument;
       }},
      {"unregister unknown", kObjectNotActive,
       [](ActiveObjectMap& m, OID* u, KAJ::ServantBase*) {
         ErrorInfo err;
         return m.UnregisterActiveObject(u, err) == nullptr && err.GetStatus() == kObjectNotActive;
       }},
      {"find null oid", kBadArgument,
       [](ActiveObjectMap& m, OID*, KAJ::ServantBase*) {
         ErrorInfo err;
         return m.FindByOID(nullptr, err).get() == nullptr && err.GetStatus() == kBadArgument;
       }},
      {"find unknown oid: no status", 0,
       [](ActiveObjectMap& m, OID* u, KAJ::ServantBase*) {
         ErrorInfo err;
         return m.FindByOID(u, err).get() == nullptr && !err.IsSet();
       }},
      {"find null servant", kBadArgument,
       [](ActiveObjectMap& m, OID*, KAJ::ServantBase*) {
         ErrorInfo a;
         ErrorInfo b;
         return m.FindByServant(nullptr, false, a).get() == nullptr && a.GetStatus() == kBadArgument &&
                m.FindByServant(nullptr, true, b).get() == nullptr && b.GetStatus() == kBadArgument;
       }},
      {"find unknown servant", kServantNotActive,
       [](ActiveObjectMap& m, OID*, KAJ::ServantBase* s) {
         ErrorInfo a;
         ErrorInfo b;
         return m.FindByServant(s, false, a).get() == nullptr && a.GetStatus() == kServantNotActive &&
                m.FindByServant(s, true, b).get() == nullptr && b.GetStatus() == kServantNotActive;
       }},
      {"field lookups, null and unknown", 0,
       [](ActiveObjectMap& m, OID* u, KAJ::ServantBase* s) {
         ErrorInfo a;
         ErrorInfo b;
         ErrorInfo c;
         ErrorInfo d;
         return m.FindServantForOID(nullptr, a) == nullptr && a.GetStatus() == kBadArgument &&
                m.FindServantForOID(u, b) == nullptr && !b.IsSet() &&
                m.FindOIDForServant(nullptr, true, c) == nullptr && c.GetStatus() == kBadArgument &&
                m.FindOIDForServant(s, false, d) == nullptr && d.GetStatus() == kServantNotActive;
       }},
      {"multiply active null / unknown", 0,
       [](ActiveObjectMap& m, OID*, KAJ::ServantBase* s) {
         return !m.IsServantMultiplyActive(nullptr) && !m.IsServantMultiplyActive(s);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_TRUE(c.run(*m_map.get(), unknown.get(), &stranger));
    EXPECT_EQ(m_map->Count(), 1u);
    EXPECT_EQ(Find(oid.get()), entry);
    EXPECT_EQ(Walk(), std::vector<ActiveObject*>{entry});
  }
}

// An entry without servant or oid, or one already held by a map: refused,
// and the reference handed over is dropped, not kept.
TEST_P(MapBehaviourTest, RefusedEntriesAreDroppedAndChangeNothing) {
  IOPRef<OID> oid = MakeOID("kept");
  TestServant servant;
  ActiveObject* held = Register(oid.get(), &servant);

  ErrorInfo no_servant_err;
  auto* no_servant = new ActiveObject(oid.get(), nullptr, no_servant_err);
  EXPECT_EQ(no_servant_err.GetStatus(), kBadArgument);
  ErrorInfo no_oid_err;
  auto* no_oid = new ActiveObject(nullptr, &servant, no_oid_err);
  EXPECT_EQ(no_oid_err.GetStatus(), kBadArgument);
  EXPECT_EQ(oid->GetReferenceCount(), 3u);  // ours, the held entry's, no_servant's

  for (ActiveObject* refused : {no_servant, no_oid}) {
    ErrorInfo err;
    m_map->RegisterActiveObject(refused, err);
    EXPECT_EQ(err.GetStatus(), kBadArgument);
  }
  EXPECT_EQ(oid->GetReferenceCount(), 2u);  // no_servant is gone

  // The same entry again, with a reference of its own: both maps refuse.
  ErrorInfo other_err;
  IOPRef<ActiveObjectMap> other(new ActiveObjectMap(false, 0, other_err));
  for (ActiveObjectMap* map : {m_map.get(), other.get()}) {
    held->AddReference();
    ErrorInfo err;
    map->RegisterActiveObject(held, err);
    EXPECT_EQ(err.GetStatus(), kBadArgument);
    EXPECT_EQ(held->GetReferenceCount(), 1u);
  }
  EXPECT_EQ(m_map->Count(), 1u);
  EXPECT_EQ(other->Count(), 0u);
  EXPECT_EQ(Walk(), std::vector<ActiveObject*>{held});
}

TEST(ActiveObjectMapConstruction, BadArgumentsGiveTheirStatus) {
  ErrorInfo zero;
  IOPRef<ActiveObjectMap> hashed_empty(new ActiveObjectMap(true, 0, zero));
  EXPECT_EQ(zero.GetStatus(), kBadArgument);

  ErrorInfo null_map;
  IOPRef<ActiveObjectIterator> it(new ActiveObjectIterator(nullptr, null_map));
  EXPECT_EQ(null_map.GetStatus(), kBadArgument);
  EXPECT_EQ(it->Next(), nullptr);
  EXPECT_EQ(it->Previous(), nullptr);
}

// ---------------------------------------------------------------------------
// Iteration.

TEST_P(MapBehaviourTest, IteratorStepsBothWaysAndStopsAtTheEnds) {
  std::vector<IOPRef<OID>> oids;
  TestServant servant;
  for (int i = 0; i < 5; ++i) oids.push_back(MakeOID("walk-" + std::to_string(i)));
  for (const auto& oid : oids) Register(oid.get(), &servant);
  const std::vector<ActiveObject*> forward = Walk();
  ASSERT_EQ(forward.size(), 5u);

  ErrorInfo err;
  IOPRef<ActiveObjectIterator> it(m_map->CreateIterator(err));
  EXPECT_EQ(it->Previous(), nullptr);  // before the start
  EXPECT_EQ(it->Next(), forward[0]);
  EXPECT_EQ(it->Next(), forward[1]);
  EXPECT_EQ(it->Next(), forward[2]);
  EXPECT_EQ(it->Previous(), forward[1]);
  EXPECT_EQ(it->Previous(), forward[0]);
  EXPECT_EQ(it->Previous(), nullptr);
}

TEST(ActiveObjectMapIteration, ListLayoutWalksInRegistrationOrderAndEndsLikeAList) {
  ErrorInfo err;
  IOPRef<ActiveObjectMap> map(new ActiveObjectMap(false, 0, err));
  std::vector<IOPRef<OID>> oids;
  TestServant servant;
  std::vector<ActiveObject*> registered;
  for (int i = 0; i < 4; ++i) {
    oids.push_back(MakeOID("order-" + std::to_string(3 - i)));
    auto* entry = new ActiveObject(oids.back().get(), &servant, err);
    map->RegisterActiveObject(entry, err);
    registered.push_back(entry);
  }
  IOPRef<ActiveObjectIterator> it(map->CreateIterator(err));
  for (ActiveObject* entry : registered) EXPECT_EQ(it->Next(), entry);
  // Past the end it stays there, and Previous finds nothing from there.
  EXPECT_EQ(it->Next(), nullptr);
  EXPECT_EQ(it->Next(), nullptr);
  EXPECT_EQ(it->Previous(), nullptr);
}

// The hashed layout walks back across buckets too.
TEST(ActiveObjectMapIteration, HashedLayoutWalksBackAcrossBuckets) {
  ErrorInfo err;
  IOPRef<ActiveObjectMap> map(new ActiveObjectMap(true, 5, err));
  std::vector<IOPRef<OID>> oids;
  TestServant servant;
  for (int i = 0; i < 12; ++i) {
    oids.push_back(MakeOID("bucket-" + std::to_string(i)));
    map->RegisterActiveObject(new ActiveObject(oids.back().get(), &servant, err), err);
  }
  ASSERT_FALSE(err.IsSet());
  IOPRef<ActiveObjectIterator> it(map->CreateIterator(err));
  std::vector<ActiveObject*> forward;
  while (ActiveObject* entry = it->Next()) forward.push_back(entry);
  ASSERT_EQ(forward.size(), 12u);
  IOPRef<ActiveObjectIterator> back(map->CreateIterator(err));
  for (std::size_t i = 0; i < forward.size(); ++i) ASSERT_EQ(back->Next(), forward[i]);
  for (std::size_t i = forward.size() - 1; i-- > 0;) ASSERT_EQ(back->Previous(), forward[i]) << i;
  EXPECT_EQ(back->Previous(), nullptr);
}

// An upcall during the walk (etherealize) may deactivate the entry the
// iterator stands on and others: the walk goes on over the rest, lookups no
// longer see the removed ones, and they are freed when the walk ends.
TEST_P(MapBehaviourTest, UnregisteringDuringAWalkIsSafe) {
  std::vector<IOPRef<OID>> oids;
  TestServant servant;
  for (int i = 0; i < 6; ++i) oids.push_back(MakeOID("gone-" + std::to_string(i)));
  for (const auto& oid : oids) Register(oid.get(), &servant);
  const std::vector<ActiveObject*> all = Walk();

  ErrorInfo err;
  IOPRef<ActiveObjectIterator> it(m_map->CreateIterator(err));
  std::vector<ActiveObject*> seen;
  ActiveObject* entry = it->Next();
  seen.push_back(entry);
  OID* current = entry->GetOID();
  OID* later = all[3]->GetOID();
  EXPECT_NE(Unregister(current), nullptr);
  EXPECT_NE(Unregister(later), nullptr);
  EXPECT_EQ(Find(current), nullptr);
  EXPECT_EQ(Find(later), nullptr);
  EXPECT_EQ(m_map->Count(), 4u);
  while ((entry = it->Next()) != nullptr) seen.push_back(entry);
  std::vector<ActiveObject*> expected = all;
  expected.erase(std::find(expected.begin(), expected.end(), all[3]));
  EXPECT_EQ(seen, expected);
  it.reset();
  // Only our references are left on the two removed ids.
  EXPECT_EQ(current->GetReferenceCount(), 1u);
  EXPECT_EQ(later->GetReferenceCount(), 1u);
  EXPECT_EQ(Walk().size(), 4u);
}

INSTANTIATE_TEST_SUITE_P(Layouts, MapBehaviourTest,
                         ::testing::Values(Layout{false, 0}, Layout{true, 7}), LayoutName);

// ---------------------------------------------------------------------------
// The trace text.

class ActiveObjectMapTrace : public ::testing::Test {
 protected:
  std::vector<std::string> TakeLines() { return m_trace.TakeLines(); }
  TraceCapture m_trace;
};

std::vector<std::string> EntryLines(const std::string& pad, const OID* oid, const KAJ::ServantBase& s) {
  return {pad + "ActiveObject", pad + "  OID id = " + std::to_string(oid->GetNumericId()),
          pad + "  Servant id = " + std::to_string(s.KAJ__id()), pad + "  IOPRoot:",
          pad + "    references = 1"};
}

std::vector<std::string> Concat(std::initializer_list<std::vector<std::string>> parts) {
  std::vector<std::string> all;
  for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

TEST_F(ActiveObjectMapTrace, ListLayoutTracesRegistrationsEntriesAndRemovals) {
  ErrorInfo err;
  IOPRef<ActiveObjectMap> map(new ActiveObjectMap(false, 0, err));
  map->TraceState(0);
  EXPECT_EQ(TakeLines(), (std::vector<std::string>{"ActiveObjectMap", "  HashInfo = 0 0", "  IOPRoot:",
                                                    "    references = 1"}));

  IOPRef<OID> a = MakeOID("trace-a");
  IOPRef<OID> b = MakeOID("trace-b");
  TestServant sa;
  TestServant sb;
  map->RegisterActiveObject(new ActiveObject(a.get(), &sa, err), err);
  EXPECT_EQ(TakeLines(), Concat({{"Register act obj "}, EntryLines("", a.get(), sa)}));
  map->RegisterActiveObject(new ActiveObject(b.get(), &sb, err), err);
  TakeLines();

  map->TraceState(1);
  EXPECT_EQ(TakeLines(), Concat({{"  ActiveObjectMap", "    HashInfo = 0 0"}, EntryLines("    ", a.get(), sa),
                                 EntryLines("    ", b.get(), sb), {"    IOPRoot:", "      references = 1"}}));

  IOPRef<ActiveObject> removed(map->UnregisterActiveObject(a.get(), err));
  EXPECT_EQ(TakeLines(), Concat({{"Unregister act obj "}, EntryLines("", a.get(), sa)}));
  ASSERT_FALSE(err.IsSet());
}

TEST_F(ActiveObjectMapTrace, HashedLayoutTracesNonEmptyBucketsOnly) {
  ErrorInfo err;
  IOPRef<ActiveObjectMap> map(new ActiveObjectMap(true, 4, err));
  IOPRef<OID> oid = MakeOID("hashed");
  IOPRef<OID> never = MakeOID("never-registered");
  TestServant servant;
  map->RegisterActiveObject(new ActiveObject(oid.get(), &servant, err), err);
  // A lookup makes a bucket; an empty bucket is not traced.
  EXPECT_EQ(map->FindByOID(never.get(), err).get(), nullptr);
  TakeLines();
  map->TraceState(0);
  const std::string oid_bucket = std::to_string(oid->GetNumericId() % 4);
  const std::string servant_bucket = std::to_string(servant.KAJ__id() % 4);
  EXPECT_EQ(TakeLines(),
            Concat({{"ActiveObjectMap", "  HashInfo = 1 4", "  Obj Hash Table: ", "  Entry: " + oid_bucket},
                    EntryLines("    ", oid.get(), servant),
                    {"  Servant Hash Table: ", "  Entry: " + servant_bucket},
                    EntryLines("    ", oid.get(), servant),
                    {"  IOPRoot:", "    references = 1"}}));
}

TEST_F(ActiveObjectMapTrace, NothingIsPrintedWithTheSwitchOff) {
  IOPTrace::SetLevel(TraceLevel::kErrors);
  ErrorInfo err;
  IOPRef<ActiveObjectMap> map(new ActiveObjectMap(false, 0, err));
  IOPRef<OID> oid = MakeOID("quiet");
  TestServant servant;
  map->RegisterActiveObject(new ActiveObject(oid.get(), &servant, err), err);
  map->TraceState(0);
  IOPRef<ActiveObject> removed(map->UnregisterActiveObject(oid.get(), err));
  EXPECT_EQ(m_trace.Text(), "");
}

// ---------------------------------------------------------------------------
// Several threads on one map (run under ThreadSanitizer): each registers,
// finds and unregisters ids of its own with servants shared by all, while
// one thread walks the map and asks about the shared servants.

TEST(ActiveObjectMapStress, ConcurrentRegisterFindUnregisterAndWalk) {
  ErrorInfo err;
  IOPRef<ActiveObjectMap> map(new ActiveObjectMap(false, 0, err));
  constexpr int kThreads = 4;
  constexpr int kRounds = 300;
  constexpr int kBatch = 8;
  TestServant shared[3];
  std::atomic<int> failures{0};
  std::vector<std::vector<IOPRef<OID>>> oids(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kBatch; ++i) {
      oids[t].push_back(MakeOID("stress-" + std::to_string(t) + "-" + std::to_string(i)));
    }
  }
  // The workers go on past their rounds until the walker has walked its
  // share while they change the map.
  test_support::StressRoles roles;
  roles.Add("batches registered, found and unregistered", kThreads, kThreads * kRounds,
            [&](int t, int) {
    const std::vector<IOPRef<OID>>& mine = oids[t];
    for (int i = 0; i < kBatch; ++i) {
      ErrorInfo e;
      map->RegisterActiveObject(new ActiveObject(mine[i].get(), &shared[(t + i) % 3], e), e);
      if (e.IsSet()) ++failures;
    }
    for (int i = 0; i < kBatch; ++i) {
      ErrorInfo e;
      IOPRef<ActiveObject> found = map->FindByOID(mine[i].get(), e);
      if (!found || found->GetServant() != &shared[(t + i) % 3]) ++failures;
    }
    for (int i = 0; i < kBatch; ++i) {
      ErrorInfo e;
      IOPRef<ActiveObject> gone(map->UnregisterActiveObject(mine[i].get(), e));
      if (!gone || e.IsSet()) ++failures;
    }
    return 1;
  });
  roles.Add("walks", 1, 200, [&](int, int) {
    ErrorInfo e;
    IOPRef<ActiveObjectIterator> it(map->CreateIterator(e));
    while (ActiveObject* entry = it->Next()) {
      KAJ::ServantBase* servant = entry->GetServant();
      if (entry->GetOID() == nullptr || (servant != &shared[0] && servant != &shared[1] && servant != &shared[2])) {
        ++failures;
      }
    }
    (void)map->IsServantMultiplyActive(&shared[0]);
    return 1;
  });
  roles.Run();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(map->Count(), 0u);
  IOPRef<ActiveObjectIterator> it(map->CreateIterator(err));
  EXPECT_EQ(it->Next(), nullptr);
}

// A found entry carries a reference of its own: another thread may
// unregister it and drop the map's reference, and the entry, its OID and its
// servant stay readable until the finder lets go. Both layouts; under
// AddressSanitizer a borrowed result would be a use after free here.
TEST(ActiveObjectMapLookup, FoundEntryOutlivesItsRemovalByAnotherThread) {
  for (const Layout layout : {Layout{false, 0}, Layout{true, 7}}) {
    SCOPED_TRACE(layout.hashed ? "hashed" : "list");
    ErrorInfo err;
    IOPRef<ActiveObjectMap> map(new ActiveObjectMap(layout.hashed, layout.size, err));
    IOPRef<OID> oid = MakeOID("outlived");
    TestServant servant;
    map->RegisterActiveObject(new ActiveObject(oid.get(), &servant, err), err);
    ASSERT_FALSE(err.IsSet());

    IOPRef<ActiveObject> by_oid = map->FindByOID(oid.get(), err);
    IOPRef<ActiveObject> by_servant = map->FindByServant(&servant, true, err);
    ASSERT_TRUE(by_oid);
    ASSERT_EQ(by_servant.get(), by_oid.get());
    std::thread remover([&] {
      ErrorInfo e;
      IOPRef<ActiveObject> gone(map->UnregisterActiveObject(oid.get(), e));
      EXPECT_EQ(gone.get(), by_oid.get());
    });
    remover.join();
    EXPECT_EQ(map->Count(), 0u);
    EXPECT_EQ(map->FindByOID(oid.get(), err).get(), nullptr);
    EXPECT_EQ(by_oid->GetReferenceCount(), 2u);  // the two lookups' only
    EXPECT_EQ(by_oid->GetServant(), &servant);
    EXPECT_TRUE(*by_oid->GetOID() == *oid.get());
    EXPECT_EQ(oid->GetReferenceCount(), 2u);  // ours and the entry's
    by_oid.reset();
    by_servant.reset();
    EXPECT_EQ(oid->GetReferenceCount(), 1u);  // the entry is gone with them
  }
}

// The same under load (run under ThreadSanitizer and AddressSanitizer):
// finders read each entry they got after a yield while one thread keeps
// registering and unregistering the ids they look up.
TEST(ActiveObjectMapLookup, FindersReadTheirEntriesWhileOneThreadRemovesThem) {
  for (const Layout layout : {Layout{false, 0}, Layout{true, 5}}) {
    SCOPED_TRACE(layout.hashed ? "hashed" : "list");
    ErrorInfo err;
    IOPRef<ActiveObjectMap> map(new ActiveObjectMap(layout.hashed, layout.size, err));
    constexpr int kIds = 4;
    constexpr int kRounds = 2000;
    std::vector<IOPRef<OID>> oids;
    for (int i = 0; i < kIds; ++i) oids.push_back(MakeOID("churn-" + std::to_string(i)));
    TestServant servants[kIds];
    std::atomic<bool> done{false};
    std::atomic<int> failures{0};

    auto finder = [&] {
      for (int n = 0; !done.load(std::memory_order_acquire); ++n) {
        const int i = n % kIds;
        ErrorInfo e;
        IOPRef<ActiveObject> entry = (n & 1) != 0 ? map->FindByOID(oids[i].get(), e)
                                                  : map->FindByServant(&servants[i], false, e);
        if (!entry) continue;
        std::this_thread::yield();  // give the remover its chance
        if (entry->GetServant() != &servants[i] || !(*entry->GetOID() == *oids[i].get())) ++failures;
      }
    };
    std::vector<std::thread> finders;
    for (int t = 0; t < 3; ++t) finders.emplace_back(finder);
    for (int round = 0; round < kRounds; ++round) {
      const int i = round % kIds;
      ErrorInfo e;
      map->RegisterActiveObject(new ActiveObject(oids[i].get(), &servants[i], e), e);
      IOPRef<ActiveObject> gone(map->UnregisterActiveObject(oids[i].get(), e));
      if (!gone || e.IsSet()) ++failures;
    }
    done.store(true, std::memory_order_release);
    for (auto& th : finders) th.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(map->Count(), 0u);
    // Every entry went away with the last reference to it.
    for (const IOPRef<OID>& oid : oids) EXPECT_EQ(oid->GetReferenceCount(), 1u);
  }
}

}  // namespace
