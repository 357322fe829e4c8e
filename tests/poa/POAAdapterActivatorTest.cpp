// Adapter activators: asked by find_POA and by the routing of a request
// whose adapter id names a missing child; what they answer, what they raise,
// the children they make joining their managers once the parent's lock is
// let go, and the reference the POA keeps to them.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "poa/POATestSupport.h"

#include "orbcore/base/ErrorInfo.h"
#include "orbcore/base/IOPStatus.h"
#include "orbcore/ref/ORBObjKey.h"
#include "orbcore/request/InProcessChannel.h"
#include "orbcore/request/ServerRequestImpl.h"
#include "poa/POARequestProcessor.h"

namespace {

using namespace poatest;
using PS = PortableServer;

// An activator whose answer is scripted; it records every call.
class ScriptedActivator : public PS::AdapterActivator {
 public:
  std::function<CORBA::Boolean(PS::POA*, const char*)> m_on_unknown;
  std::vector<std::string> m_asked;

  CORBA::Boolean unknown_adapter(PS::POA* parent, const char* name) override {
    m_asked.emplace_back(name);
    return m_on_unknown ? m_on_unknown(parent, name) : 0;
  }
};

// A user exception (the PortableServer exceptions are system exceptions).
class Refusal : public CORBA::UserException {
 public:
  Refusal() { KAJ__id("IDL:test/Refusal:1.0"); }
  void _raise() const override { throw *this; }
  CORBA::Exception* KAJ__clone() const override { return new Refusal(*this); }
};

class POAAdapterActivatorTest : public POAFixture {
 protected:
  void SetUp() override {
    POAFixture::SetUp();
    m_activator = new ScriptedActivator;
  }
  void TearDown() override {
    if (!CORBA::is_nil(m_root.in()) && !Root()->IsDestroyed()) m_root->the_activator(nullptr);
    CORBA::release(m_activator);
    POAFixture::TearDown();
  }

  // An activator that makes the child under the parent's manager.
  std::function<CORBA::Boolean(PS::POA*, const char*)> MakesChild() {
    return [](PS::POA* parent, const char* name) {
      PS::POAManager_var manager = parent->the_POAManager();
      PS::POA_var child = parent->create_POA(name, manager.in(), CORBA::PolicyList());
      return CORBA::Boolean{1};
    };
  }

  // Routes a request with the adapter id `oa_id` through the ORB core's
  // door and returns its answer once it has one (a request queued on an
  // adapter is answered when that adapter's POA is destroyed).
  std::uint32_t Accept(const char* oa_id) {
    ErrorInfo err;
    IOPRef<ORBObjKey> key(new ORBObjKey(err));
    key->SetKeyType(6);
    EXPECT_TRUE(key->SetOAId(oa_id));
    ServerRequestImpl::Header header;
    header.request_id = m_channel->NextRequestId();
    header.operation = "op";
    header.key = key.release();
    ServerRequestImpl* request = m_channel->CreateRequest(header, err);
    EXPECT_NE(request, nullptr);
    if (request == nullptr) return 0;
    Impl(m_orb.in())->AcceptRequest(request, 0);
    return header.request_id;
  }
  // The answer of request `id`, if it has one: its repository id and minor.
  bool Answer(std::uint32_t id, std::string& repository_id, std::uint32_t& minor) {
    InProcessChannel::Record record;
    if (!m_channel->TakeReply(id, record)) return false;
    repository_id = record.repository_id;
    minor = record.minor;
    return true;
  }

