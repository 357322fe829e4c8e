// The adapter manager's request loop: the wait condition, one pass and the
// repeating loop with its flags, the order of service, the destruction pass
// and Shutdown, ORB::run on several threads, and a stress run in which every
// request must end exactly once.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "RequestTestSupport.h"
#include "adapter/NonEmptyQue.h"
#include "orbcore/corba/CORBAException.h"
#include "orbcore/event/WaitEngine.h"
#include "support/NumberedName.h"
#include "support/StressRoles.h"
#include "support/TraceCapture.h"

namespace {


using request_test::KeyFor;
using request_test::RequestFixture;
using request_test::ScriptedProcessor;
using Record = InProcessChannel::Record;

// A failure guard for cross-thread progress, not a synchronisation by time:
// returns as soon as `ready` holds.
bool Eventually(const std::function<bool()>& ready) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!ready()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::yield();
  }
  return true;
}

bool Contains(const std::vector<std::string>& lines, const std::string& text) {
  for (const std::string& line : lines) {
    if (line.find(text) != std::string::npos) return true;
  }
  return false;
}

using request_test::Gate;

class RequestLoopTest : public RequestFixture {
 protected:
  // The processor records each request's operation; name them after the
  // adapter they go to.
  void Accept(const char* oa_id, const char* operation, unsigned long priority = 0,
              std::uint32_t* id = nullptr) {
    m_orb.Get()->AcceptRequest(Make(operation, id, KeyFor(oa_id)), priority);
  }
  WaitEngine* Engine() { return m_orb.Get()->GetWaitEngine(); }
  void RequestShutdown() {
    m_manager->SetShutdownRequested(true);
    m_orb.Get()->NotifyWork();
  }
};

TEST_F(RequestLoopTest, NonEmptyQueEvaluation) {
  ErrorInfo err;
  NonEmptyQue orphan(true, nullptr, err);
  EXPECT_EQ(err.GetStatus(), IOPStatus::kBadArgument);
  EXPECT_EQ(orphan.Evaluate(), Event::kFailed);
  err.Clear();
  NonEmptyQue no_check(false, m_manager.get(), err);
  EXPECT_EQ(no_check.Evaluate(), Event::kSatisfied);
  NonEmptyQue check(true, m_manager.get(), err);
  EXPECT_FALSE(err.IsSet());
  EXPECT_EQ(check.Evaluate(), Event::kWait);
  IOPRef<ObjectAdapterImpl> a = Create("R");
  Accept("\\R", "op");
  EXPECT_EQ(check.Evaluate(), Event::kSatisfied);
  a->DiscardRequests(true, err);
  EXPECT_EQ(check.Evaluate(), Event::kWait);
  m_manager->SetShutdownRequested(true);
  EXPECT_EQ(check.Evaluate(), Event::kSatisfied) << "an idle loop leaves its wait at shutdown";
  m_manager->SetShutdownRequested(false);
}

TEST_F(RequestLoopTest, OnePassWithoutWaiting) {
  IOPRef<ObjectAdapterImpl> r1 = Create("R1");
  IOPRef<ObjectAdapterImpl> r2 = Create("R2");
  IOPRef<ObjectAdapterImpl> child = Create("C", r2.get());
  ErrorInfo err;
  m_manager->ProcessRequests(0, err);  // nothing queued: back at once
  EXPECT_FALSE(err.IsSet());
  EXPECT_EQ(m_processor->m_processed.load(), 0);
  Accept("\\R1", "R1");
  Accept("\\R1", "R1");
  Accept("\\R2", "R2");
  Accept("\\R2\\C", "C");
  m_manager->ProcessRequests(0, err);
  EXPECT_FALSE(err.IsSet());
  EXPECT_EQ(m_processor->Operations(), (std::vector<std::string>{"R1", "R2", "C"}));
  EXPECT_EQ(r1->GetQueuedCount(), 1u) << "one request per adapter and pass";
  m_manager->ProcessRequests(0, err);
  EXPECT_EQ(m_processor->m_processed.load(), 4);
  ExpectAllEnded();
}

TEST_F(RequestLoopTest, RootsAreServedInListOrderWhetherOrNotIdleOnesAreSkipped) {
  IOPRef<ObjectAdapterImpl> a = Create("A");
  IOPRef<ObjectAdapterImpl> idle = Create("Idle");
  IOPRef<ObjectAdapterImpl> b = Create("B");
  IOPRef<ObjectAdapterImpl> bc = Create("Bc", b.get());
  IOPRef<ObjectAdapterImpl> c = Create("C");
  struct Case {
    const char* name;
    bool child_request;  // a child's request makes the pass walk every root
    std::vector<std::string> order;
  };
  const Case kCases[] = {
      {"ready roots only", false, {"A", "B", "C"}},
      {"every root", true, {"A", "B", "Bc", "C"}},
  };
  for (const Case& k : kCases) {
    SCOPED_TRACE(k.name);
    // Queued out of order; served in the order the roots were registered.
    Accept("\\C", "C");
    if (k.child_request) Accept("\\B\\Bc", "Bc");
    Accept("\\A", "A");
    Accept("\\B", "B");
    const std::size_t before = m_processor->Operations().size();
    ErrorInfo err;
    m_manager->ProcessRequests(0, err);
    EXPECT_FALSE(err.IsSet());
    std::vector<std::string> ops = m_processor->Operations();
    EXPECT_EQ(std::vector<std::string>(ops.begin() + static_cast<long>(before), ops.end()), k.order);
  }
  ExpectAllEnded();
}

TEST_F(RequestLoopTest, BusyChildrenAmongIdleOnesAreServedInListOrderAtAnyDepth) {
  // More idle children than one hold of the parent's lock passes over, so
  // the walk also lets go of the lock between them.
  IOPRef<ObjectAdapterImpl> root = Create("R");
  std::vector<IOPRef<ObjectAdapterImpl>> children;
  // Built by append: gcc 12 at -O2 warns falsely (-Wrestrict) on a literal +
  // a temporary string.
  for (int i = 0; i < 600; ++i)
    children.push_back(Create(std::string("c").append(std::to_string(i)).c_str(), root.get()));
  IOPRef<ObjectAdapterImpl> grandchild = Create("g", children[10].get());
  IOPRef<ObjectAdapterImpl> late = Create("late", children[10].get());
  ErrorInfo err;
  EXPECT_FALSE(m_manager->HasPendingRequests(err)) << "idle children are not pending";
  Accept("\\R\\c590", "c590");
  Accept("\\R\\c10\\late", "late");
  Accept("\\R\\c300", "c300");
  Accept("\\R\\c10\\g", "g");
  Accept("\\R", "R");
  EXPECT_TRUE(m_manager->HasPendingRequests(err));
  m_manager->ProcessRequests(0, err);
  EXPECT_FALSE(err.IsSet());
  EXPECT_EQ(m_processor->Operations(),
            (std::vector<std::string>{"R", "g", "late", "c300", "c590"}));
  EXPECT_FALSE(m_manager->HasPendingRequests(err));
  // A child created after the others, busy, with every other child idle.
  IOPRef<ObjectAdapterImpl> last = Create("last", root.get());
  Accept("\\R\\last", "last");
  EXPECT_TRUE(m_manager->HasPendingRequests(err));
  m_manager->ProcessRequests(0, err);
  EXPECT_EQ(m_processor->Operations().back(), "last");
  EXPECT_FALSE(m_manager->HasPendingRequests(err));
  ExpectAllEnded();
}