  ScriptedActivator* m_activator = nullptr;
  IOPRef<InProcessChannel> m_channel{new InProcessChannel};
};

TEST_F(POAAdapterActivatorTest, FindPOAAsksTheActivatorOnlyForMissingChildren) {
  m_activator->m_on_unknown = MakesChild();
  m_root->the_activator(m_activator);
  // Not asked without activate_it, nor for a child that exists.
  EXPECT_EQ(PS::POA_var(m_root->find_POA("a", 0)).in(), nullptr);
  EXPECT_TRUE(m_activator->m_asked.empty());
  PS::POA_var a = m_root->find_POA("a", 1);
  ASSERT_NE(a.in(), nullptr);
  CORBA::String_var name = a->the_name();
  EXPECT_STREQ(name.in(), "a");
  // Its own reference and ours; the activator's POA_var let its go.
  EXPECT_EQ(Impl(a.in())->GetReferenceCount(), 2u);
  PS::POA_var again = m_root->find_POA("a", 1);
  EXPECT_EQ(again.in(), a.in());
  EXPECT_EQ(m_activator->m_asked, std::vector<std::string>{"a"});
  // The child made inside the activator has joined the manager given.
  EXPECT_TRUE(Impl(m_root_manager.in())->IsManaging(Impl(a.in())));
}

// activate_it counts as true only when it is exactly 1: 0 answers nil
// without asking; any other value asks nobody and raises AdapterNonExistent.
TEST_F(POAAdapterActivatorTest, FindPOAOfAMissingChildByActivateIt) {
  enum class Outcome { kNil, kMade, kNonExistent };
  struct Case {
    CORBA::Boolean activate_it;
    bool with_activator;
    Outcome outcome;
  };
  constexpr Case kCases[] = {
      {0, false, Outcome::kNil},         {0, true, Outcome::kNil},
      {1, false, Outcome::kNonExistent}, {1, true, Outcome::kMade},
      {2, false, Outcome::kNonExistent}, {2, true, Outcome::kNonExistent},
      {255, false, Outcome::kNonExistent}, {255, true, Outcome::kNonExistent},
  };
  m_activator->m_on_unknown = MakesChild();
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::Message() << "activate_it " << unsigned{c.activate_it}
                                    << (c.with_activator ? " with" : " without") << " activator");
    m_root->the_activator(c.with_activator ? m_activator : nullptr);
    m_activator->m_asked.clear();
    const std::string name = "missing" + std::to_string(unsigned{c.activate_it});
    switch (c.outcome) {
      case Outcome::kNil:
        EXPECT_EQ(PS::POA_var(m_root->find_POA(name.c_str(), c.activate_it)).in(), nullptr);
        break;
      case Outcome::kMade: {
        PS::POA_var made = m_root->find_POA(name.c_str(), c.activate_it);
        ASSERT_NE(made.in(), nullptr);
        made->destroy(0, 0);
        break;
      }
      case Outcome::kNonExistent:
        EXPECT_THROW(m_root->find_POA(name.c_str(), c.activate_it), PS::POA::AdapterNonExistent);
        break;
    }
    EXPECT_EQ(m_activator->m_asked.size(), c.outcome == Outcome::kMade ? 1u : 0u);
    EXPECT_EQ(Root()->GetChildCountForTest(), 0u);
  }
  // A child that exists is found whatever activate_it says.
  PS::POA_var a = m_root->create_POA("a", nullptr, CORBA::PolicyList());
  for (const CORBA::Boolean activate_it : {CORBA::Boolean{0}, CORBA::Boolean{1},
                                           CORBA::Boolean{2}, CORBA::Boolean{255}}) {
    EXPECT_EQ(PS::POA_var(m_root->find_POA("a", activate_it)).in(), a.in());
  }
}

TEST_F(POAAdapterActivatorTest, ActivatorsThatFailLeadToAdapterNonExistent) {
  struct Case {
    const char* what;
    std::function<CORBA::Boolean(PS::POA*, const char*)> answer;
  };
  const Case kCases[] = {
      {"declines", [](PS::POA*, const char*) { return CORBA::Boolean{0}; }},
      {"says yes without making it", [](PS::POA*, const char*) { return CORBA::Boolean{1}; }},
      {"makes another name",
       [](PS::POA* parent, const char*) {
         PS::POA_var other = parent->create_POA("other", nullptr, CORBA::PolicyList());
         other->destroy(0, 0);
         return CORBA::Boolean{1};
       }},
      {"says an odd yes", [](PS::POA*, const char*) { return CORBA::Boolean{2}; }},
      {"raises a user exception",
       [](PS::POA*, const char*) -> CORBA::Boolean { throw Refusal(); }},
  };
  m_root->the_activator(m_activator);
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    m_activator->m_on_unknown = c.answer;
    EXPECT_THROW(m_root->find_POA("x", 1), PS::POA::AdapterNonExistent);
    EXPECT_EQ(Root()->GetChildCountForTest(), 0u);
  }
  // Without an activator there is nobody to ask.
  m_root->the_activator(nullptr);
  EXPECT_THROW(m_root->find_POA("x", 1), PS::POA::AdapterNonExistent);
  EXPECT_EQ(m_activator->m_asked.size(), 5u);
}

TEST_F(POAAdapterActivatorTest, ASystemExceptionOfTheActivatorReachesTheCaller) {
  m_activator->m_on_unknown = [](PS::POA* parent, const char* name) -> CORBA::Boolean {
    // A child made before the failure is kept and joins its manager.
    PS::POAManager_var manager = parent->the_POAManager();
    PS::POA_var made = parent->create_POA(name, manager.in(), CORBA::PolicyList());
    throw CORBA::NO_RESOURCES();
  };
  m_root->the_activator(m_activator);
  EXPECT_THROW(m_root->find_POA("x", 1), CORBA::NO_RESOURCES);
  PS::POA_var made = m_root->find_POA("x", 0);
  ASSERT_NE(made.in(), nullptr);
  EXPECT_TRUE(Impl(m_root_manager.in())->IsManaging(Impl(made.in())));
  // m_lock was let go: another thread can create a sibling.
  std::thread([&] { PS::POA_var s = m_root->create_POA("s", nullptr, CORBA::PolicyList()); }).join();
  EXPECT_EQ(Root()->GetChildCountForTest(), 2u);
}

// The activator runs under the parent's m_lock, so a child's join to its
// manager waits until that lock is let go; a change of the manager's state
// made meanwhile (by the activator itself) still reaches the child.
TEST_F(POAAdapterActivatorTest, AJoinPutOffByTheActivatorCatchesUpWithTheManager) {
  PS::POA_var a;
  m_activator->m_on_unknown = [&](PS::POA* parent, const char* name) {
    PS::POAManager_var manager = parent->the_POAManager();
    PS::POA_var child = parent->create_POA(name, manager.in(), CORBA::PolicyList());
    // Not joined yet: the root's lock is held by this thread.
    EXPECT_FALSE(Impl(manager.in())->IsManaging(Impl(child.in())));
    // Nested: the child's own activator makes a grandchild.
    child->the_activator(m_activator);
    if (std::string(name) == "a") {
      PS::POA_var grandchild = child->find_POA("b", 1);
      EXPECT_NE(grandchild.in(), nullptr);
    }
    child->the_activator(nullptr);
    manager->activate();
    return CORBA::Boolean{1};
  };
  m_root->the_activator(m_activator);
  a = m_root->find_POA("a", 1);
  ASSERT_NE(a.in(), nullptr);
  PS::POA_var b = a->find_POA("b", 0);
  ASSERT_NE(b.in(), nullptr);
  for (PS::POA* poa : {a.in(), b.in()}) {
    EXPECT_TRUE(Impl(m_root_manager.in())->IsManaging(Impl(poa)));
    EXPECT_EQ(Impl(poa)->GetAdapterState(), POAManagerImpl::kActive);
  }
  // An ordinary creation under an active manager starts active too.
  PS::POA_var c = m_root->create_POA("c", m_root_manager.in(), CORBA::PolicyList());
  EXPECT_EQ(Impl(c.in())->GetAdapterState(), POAManagerImpl::kActive);
}

TEST_F(POAAdapterActivatorTest, TheActivatorIsReleasedAtDestroy) {
  PS::POA_var a = m_root->create_POA("a", nullptr, CORBA::PolicyList());
  a->the_activator(m_activator);
  EXPECT_EQ(m_activator->KAJ__GetRefCount(), 2u);
  a->destroy(0, 0);
  // Released by destroy, while our POA_var still keeps the POA object.
  EXPECT_EQ(m_activator->KAJ__GetRefCount(), 1u);
  EXPECT_THROW(a->the_activator(m_activator), CORBA::OBJECT_NOT_EXIST);
  EXPECT_EQ(m_activator->KAJ__GetRefCount(), 1u);
}