TEST_F(RequestLoopTest, ARefusingAdapterStopsNeitherTheLoopNorItsSiblings) {
  IOPRef<ObjectAdapterImpl> inactive = Create("A");
  IOPRef<ObjectAdapterImpl> discarding = Create("B");
  IOPRef<ObjectAdapterImpl> serving = Create("C");
  std::uint32_t a_id = 0, b_id = 0, c_id = 0;
  Accept("\\A", "A", 0, &a_id);
  Accept("\\B", "B", 0, &b_id);
  Accept("\\C", "C", 0, &c_id);
  inactive->SetState(ObjectAdapterImpl::kInactive);
  discarding->SetState(ObjectAdapterImpl::kDiscarding);
  ErrorInfo err;
  m_manager->ProcessRequests(0, err);
  EXPECT_FALSE(err.IsSet()) << err.GetStatus();
  EXPECT_EQ(Answer(a_id).minor, IOPStatus::kAdapterInactive);
  EXPECT_EQ(Answer(b_id).minor, IOPStatus::kAdapterDiscarding);
  EXPECT_EQ(Answer(c_id).kind, ReplyKind::kNoException);
  EXPECT_EQ(m_processor->Operations(), std::vector<std::string>{"C"});
  EXPECT_FALSE(m_manager->HasPendingRequests(err));
  ExpectAllEnded();
}

TEST_F(RequestLoopTest, WaitingPassReturnsAfterTheFirstRequests) {
  IOPRef<ObjectAdapterImpl> a = Create("R");
  ErrorInfo loop_err;
  std::thread loop([&] { m_manager->ProcessRequests(2, loop_err); });
  ASSERT_TRUE(Eventually([&] { return Engine()->GetWaiterCountForTest() == 1; }));
  EXPECT_EQ(m_processor->m_processed.load(), 0);
  std::uint32_t id = 0;
  Accept("\\R", "R", 0, &id);  // the request path wakes the engine
  loop.join();
  EXPECT_FALSE(loop_err.IsSet());
  EXPECT_EQ(m_processor->m_processed.load(), 1);
  EXPECT_EQ(Answer(id).kind, ReplyKind::kNoException);
  ExpectAllEnded();
}

TEST_F(RequestLoopTest, TheLoopRunsUntilShutdownAndThenDestroysEveryRoot) {
  IOPRef<ScriptedProcessor> second(new ScriptedProcessor);
  IOPRef<ObjectAdapterImpl> a = Create("A");
  IOPRef<ObjectAdapterImpl> b = Create("B", nullptr, second.get());
  b->SetState(ObjectAdapterImpl::kInactive);
  m_manager->SetDestroyPending(true);
  TraceCapture trace;
  ErrorInfo loop_err;
  std::thread loop([&] { m_manager->ProcessRequests(8, loop_err); });
  for (int i = 0; i < 5; ++i) {
    std::uint32_t id = 0;
    Accept("\\A", "A", 0, &id);
    Record record;
    ASSERT_TRUE(m_channel->WaitForReply(id, record, std::chrono::seconds(10)));
    EXPECT_EQ(record.kind, ReplyKind::kNoException);
  }
  ASSERT_TRUE(Eventually([&] { return Engine()->GetWaiterCountForTest() == 1; }));
  RequestShutdown();
  loop.join();
  EXPECT_FALSE(loop_err.IsSet());
  EXPECT_FALSE(m_manager->IsDestroyPending());
  EXPECT_EQ(m_processor->m_deactivated.load(), 1);
  EXPECT_EQ(m_processor->m_destroyed.load(), 1);
  EXPECT_EQ(second->m_deactivated.load(), 0) << "an inactive adapter is not told to shut down";
  EXPECT_EQ(second->m_destroyed.load(), 1) << "but is destroyed";
  const std::vector<std::string> lines = trace.TakeLines();
  EXPECT_TRUE(Contains(lines, "OAMgr Processing"));
  EXPECT_TRUE(Contains(lines, "Waiting for requests"));
  EXPECT_TRUE(Contains(lines, "OAMgr Processing calling destroy"));

  // Entered after shutdown: back at once, nothing destroyed.
  m_manager->ProcessRequests(8, loop_err);
  EXPECT_FALSE(loop_err.IsSet());
  EXPECT_EQ(m_processor->m_destroyed.load(), 1);
  ExpectAllEnded();
}

TEST_F(RequestLoopTest, OneThreadDestroysAndOnlyOnceNoDispatchIsLeft) {
  IOPRef<ObjectAdapterImpl> a = Create("R");
  Gate gate;
  m_processor->m_on_request = [&](ServerRequestImpl*, ErrorInfo&) { gate.Pass(); };
  constexpr int kThreads = 4;
  std::vector<std::thread> loops;
  std::vector<ErrorInfo> errs(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    loops.emplace_back([&, t] { m_manager->ProcessRequests(8, errs[t]); });
  }
  std::vector<std::uint32_t> ids(3);
  for (std::uint32_t& id : ids) Accept("\\R", "R", 0, &id);
  // Every loop has entered (three hold a request, one waits): a loop that
  // entered after shutdown would return at once, as it should.
  ASSERT_TRUE(Eventually([&] {
    return m_processor->m_running.load() == 3 && Engine()->GetWaiterCountForTest() == 1;
  }));
  RequestShutdown();
  // The pass waits for the running dispatches before anything is destroyed.
  ASSERT_TRUE(Eventually([&] { return m_manager->GetDispatchWaitersForTest() == 1; }))
      << "running " << m_processor->m_running.load() << " dispatching "
      << m_manager->GetDispatchingForTest() << " waiting " << Engine()->GetWaiterCountForTest()
      << " destroyed " << m_processor->m_destroyed.load();
  EXPECT_EQ(m_processor->m_destroyed.load(), 0);
  gate.Open();
  for (std::thread& t : loops) t.join();
  for (const ErrorInfo& e : errs) EXPECT_FALSE(e.IsSet()) << e.GetStatus();
  EXPECT_EQ(m_processor->m_destroyed.load(), 1);
  EXPECT_EQ(m_processor->m_destroyed_while_running.load(), 0);
  // Each request was dispatched and answered, or answered unserved.
  for (std::uint32_t id : ids) (void)Answer(id);
  ExpectAllEnded();
}

// The POA's destruction takes the children with it: a parent's put-off
// destruction waits for a child's request running on another thread.
TEST_F(RequestLoopTest, APutOffDestructionWaitsForTheChildrensDispatches) {
  IOPRef<ScriptedProcessor> child_processor(new ScriptedProcessor);
  IOPRef<ObjectAdapterImpl> p = Create("P");
  IOPRef<ObjectAdapterImpl> c = Create("C", p.get(), child_processor.get());
  Gate gate;
  child_processor->m_on_request = [&](ServerRequestImpl*, ErrorInfo&) { gate.Pass(); };
  std::atomic<int> child_running_at_destroy{-1};
  m_processor->m_on_destroy = [&](ErrorInfo&) {
    child_running_at_destroy = child_processor->m_running.load();
  };
  std::uint32_t id = 0;
  Accept("\\P\\C", "C", 0, &id);
  std::thread child_loop([&] {
    ErrorInfo err;
    m_manager->ProcessRequests(0, err);
  });
  ASSERT_TRUE(Eventually([&] { return child_processor->m_running.load() == 1; }));
  p->SetDestroyPending(true);
  std::thread destroyer([&] {
    ErrorInfo err;
    p->ProcessRequests(0, false, err);
    EXPECT_FALSE(err.IsSet());
  });
  ASSERT_TRUE(Eventually([&] {
    return m_manager->GetDispatchWaitersForTest() == 1 || m_processor->m_destroyed.load() == 1;
  }));
  EXPECT_EQ(m_processor->m_destroyed.load(), 0) << "destroyed while the child's request runs";
  gate.Open();
  child_loop.join();
  destroyer.join();
  EXPECT_EQ(m_processor->m_destroyed.load(), 1);
  EXPECT_EQ(child_running_at_destroy.load(), 0);
  EXPECT_EQ(Answer(id).kind, ReplyKind::kNoException);
  ExpectAllEnded();
}

// A server that destroys the POA it made for one client must not fail its
// other clients: while the put-off destruction of A waits for A's running
// request, only requests to A and below it (a child made meanwhile
// included) are refused; A's parent, its sibling and another root with its
// child serve on, one by one and in a whole pass of the loop.
TEST_F(RequestLoopTest, APutOffDestructionRefusesAndWaitsForItsOwnSubtreeOnly) {
  IOPRef<ScriptedProcessor> dying(new ScriptedProcessor);
  IOPRef<ObjectAdapterImpl> r = Create("R");
  IOPRef<ObjectAdapterImpl> a = Create("A", r.get(), dying.get());
  IOPRef<ObjectAdapterImpl> ac = Create("AC", a.get(), dying.get());
  IOPRef<ObjectAdapterImpl> s = Create("S", r.get());
  IOPRef<ObjectAdapterImpl> b = Create("B");
  IOPRef<ObjectAdapterImpl> bc = Create("BC", b.get());
  Gate gate;
  dying->m_on_request = [&](ServerRequestImpl*, ErrorInfo&) { gate.Pass(); };
  std::uint32_t running = 0;
  Accept("\\R\\A", "A", 0, &running);
  std::thread serving([&] {
    ErrorInfo e;
    a->ProcessRequests(0, false, e);
  });
  std::thread destroying;
  // Lets the threads end whatever the checks found.
  struct Ending {
    Gate& gate;
    std::thread& serving;
    std::thread& destroying;
    ~Ending() {
      gate.Open();
      if (serving.joinable()) serving.join();
      if (destroying.joinable()) destroying.join();
    }
  } ending{gate, serving, destroying};
  ASSERT_TRUE(Eventually([&] { return dying->m_running.load() == 1; }));
  a->SetDestroyPending(true);
  destroying = std::thread([&] {
    ErrorInfo e;
    a->ProcessRequests(0, false, e);
  });
  ASSERT_TRUE(Eventually([&] { return m_manager->GetDispatchWaitersForTest() == 1; }));
  IOPRef<ObjectAdapterImpl> made_meanwhile = Create("AN", a.get(), dying.get());

  struct Case {
    const char* oa_id;
    ObjectAdapterImpl* adapter;
    bool served;
  };
  const Case kOneByOne[] = {{"\\B", b.get(), true},
                            {"\\B\\BC", bc.get(), true},
                            {"\\R\\S", s.get(), true},
                            {"\\R\\A\\AC", ac.get(), false},
                            {"\\R\\A\\AN", made_meanwhile.get(), false}};
  for (const Case& c : kOneByOne) {
    SCOPED_TRACE(c.oa_id);
    std::uint32_t id = 0;
    Accept(c.oa_id, "op", 0, &id);
    ErrorInfo err;
    c.adapter->ProcessRequests(0, false, err);
    EXPECT_FALSE(err.IsSet());
    const Record record = Answer(id);
    if (c.served) {
      EXPECT_EQ(record.kind, ReplyKind::kNoException) << "refused " << record.minor;
    } else {
      EXPECT_EQ(record.repository_id, CORBA::TRANSIENT::kRepositoryId);
      EXPECT_EQ(record.minor, IOPStatus::kRequestDiscarded);
    }
  }
  // Without the scoping a whole pass would wait for the destruction here.
  if (HasFailure()) return;
  const Case kInAPass[] = {{"\\R", r.get(), true},           {"\\R\\A", a.get(), false},
                           {"\\R\\A\\AC", ac.get(), false}, {"\\R\\S", s.get(), true},
                           {"\\B", b.get(), true},           {"\\B\\BC", bc.get(), true}};
  std::vector<std::uint32_t> ids;
  for (const Case& c : kInAPass) {
    ids.push_back(0);
    Accept(c.oa_id, "op", 0, &ids.back());
  }
  ErrorInfo err;
  m_manager->ProcessRequests(0, err);
  EXPECT_FALSE(err.IsSet());
  for (std::size_t i = 0; i < ids.size(); ++i) {
    SCOPED_TRACE(kInAPass[i].oa_id);
    const Record record = Answer(ids[i]);
    EXPECT_EQ(record.kind == ReplyKind::kNoException, kInAPass[i].served) << record.minor;
  }
  EXPECT_EQ(dying->m_destroyed.load(), 0) << "destroyed while A's request runs";
  EXPECT_EQ(dying->m_processed.load(), 0);
  gate.Open();
  serving.join();
  destroying.join();
  EXPECT_EQ(dying->m_destroyed.load(), 1);
  EXPECT_EQ(dying->m_destroyed_while_running.load(), 0);
  EXPECT_EQ(Answer(running).kind, ReplyKind::kNoException);
  // Done: the subtree serves again (the scripted owner destroyed nothing).
  std::uint32_t after = 0;
  Accept("\\R\\A\\AC", "op", 0, &after);
  dying->m_on_request = nullptr;
  m_manager->ProcessRequests(0, err);
  EXPECT_EQ(Answer(after).kind, ReplyKind::kNoException);
  ExpectAllEnded();
}

// One loop thread carries out a put-off destruction when shutdown is
// requested; the other's destruction pass must not destroy the same
// adapter at the same time.
TEST_F(RequestLoopTest, TheDestructionPassDoesNotOverlapAPutOffDestruction) {
  IOPRef<ObjectAdapterImpl> a = Create("R");
  Gate gate;
  std::atomic<int> inside{0}, overlap{0}, calls{0};
  m_processor->m_on_destroy = [&](ErrorInfo&) {
    if (inside.fetch_add(1) > 0) overlap.fetch_add(1);
    if (calls.fetch_add(1) == 0) gate.Pass();
    inside.fetch_sub(1);
  };
  ErrorInfo e1, e2;
  std::thread l1([&] { m_manager->ProcessRequests(8, e1); });
  std::thread l2([&] { m_manager->ProcessRequests(8, e2); });
  ASSERT_TRUE(Eventually([&] { return Engine()->GetWaiterCountForTest() == 2; }));
  m_manager->SetDestroyPending(true);
  a->SetDestroyPending(true);
  ASSERT_TRUE(Eventually([&] { return calls.load() == 1; }));
  RequestShutdown();
  // A failure guard only: without the exclusion the pass gets in at once.
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
  while (calls.load() < 2 && std::chrono::steady_clock::now() < until) std::this_thread::yield();
  EXPECT_EQ(calls.load(), 1) << "the pass destroyed the adapter during its put-off destruction";
  gate.Open();
  l1.join();
  l2.join();
  EXPECT_FALSE(e1.IsSet());
  EXPECT_FALSE(e2.IsSet());
  EXPECT_EQ(overlap.load(), 0);
}