// A request whose adapter id names a missing child: the deepest POA found
// asks its activator, and the id is routed once more.
TEST_F(POAAdapterActivatorTest, ARequestForAMissingChildIsRoutedToTheChildTheActivatorMakes) {
  m_activator->m_on_unknown = MakesChild();
  m_root->the_activator(m_activator);
  const std::uint32_t id = Accept("\\_POA\\a");
  PS::POA_var a = m_root->find_POA("a", 0);
  ASSERT_NE(a.in(), nullptr);
  std::string repository_id;
  std::uint32_t minor = 0;
  // Queued on the new child (its manager is holding): not answered yet.
  EXPECT_FALSE(Answer(id, repository_id, minor));
  EXPECT_EQ(m_activator->m_asked, std::vector<std::string>{"a"});
  // The child's destroy answers what it had queued.
  a->destroy(0, 0);
  ASSERT_TRUE(Answer(id, repository_id, minor));
  EXPECT_EQ(minor, IOPStatus::kRequestDiscarded);

  // The deepest adapter found is the one asked, once per request: "a"
  // is made again by the root, and "b" below it is then missing.
  const std::uint32_t deeper = Accept("\\_POA\\a\\b");
  ASSERT_TRUE(Answer(deeper, repository_id, minor));
  EXPECT_EQ(minor, IOPStatus::kAdapterNotFound);
  PS::POA_var a2 = m_root->find_POA("a", 0);
  ASSERT_NE(a2.in(), nullptr);
  a2->the_activator(m_activator);
  const std::uint32_t third = Accept("\\_POA\\a\\b");
  EXPECT_FALSE(Answer(third, repository_id, minor));  // queued on b
  EXPECT_EQ(m_activator->m_asked, (std::vector<std::string>{"a", "a", "b"}));
  a2->destroy(0, 0);
  ASSERT_TRUE(Answer(third, repository_id, minor));
  EXPECT_EQ(minor, IOPStatus::kRequestDiscarded);
}

TEST_F(POAAdapterActivatorTest, ARequestWhoseActivatorFailsIsAnsweredAndTheNextIsServed) {
  struct Case {
    const char* what;
    std::function<CORBA::Boolean(PS::POA*, const char*)> answer;
    const char* repository_id;
    std::uint32_t minor;
  };
  const Case kCases[] = {
      {"declines", [](PS::POA*, const char*) { return CORBA::Boolean{0}; },
       CORBA::OBJECT_NOT_EXIST::kRepositoryId, IOPStatus::kAdapterNotFound},
      {"says yes without making it", [](PS::POA*, const char*) { return CORBA::Boolean{1}; },
       CORBA::OBJECT_NOT_EXIST::kRepositoryId, IOPStatus::kAdapterNotFound},
      {"raises a system exception",
       [](PS::POA*, const char*) -> CORBA::Boolean { throw CORBA::NO_RESOURCES(); },
       CORBA::OBJ_ADAPTER::kRepositoryId, IOPStatus::kAdapterActivatorFailed},
      {"raises a user exception",
       [](PS::POA*, const char*) -> CORBA::Boolean { throw Refusal(); },
       CORBA::OBJ_ADAPTER::kRepositoryId, IOPStatus::kAdapterActivatorFailed},
      {"raises something foreign",
       [](PS::POA*, const char*) -> CORBA::Boolean { throw 7; },
       CORBA::OBJ_ADAPTER::kRepositoryId, IOPStatus::kAdapterActivatorFailed},
  };
  m_root->the_activator(m_activator);
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    m_activator->m_on_unknown = c.answer;
    const std::uint32_t id = Accept("\\_POA\\x");
    std::string repository_id;
    std::uint32_t minor = 0;
    ASSERT_TRUE(Answer(id, repository_id, minor));
    EXPECT_EQ(repository_id, c.repository_id);
    EXPECT_EQ(minor, c.minor);
  }
  // The next request is served: its activator makes the child.
  m_activator->m_on_unknown = MakesChild();
  const std::uint32_t id = Accept("\\_POA\\x");
  PS::POA_var x = m_root->find_POA("x", 0);
  ASSERT_NE(x.in(), nullptr);
  x->destroy(0, 0);
  std::string repository_id;
  std::uint32_t minor = 0;
  ASSERT_TRUE(Answer(id, repository_id, minor));
  EXPECT_EQ(minor, IOPStatus::kRequestDiscarded);
}

TEST_F(POAAdapterActivatorTest, TheRequestPathChecksTheActivatorsKind) {
  m_activator->m_on_unknown = MakesChild();
  m_activator->KAJ__SetObjectType("SomethingElse");
  m_root->the_activator(m_activator);
  ErrorInfo err;
  EXPECT_FALSE(Root()->GetRequestProcessor()->UnknownAdapter("x", err));
  EXPECT_EQ(err.GetStatus(), IOPStatus::kWrongAdapterActivator);
  EXPECT_TRUE(m_activator->m_asked.empty());
  // find_POA does not check it.
  PS::POA_var x = m_root->find_POA("x", 1);
  EXPECT_NE(x.in(), nullptr);
}

}  // namespace