// An urgent request runs on the queuing thread, outside run(): its upcall
// must not wait for the loops, which wait for its dispatch.
TEST_F(RequestLoopTest, ShutdownAndDestroyFromAnUrgentUpcallAreRefused) {
  IOPRef<ObjectAdapterImpl> a = Create("R");
  std::atomic<int> refused{0};
  std::atomic<bool> done{false};
  m_processor->m_on_request = [&](ServerRequestImpl*, ErrorInfo&) {
    try {
      m_orb.Get()->destroy();
    } catch (const CORBA::BAD_INV_ORDER&) {
      refused.fetch_add(1);
    }
    try {
      m_orb.Get()->shutdown(true);
    } catch (const CORBA::BAD_INV_ORDER&) {
      refused.fetch_add(1);
    }
    done = true;
  };
  std::thread run([&] { m_orb.Get()->run(); });
  ASSERT_TRUE(Eventually([&] { return Engine()->GetWaiterCountForTest() == 1; }));
  std::uint32_t id = 0;
  std::thread caller([&] { Accept("\\R", "R", 2, &id); });
  if (!Eventually([&] { return done.load(); })) {
    ADD_FAILURE() << "deadlock: the urgent upcall waits for the loops";
    std::fflush(nullptr);
    std::_Exit(3);
  }
  caller.join();
  EXPECT_EQ(refused.load(), 2);
  m_orb.Get()->shutdown(false);
  run.join();
  EXPECT_EQ(Answer(id).kind, ReplyKind::kNoException);
  ExpectAllEnded();
}

// A child whose parent is gone counts as a queue with requests, but no walk
// reaches it: the loop must still sleep, not spin.
TEST_F(RequestLoopTest, AnUnreachableQueueDoesNotKeepTheLoopBusy) {
  IOPRef<ObjectAdapterImpl> r = Create("R");
  IOPRef<ObjectAdapterImpl> c = Create("C", r.get());
  std::uint32_t id = 0;
  Accept("\\R\\C", "C", 0, &id);
  r.reset();
  ASSERT_EQ(c->GetParent(), nullptr);
  ErrorInfo loop_err;
  std::thread loop([&] { m_manager->ProcessRequests(8, loop_err); });
  EXPECT_TRUE(Eventually([&] { return Engine()->GetWaiterCountForTest() == 1; }))
      << "the loop spins instead of waiting";
  RequestShutdown();
  loop.join();
  EXPECT_FALSE(loop_err.IsSet());
  ErrorInfo err;
  c->DiscardRequests(true, err);
  EXPECT_EQ(Answer(id).minor, IOPStatus::kRequestDiscarded);
  ExpectAllEnded();
}

TEST_F(RequestLoopTest, ShutdownTakesDownEveryRootAndReportsTheFirstStatus) {
  // A root's status stops neither its own destruction nor the others'; an
  // inactive root is destroyed without being told to shut down.
  IOPRef<ScriptedProcessor> pa(new ScriptedProcessor);
  IOPRef<ScriptedProcessor> pb(new ScriptedProcessor);
  IOPRef<ScriptedProcessor> pc(new ScriptedProcessor);
  IOPRef<ObjectAdapterImpl> a = Create("A", nullptr, pa.get());
  IOPRef<ObjectAdapterImpl> b = Create("B", nullptr, pb.get());
  IOPRef<ObjectAdapterImpl> c = Create("C", nullptr, pc.get());
  a->SetState(ObjectAdapterImpl::kInactive);
  pb->m_on_deactivate = [](ErrorInfo& err) { err.SetIOPErrorFromStatus(IOPStatus::kInternal); };
  pc->m_on_destroy = [](ErrorInfo& err) { err.SetIOPErrorFromStatus(IOPStatus::kNotServantActivator); };
  TraceCapture trace;
  ErrorInfo err;
  m_manager->Shutdown(true, err);
  EXPECT_EQ(err.GetStatus(), IOPStatus::kInternal) << "the first status";
  EXPECT_EQ(pa->m_deactivated.load(), 0);
  EXPECT_EQ(pa->m_destroyed.load(), 1);
  EXPECT_EQ(pb->m_deactivated.load(), 1);
  EXPECT_EQ(pb->m_destroyed.load(), 1);
  EXPECT_EQ(pc->m_deactivated.load(), 1);
  EXPECT_EQ(pc->m_destroyed.load(), 1);
  EXPECT_TRUE(Contains(trace.TakeLines(), "OAMgr shutdown"));

  // Each root is taken down once, failed or not.
  pb->m_on_deactivate = nullptr;
  pc->m_on_destroy = nullptr;
  err.Clear();
  m_manager->Shutdown(false, err);
  EXPECT_FALSE(err.IsSet());
  EXPECT_EQ(pa->m_destroyed.load() + pb->m_destroyed.load() + pc->m_destroyed.load(), 3);
  EXPECT_EQ(pb->m_deactivated.load() + pc->m_deactivated.load(), 2);
}

TEST_F(RequestLoopTest, WaitForNonEmptyQueueGivesOneTurnThenReports) {
  IOPRef<ObjectAdapterImpl> a = Create("R");
  TraceCapture trace;
  ErrorInfo err;
  EXPECT_FALSE(m_manager->WaitForNonEmptyQueue(err));
  EXPECT_FALSE(err.IsSet());
  Accept("\\R", "R");
  EXPECT_TRUE(m_manager->WaitForNonEmptyQueue(err));
  EXPECT_TRUE(Contains(trace.TakeLines(), "Waiting for NonEmpty Queue"));
  a->DiscardRequests(true, err);
  ExpectAllEnded();
}

// ---- ORB::run on several threads ----

TEST_F(RequestLoopTest, AWaitingLoopWakesForAQueuedRequestAndForShutdown) {
  // Neither goes through the ORB core's request path: the adapter's
  // queuing and the manager's flag wake the loop themselves.
  IOPRef<ObjectAdapterImpl> a = Create("R");
  struct Case {
    const char* what;
    unsigned long flags;
    bool shutdown;  // else a request queued straight on the adapter
  };
  const Case kCases[] = {{"a queued request ends a waiting pass", 2, false},
                         {"shutdown ends an idle loop", 8, true}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    std::atomic<bool> done{false};
    std::thread loop([&] {
      ErrorInfo err;
      m_manager->ProcessRequests(c.flags, err);
      done = true;
    });
    ASSERT_TRUE(Eventually([&] { return Engine()->GetWaiterCountForTest() == 1; }));
    std::uint32_t id = 0;
    ErrorInfo err;
    if (c.shutdown) {
      m_manager->SetShutdownRequested(true);
    } else {
      a->QueueRequest(Make("op", &id), 0, err);
      ASSERT_FALSE(err.IsSet());
    }
    const bool ended = Eventually([&] { return done.load(); });
    EXPECT_TRUE(ended);
    if (!ended) m_orb.Get()->NotifyWork();  // lets the test end
    loop.join();
    if (!c.shutdown) {
      EXPECT_EQ(Answer(id).kind, ReplyKind::kNoException);
    }
  }
  EXPECT_EQ(m_processor->m_destroyed.load(), 1) << "the loop's destruction pass ran";
  m_manager->SetShutdownRequested(false);
  ExpectAllEnded();
}

TEST_F(RequestLoopTest, ADestructionOutlivesTheOwnerDroppingItsAdapter) {
  // A POA's destruction releases its adapter; what follows the processor's
  // Destroy must not touch a freed adapter (ASan sees it if it does).
  struct Case {
    const char* what;
    bool put_off;
    bool queued;
  };
  const Case kCases[] = {{"CompleteDestroy, nothing queued", false, false},
                         {"CompleteDestroy, a request left queued", false, true},
                         {"a put-off destruction in a pass", true, false}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    IOPRef<ObjectAdapterImpl> a = Create("R");
    std::uint32_t id = 0;
    if (c.queued) Accept("\\R", "op", 0, &id);
    m_processor->m_on_destroy = [&](ErrorInfo&) { a.reset(); };
    ObjectAdapterImpl* raw = a.get();
    ErrorInfo err;
    if (c.put_off) {
      a->SetDestroyPending(true);
      m_manager->SetDestroyPending(true);
      raw->ProcessRequests(0, false, err);
    } else {
      raw->CompleteDestroy(err);
    }
    EXPECT_FALSE(a);
    if (c.queued) {
      EXPECT_EQ(Answer(id).kind, ReplyKind::kSystemException);
    }
    m_processor->m_on_destroy = nullptr;
  }
  EXPECT_EQ(m_processor->m_destroyed.load(), 3);
  ExpectAllEnded();
}

TEST_F(RequestLoopTest, APutOffDestructionGivesWayToAShutdownFromAnUpcall) {
  // The put-off destruction waits for the dispatches running below it; the
  // one running shuts the adapters down from its upcall and waits for the
  // pass lock the other holds. The waiting one must give way.
  IOPRef<ObjectAdapterImpl> r = Create("R");
  IOPRef<ScriptedProcessor> other(new ScriptedProcessor);
  IOPRef<ObjectAdapterImpl> x = Create("X", nullptr, other.get());
  IOPRef<ObjectAdapterImpl> xc = Create("XC", x.get());
  std::atomic<bool> in_upcall{false};
  std::atomic<bool> go{false};
  m_processor->m_on_request = [&](ServerRequestImpl*, ErrorInfo&) {
    in_upcall = true;
    while (!go.load()) std::this_thread::yield();
    ErrorInfo err;
    m_manager->Shutdown(true, err);
  };
  std::uint32_t id = 0;
  Accept("\\X\\XC", "op", 0, &id);
  std::atomic<int> done{0};
  std::thread serving([&] {
    ErrorInfo err;
    xc->ProcessRequests(0, false, err);
    ++done;
  });
  ASSERT_TRUE(Eventually([&] { return in_upcall.load(); }));
  x->SetDestroyPending(true);
  std::thread destroying([&] {
    ErrorInfo err;
    x->ProcessRequests(0, false, err);
    ++done;
  });
  ASSERT_TRUE(Eventually([&] { return m_manager->GetDispatchWaitersForTest() == 1; }));
  go = true;
  if (!Eventually([&] { return done.load() == 2; })) {
    std::fprintf(stderr, "deadlock: a put-off destruction against a shutdown from an upcall\n");
    std::_Exit(3);  // the threads cannot be joined
  }
  serving.join();
  destroying.join();
  EXPECT_EQ(Answer(id).kind, ReplyKind::kNoException);
  EXPECT_EQ(other->m_destroyed.load(), 1) << "X is destroyed once, by the shutdown";
  // The mark is still there; a later pass finds X taken down already.
  ErrorInfo err;
  x->ProcessRequests(0, false, err);
  EXPECT_EQ(other->m_destroyed.load(), 1);
  m_processor->m_on_request = nullptr;
}

TEST_F(RequestLoopTest, ShutdownTakesEachRootDownOnce) {
  // B leaves the root list during A's destruction (as a POA taking another
  // down would); a second Shutdown finds both done already.
  IOPRef<ScriptedProcessor> second(new ScriptedProcessor);
  IOPRef<ObjectAdapterImpl> a = Create("A");
  IOPRef<ObjectAdapterImpl> b = Create("B", nullptr, second.get());
  IOPRef<ObjectAdapterImpl> c = Create("C");
  m_processor->m_on_destroy = [&](ErrorInfo&) {
    ErrorInfo ignored;
    if (m_processor->m_destroyed.load() == 1) m_manager->UnregisterOA("B", ignored);
  };
  for (int round = 0; round < 2; ++round) {
    ErrorInfo err;
    m_manager->Shutdown(true, err);
    EXPECT_FALSE(err.IsSet());
  }
  EXPECT_EQ(m_processor->m_destroyed.load(), 2) << "A and C";
  EXPECT_EQ(m_processor->m_deactivated.load(), 2);
  EXPECT_EQ(second->m_deactivated.load() + second->m_destroyed.load(), 0);
  m_processor->m_on_destroy = nullptr;
}

TEST_F(RequestLoopTest, APutOffDestructionAndShutdownTakeARootDownOnceInEitherOrder) {
  struct Case {
    const char* what;
    bool gives_way;  // shutdown comes while the put-off destruction waits
  };
  const Case kCases[] = {{"put-off destruction first, then shutdown", false},
                         {"shutdown while it waits, an inactive root", true}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    IOPRef<ObjectAdapterImpl> r = Create("R");
    IOPRef<ScriptedProcessor> other(new ScriptedProcessor);
    IOPRef<ObjectAdapterImpl> x = Create("X", nullptr, other.get());
    IOPRef<ObjectAdapterImpl> xc = Create("XC", x.get());
    x->SetState(ObjectAdapterImpl::kInactive);
    x->SetDestroyPending(true);
    ErrorInfo err;
    if (c.gives_way) {
      // A dispatch runs below it; the destruction waits for it; shutdown
      // comes.
      Gate gate;
      std::atomic<bool> in_upcall{false};
      m_processor->m_on_request = [&](ServerRequestImpl*, ErrorInfo&) {
        in_upcall = true;
        gate.Pass();
      };
      Accept("\\X\\XC", "op");
      std::thread serving([&] {
        ErrorInfo e;
        xc->ProcessRequests(0, false, e);
      });
      ASSERT_TRUE(Eventually([&] { return in_upcall.load(); }));
      std::thread destroying([&] {
        ErrorInfo e;
        x->ProcessRequests(0, false, e);
      });
      ASSERT_TRUE(Eventually([&] { return m_manager->GetDispatchWaitersForTest() == 1; }));
      m_manager->SetShutdownRequested(true);
      destroying.join();
      gate.Open();
      serving.join();
      m_processor->m_on_request = nullptr;
      EXPECT_EQ(other->m_destroyed.load(), 0) << "given way to the shutdown";
    } else {
      x->ProcessRequests(0, false, err);
      EXPECT_EQ(other->m_destroyed.load(), 1);
    }
    // What the ORB's shutdown of the adapters does when no loop ran the pass.
    m_manager->Shutdown(true, err);
    EXPECT_FALSE(err.IsSet());
    EXPECT_EQ(other->m_destroyed.load(), 1);
    EXPECT_FALSE(x->GetDestroyPending());
    m_manager->SetShutdownRequested(false);
    ErrorInfo ignored;
    m_manager->UnregisterOA("R", ignored);
    m_manager->UnregisterOA("X", ignored);
  }
}

TEST_F(RequestLoopTest, RegisteringARootAgainWakesALoopForItsQueuedRequests) {
  IOPRef<ObjectAdapterImpl> r = Create("R");
  std::uint32_t id = 0;
  Accept("\\R", "op", 0, &id);
  ErrorInfo err;
  m_manager->UnregisterOA("R", err);
  ASSERT_FALSE(err.IsSet());
  std::atomic<bool> done{false};
  std::thread loop([&] {
    ErrorInfo e;
    m_manager->ProcessRequests(2, e);
    done = true;
  });
  ASSERT_TRUE(Eventually([&] { return Engine()->GetWaiterCountForTest() == 1; }));
  m_manager->RegisterOA(r.get(), err);
  ASSERT_FALSE(err.IsSet());
  const bool served = Eventually([&] { return done.load(); });
  EXPECT_TRUE(served);
  if (!served) m_orb.Get()->NotifyWork();  // lets the test end
  loop.join();
  EXPECT_EQ(Answer(id).kind, ReplyKind::kNoException);
  ExpectAllEnded();
}

// What the ORB's destroy() (or shutdown(true)) leaves when no loop ran the
// destruction pass: every root taken down and every request still queued
// anywhere answered, whatever a root's processor reported.
enum class LeftOver {
  kAfterAFailedShutDown,   // an earlier root's Deactivate reports a status
  kAfterAFailedDestroy,    // an earlier root's Destroy reports one
  kInAnInactiveRoot,       // deactivated with the request queued
  kInAChild,               // the root's destruction left the child
  kInAnUnregisteredRoot,   // no pass serves it any more
  kInAnOrphan,             // a child whose parent is gone
};

struct LeftOverCase {
  const char* name;
  LeftOver where;
  bool destroy;             // ORB::destroy(), else ORB::shutdown(true)
  std::uint32_t reported;   // the minor code raised at the end, 0: none
};

void PrintTo(const LeftOverCase& c, std::ostream* os) { *os << c.name; }

class ORBEndAnswersTest : public RequestLoopTest,
                          public ::testing::WithParamInterface<LeftOverCase> {};

TEST_P(ORBEndAnswersTest, EveryRootIsTakenDownAndEveryQueuedRequestAnswered) {
  const LeftOverCase& c = GetParam();
  IOPRef<ScriptedProcessor> first(new ScriptedProcessor);
  IOPRef<ScriptedProcessor> second(new ScriptedProcessor);
  IOPRef<ObjectAdapterImpl> a = Create("A", nullptr, first.get());
  IOPRef<ObjectAdapterImpl> parent;
  IOPRef<ObjectAdapterImpl> target;
  const char* oa_id = "\\B";
  bool target_is_root = true;
  switch (c.where) {
    case LeftOver::kAfterAFailedShutDown:
      first->m_on_deactivate = [](ErrorInfo& err) { err.SetIOPErrorFromStatus(IOPStatus::kInternal); };
      break;
    case LeftOver::kAfterAFailedDestroy:
      first->m_on_destroy = [](ErrorInfo& err) {
        err.SetIOPErrorFromStatus(IOPStatus::kNotServantActivator);
      };
      break;
    case LeftOver::kInAChild:
      oa_id = "\\A\\C";
      target_is_root = false;
      break;
    case LeftOver::kInAnOrphan:
      parent = Create("P");
      oa_id = "\\P\\C";
      target_is_root = false;
      break;
    default:
      break;
  }
  ObjectAdapter* above = c.where == LeftOver::kInAChild ? a.get() : parent.get();
  target = Create(target_is_root ? "B" : "C", above, second.get());
  std::uint32_t id = 0;
  Accept(oa_id, "op", 0, &id);
  ErrorInfo err;
  if (c.where == LeftOver::kInAnInactiveRoot) target->SetState(ObjectAdapterImpl::kInactive);
  if (c.where == LeftOver::kInAnUnregisteredRoot) m_manager->UnregisterOA("B", err);
  if (c.where == LeftOver::kInAnOrphan) parent.reset();
  ASSERT_FALSE(err.IsSet());
  std::uint32_t raised = 0;
  try {
    if (c.destroy) {
      m_orb.Get()->destroy();
    } else {
      m_orb.Get()->shutdown(1);
    }
  } catch (const CORBA::SystemException& e) {
    raised = e.minor();
  }
  EXPECT_EQ(raised, c.reported);
  Record record;
  ASSERT_TRUE(m_channel->TakeReply(id, record)) << "the request was left unanswered";
  EXPECT_EQ(record.repository_id, CORBA::TRANSIENT::kRepositoryId);
  EXPECT_EQ(record.minor, IOPStatus::kRequestDiscarded);
  EXPECT_EQ(first->m_destroyed.load(), 1);
  const bool registered_root = target_is_root && c.where != LeftOver::kInAnUnregisteredRoot;
  EXPECT_EQ(second->m_destroyed.load(), registered_root ? 1 : 0);
  EXPECT_EQ(second->m_processed.load(), 0);
  // Nothing is queued after the end: it would wait for good. (An inactive
  // adapter refuses for its own reason first.)
  std::uint32_t late = 0;
  ServerRequestImpl* request = Make("late", &late);
  target->QueueRequest(request, 0, err);
  EXPECT_EQ(err.GetStatus(), c.where == LeftOver::kInAnInactiveRoot ? IOPStatus::kAdapterInactive
                                                                     : IOPStatus::kTransient);
  if (err.IsSet()) request->ReplyWithStatus(err.GetStatus(), err);
  ExpectAllEnded();
}

INSTANTIATE_TEST_SUITE_P(
    LeftOvers, ORBEndAnswersTest,
    ::testing::Values(
        LeftOverCase{"AfterAFailedShutDown", LeftOver::kAfterAFailedShutDown, true, IOPStatus::kInternal},
        LeftOverCase{"AfterAFailedShutDownOnShutdown", LeftOver::kAfterAFailedShutDown, false,
                     IOPStatus::kInternal},
        LeftOverCase{"AfterAFailedDestroy", LeftOver::kAfterAFailedDestroy, true,
                     IOPStatus::kNotServantActivator},
        LeftOverCase{"InAnInactiveRoot", LeftOver::kInAnInactiveRoot, true, 0},
        LeftOverCase{"InAnInactiveRootOnShutdown", LeftOver::kInAnInactiveRoot, false, 0},
        LeftOverCase{"InAChild", LeftOver::kInAChild, true, 0},
        LeftOverCase{"InAnUnregisteredRoot", LeftOver::kInAnUnregisteredRoot, true, 0},
        LeftOverCase{"InAnOrphan", LeftOver::kInAnOrphan, true, 0}),
    [](const ::testing::TestParamInfo<LeftOverCase>& info) { return std::string(info.param.name); });

class RunLoopTest : public RequestFixture {
 protected:
  RunLoopTest() : RequestFixture({"-ORBDispatchThreads", "4"}) {}
  WaitEngine* Engine() { return m_orb.Get()->GetWaitEngine(); }
};

TEST_F(RunLoopTest, RunServesOnEveryThreadAndEndsPromptlyAtShutdown) {
  IOPRef<ObjectAdapterImpl> a = Create("R");
  std::thread run([&] { m_orb.Get()->run(); });
  std::vector<std::uint32_t> ids(200);
  for (std::uint32_t& id : ids) m_orb.Get()->AcceptRequest(Make("op", &id, KeyFor("\\R")), 0);
  for (std::uint32_t id : ids) {
    Record record;
    ASSERT_TRUE(m_channel->WaitForReply(id, record, std::chrono::seconds(10)));
    EXPECT_EQ(record.kind, ReplyKind::kNoException);
  }
  // All four loops idle in the engine; shutdown must end their waits.
  ASSERT_TRUE(Eventually([&] { return Engine()->GetWaiterCountForTest() == 4; }));
  m_orb.Get()->shutdown(false);
  run.join();
  EXPECT_EQ(m_processor->m_destroyed.load(), 1) << "one destruction pass";
  std::uint32_t late = 0;
  m_orb.Get()->AcceptRequest(Make("op", &late, KeyFor("\\R")), 0);
  EXPECT_EQ(Answer(late).repository_id, CORBA::TRANSIENT::kRepositoryId);
  ExpectAllEnded();
}

// ---- stress ----

// Dispatching threads (ORB::run) serve while other threads queue (ordinary
// and urgent), withdraw, discard, switch states and destroy adapters with
// requests queued. Every request must end exactly once.
TEST_F(RunLoopTest, ShutdownWhileRunServesTakesTheRootDownOnce) {
  // The loops' destruction pass takes the root down; the ORB's own
  // shutdown of the adapters afterwards must not do it again.
  IOPRef<ObjectAdapterImpl> a = Create("R");
  std::thread run([&] { m_orb.Get()->run(); });
  ASSERT_TRUE(Eventually([&] { return Engine()->GetWaiterCountForTest() >= 1; }));
  m_orb.Get()->shutdown(1);
  run.join();
  EXPECT_EQ(m_processor->m_deactivated.load(), 1);
  EXPECT_EQ(m_processor->m_destroyed.load(), 1);
}

// The ORB destroyed while other threads make adapters (children, and roots
// they unregister with requests still queued, which no pass serves), queue
// requests on them and drop them: every request ends exactly once, the ones
// the ORB's end finds queued included.
TEST_F(RunLoopTest, TheORBsEndAnswersEveryRequestWhileAdaptersComeAndGo) {
  IOPRef<ObjectAdapterImpl> root = Create("R");
  // On a loaded machine run() may begin only after destroy() did, and then
  // refuses, as it must.
  std::thread run([&] {
    try {
      m_orb.Get()->run();
    } catch (const CORBA::BAD_INV_ORDER&) {
    }
  });
  constexpr int kChurners = 2;
  // Bounded: on a loaded machine the ORB's end may come late, and the
  // adapters kept meanwhile would make every pass ever longer.
  constexpr int kMaxRounds = 1500;
  std::atomic<bool> stop{false};
  std::atomic<int> created{0};
  std::atomic<int> rounds{0};
  std::vector<std::thread> churners;
  for (int t = 0; t < kChurners; ++t) {
    churners.emplace_back([&, t] {
      std::vector<IOPRef<ObjectAdapterImpl>> kept;  // some outlive the ORB's end
      for (int i = 0; !stop.load() && i < kMaxRounds; ++i) {
        const bool child = i % 2 == 1;
        const std::string name = NumberedName("U", t, i);
        const std::string oa_id = std::string(child ? "\\R\\" : "\\").append(name);
        ErrorInfo err;
        IOPRef<ObjectAdapterImpl> a(m_manager->CreateOA(name.c_str(), m_processor.get(),
                                                        child ? root.get() : nullptr, nullptr, err));
        if (err.IsSet()) continue;
        for (int k = 0; k < 2; ++k) {
          ServerRequestImpl* request = Make("op", nullptr, KeyFor(oa_id.c_str()));
          if (request == nullptr) continue;
          created.fetch_add(1);
          m_orb.Get()->AcceptRequest(request, k == 1 && i % 5 == 0 ? 2 : 0);
        }
        if (!child) m_manager->UnregisterOA(name.c_str(), err);
        // Queued straight on the adapter, holding it as a routed request
        // does, also after the ORB's end (when only a refusal ends it).
        ServerRequestImpl* direct = Make("op", nullptr);
        if (direct != nullptr) {
          created.fetch_add(1);
          direct->SetTargetAdapter(IOPRef<ObjectAdapterImpl>::Share(a.get()).release());
          ErrorInfo queued;
          a->QueueRequest(direct, 0, queued);
          if (queued.IsSet()) direct->ReplyWithStatus(queued.GetStatus(), queued);
        }
        if (i % 3 == 0) kept.push_back(std::move(a));
        rounds.fetch_add(1);
      }
    });
  }
  ASSERT_TRUE(Eventually([&] { return rounds.load() >= 200; }));
  m_orb.Get()->destroy();
  stop = true;
  for (std::thread& c : churners) c.join();
  run.join();
  const InProcessChannel::Counts counts = m_channel->GetCounts();
  EXPECT_EQ(counts.answered + counts.withdrawn + counts.oneway,
            static_cast<std::uint64_t>(created.load()));
  EXPECT_EQ(counts.duplicate_sends, 0u);
  ExpectAllEnded();
}

// ORB::run serves other clients while children of their root are
// destroyed put off, each with requests of its own queued and running:
// no other client's request is refused, and no destruction overlaps a
// request of the adapter it destroys.
TEST_F(RunLoopTest, PutOffDestructionsOfChildrenRefuseNoOtherClient) {
  IOPRef<ObjectAdapterImpl> root = Create("R");
  IOPRef<ObjectAdapterImpl> sibling = Create("S", root.get());
  IOPRef<ObjectAdapterImpl> other = Create("O");
  std::thread run([&] { m_orb.Get()->run(); });
  std::atomic<bool> destroying{true};
  std::vector<std::thread> clients;
  std::vector<std::vector<std::uint32_t>> sent(2);
  for (int c = 0; c < 2; ++c) {
    clients.emplace_back([&, c] {
      const char* targets[] = {"\\R", "\\R\\S", "\\O"};
      for (int i = 0; destroying.load() || i < 50; ++i) {
        std::uint32_t id = 0;
        m_orb.Get()->AcceptRequest(Make("op", &id, KeyFor(targets[(c + i) % 3])), 0);
        sent[static_cast<std::size_t>(c)].push_back(id);
        if (i % 8 == 7) std::this_thread::yield();
      }
    });
  }
  constexpr int kDoomed = 30;
  std::vector<IOPRef<ScriptedProcessor>> processors;
  std::vector<IOPRef<ObjectAdapterImpl>> doomed;
  for (int i = 0; i < kDoomed; ++i) {
    processors.emplace_back(new ScriptedProcessor);
    ScriptedProcessor* p = processors.back().get();
    p->m_on_request = [](ServerRequestImpl*, ErrorInfo&) {
      for (int k = 0; k < 50; ++k) std::this_thread::yield();
    };
    const std::string name = std::string("D").append(std::to_string(i));
    doomed.push_back(Create(name.c_str(), root.get(), p));
    const std::string oa_id = std::string("\\R\\").append(name);
    for (int k = 0; k < 3; ++k) m_orb.Get()->AcceptRequest(Make("op", nullptr, KeyFor(oa_id.c_str())), 0);
    doomed.back()->SetDestroyPending(true);
    ASSERT_TRUE(Eventually([&] { return p->m_destroyed.load() == 1; })) << name;
  }
  destroying = false;
  for (std::thread& t : clients) t.join();
  for (const std::vector<std::uint32_t>& ids : sent) {
    for (std::uint32_t id : ids) {
      Record record;
      ASSERT_TRUE(m_channel->WaitForReply(id, record, std::chrono::seconds(10)));
      EXPECT_EQ(record.kind, ReplyKind::kNoException) << "refused " << record.minor;
    }
  }
  for (const IOPRef<ScriptedProcessor>& p : processors) {
    EXPECT_EQ(p->m_destroyed.load(), 1);
    EXPECT_EQ(p->m_destroyed_while_running.load(), 0);
  }
  m_orb.Get()->shutdown(true);
  run.join();
  doomed.clear();
  ExpectAllEnded();
}

TEST_F(RunLoopTest, EveryRequestEndsExactlyOnceUnderConcurrentChange) {
  constexpr int kRoots = 3;
  constexpr int kProducers = 3;
  constexpr int kPerProducer = 500;
  IOPRef<ScriptedProcessor> doomed_processor(new ScriptedProcessor);
  std::vector<IOPRef<ObjectAdapterImpl>> roots;
  std::vector<IOPRef<ObjectAdapterImpl>> children;
  const char* root_ids[kRoots] = {"\\R0", "\\R1", "\\R2"};
  const char* child_ids[kRoots] = {"\\R0\\C", "\\R1\\C", "\\R2\\C"};
  for (int r = 0; r < kRoots; ++r) {
    roots.push_back(Create(root_ids[r] + 1));
    children.push_back(Create("C", roots.back().get()));
  }
  std::atomic<int> created{0};
  struct Withdrawable {
    IOPRef<ServerRequestImpl> request;
    IOPRef<ObjectAdapterImpl> adapter;
  };
  std::mutex pool_mutex;
  std::vector<Withdrawable> pool;

  std::thread run([&] { m_orb.Get()->run(); });
  // Every role goes on until each has done its share among the others.
  test_support::StressRoles roles;
  roles.Add("requests accepted", kProducers, kProducers * kPerProducer, [&](int p, int i) {
    const int target = (p + i) % (2 * kRoots);
    const bool to_child = target >= kRoots;
    const char* oa_id = to_child ? child_ids[target - kRoots] : root_ids[target];
    ServerRequestImpl* request = Make(i % 7 == 0 ? "_locate" : "op", nullptr, KeyFor(oa_id),
                                      i % 11 == 0);
    if (request == nullptr) return false;
    created.fetch_add(1);
    // The ORB core withdraws only requests it has handed over: the pool
    // gets the request once AcceptRequest is done with it.
    IOPRef<ServerRequestImpl> kept;
    if (i % 5 == 0) kept = IOPRef<ServerRequestImpl>::Share(request);
    m_orb.Get()->AcceptRequest(request, i % 13 == 0 ? 2 : 0);
    if (kept) {
      ObjectAdapterImpl* adapter = to_child ? children[target - kRoots].get() : roots[target].get();
      std::lock_guard<std::mutex> guard(pool_mutex);
      pool.push_back({std::move(kept), IOPRef<ObjectAdapterImpl>::Share(adapter)});
    }
    return true;
  });
  // Withdraws one request it can still catch; false when the pool is empty.
  auto withdraw = [&] {
    Withdrawable w;
    {
      std::lock_guard<std::mutex> guard(pool_mutex);
      if (pool.empty()) return false;
      w = std::move(pool.back());
      pool.pop_back();
    }
    ErrorInfo err;
    w.adapter->RemoveRequest(w.request.get(), err);
    EXPECT_FALSE(err.IsSet());
    w.request->Withdraw();
    return true;
  };
  roles.Add("requests withdrawn", 1, 100, [&](int, int) {
    if (withdraw()) return true;
    std::this_thread::yield();
    return false;
  });
  roles.Add("discards and state switches", 1, 200, [&](int, int i) {
    ErrorInfo err;
    roots[1]->DiscardRequests(false, err);
    roots[1]->SetState(ObjectAdapterImpl::kActive);
    children[2]->SetState(i % 2 == 0 ? ObjectAdapterImpl::kInactive : ObjectAdapterImpl::kHolding);
    std::this_thread::yield();
    return true;
  });
  roles.Add("adapters destroyed with requests queued", 1, 100, [&](int, int i) {
    ErrorInfo err;
    // A fresh name each time: a destroyed one lives on while requests in
    // dispatch still hold it. Appended: gcc 12 warns falsely (-Wrestrict)
    // on a literal + a temporary string.
    const std::string name = std::string("T").append(std::to_string(i));
    const std::string oa_id = "\\R0\\" + name;
    IOPRef<ObjectAdapterImpl> doomed(
        m_manager->CreateOA(name.c_str(), doomed_processor.get(), roots[0].get(), nullptr, err));
    EXPECT_FALSE(err.IsSet()) << err.GetStatus();
    if (err.IsSet()) return false;
    for (int k = 0; k < 3; ++k) {
      ServerRequestImpl* request = Make("op", nullptr, KeyFor(oa_id.c_str()));
      if (request == nullptr) continue;
      created.fetch_add(1);
      m_orb.Get()->AcceptRequest(request, 0);
    }
    if (i % 2 == 0) doomed->DiscardRequests(true, err);
    doomed->CompleteDestroy(err);
    EXPECT_FALSE(err.IsSet());
    return true;
  });
  roles.Run();
  children[2]->SetState(ObjectAdapterImpl::kHolding);
  while (withdraw()) {
  }
  m_orb.Get()->shutdown(false);
  run.join();
  // What the loops' destruction pass left in the children (a POA's
  // destruction would discard them): answered now.
  for (IOPRef<ObjectAdapterImpl>& child : children) {
    ErrorInfo err;
    child->DiscardRequests(true, err);
  }
  children.clear();
  roots.clear();
  const InProcessChannel::Counts counts = m_channel->GetCounts();
  RecordProperty("answered", static_cast<int>(counts.answered));
  RecordProperty("withdrawn", static_cast<int>(counts.withdrawn));
  RecordProperty("dispatched", m_processor->m_processed.load());
  EXPECT_EQ(counts.answered + counts.withdrawn + counts.oneway,
            static_cast<std::uint64_t>(created.load()));
  EXPECT_EQ(counts.duplicate_sends, 0u);
  EXPECT_EQ(counts.duplicate_ends, 0u);
  EXPECT_EQ(m_processor->m_destroyed_while_running.load(), 0);
  ExpectAllEnded();
}

}  // namespace
