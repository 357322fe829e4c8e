// Shared pieces of the dispatch tests: a counting servant whose upcall adds
// one to a long, scriptable servant managers, and a fixture that makes
// child POAs, keys for their objects and requests that take the whole road
// (ORB core, adapter queue, POA dispatch, servant, reply on an in-process
// channel). Objects are bound through the adapter and the descriptor
// directly, as activation would bind them.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <string>

#include "adapter/ActiveObject.h"
#include "orbcore/base/IOPStatus.h"
#include "orbcore/cdr/CDRInputStream.h"
#include "orbcore/ref/OID.h"
#include "orbcore/ref/ORBObjKey.h"
#include "poa/POACurrentImpl.h"
#include "poa/POATestSupport.h"

namespace dispatchtest {

using namespace poatest;
using PS = PortableServer;

// The pieces work together in a fixed order: a test makes a POA, binds a servant or installs a
// scripted manager, builds a key with the same POA name and object id, and passes it to Call. Call
// hands the request to the ORB, then blocks until the channel has a record for that request id.
// Servant and managers leave what they saw in public members, which the test reads after the
// reply. The counters are atomic because upcalls may overlap on several threads; the other
// recorded members are plain and must not be read while an upcall is running.
constexpr const char* kEchoId = "IDL:test/Echo:1.0";

class TestUserException : public CORBA::UserException {
 public:
  TestUserException() { KAJ__id("IDL:test/Refused:1.0"); }
  // Throwing from the override keeps the full type, so a handler for TestUserException matches
  // even when the exception was held through a base pointer.
  void _raise() const override { throw *this; }
  CORBA::Exception* KAJ__clone() const override { return new TestUserException(*this); }
};

// "add": reads a long, answers it plus one. "fail": BAD_PARAM. "refuse": a
// user exception. "hook": runs m_hook (set before any request). Counts its
// upcalls and what the POA Current said inside them.
class EchoServant : public PS::RefCountServantBase {
 public:
  void KAJ__dispatch(ServerRequestImpl* request) override {
    // fetch_add returns the old count, so the added one includes this upcall: with two already
    // running, now is 3.
    const int now = m_running.fetch_add(1) + 1;
    int peak = m_peak.load();
    // Raises the peak without a lock. A failed exchange reloads peak with the current value, so if
    // this thread has now = 2 and another has just stored 3, the loop ends and the 3 stays.
    while (now > peak && !m_peak.compare_exchange_weak(peak, now)) {
    }
    m_calls.fetch_add(1);
    // A destructor does the decrement because the operations below leave by return or by
    // exception; a missed one would spoil m_peak for later upcalls.
    struct Leave {
      std::atomic<int>& running;
      ~Leave() { running.fetch_sub(1); }
    } leave{m_running};
    const char* op = request->GetOperation();
    if (std::strcmp(op, "fail") == 0) throw CORBA::BAD_PARAM(7, CORBA::COMPLETED_NO);
    if (std::strcmp(op, "refuse") == 0) throw TestUserException();
    if (std::strcmp(op, "hook") == 0) {
      if (m_hook) m_hook(request);
      return;
    }
    if (std::strcmp(op, "current") == 0) {
      RecordCurrent();
      return;
    }
    // Operations with no branch above end up here, "add" among them: an argument of 41 is answered
    // with 42. A body too short for a long raises MARSHAL before anything is written to the reply.
    std::int32_t value = 0;
    if (!request->GetDataInputStream()->ReadLong(value)) throw CORBA::MARSHAL();
    request->GetDataOutputStream()->WriteLong(value + 1);
  }
  [[nodiscard]] std::uint32_t _refcount_value() const { return KAJ__GetCount(); }
  char* _primary_interface(const PS::ObjectId&, PS::POA*) override {
    // The caller frees the returned string, so it gets a copy and not the constant itself.
    return CORBA::string_dup(kEchoId);
  }
  // Works only inside an upcall, where the POA Current has a context, and only if the test has set
  // m_orb beforehand.
  void RecordCurrent() {
    CORBA::Object_var object = m_orb->resolve_initial_references("POACurrent");
    PS::Current_var current = PS::Current::_narrow(object.in());
    PS::ObjectId_var id = current->get_object_id();
    // The octets are copied with an explicit length, since an object id may contain zeros and its
    // buffer goes away with the var at the end of this method.
    m_seen_id.assign(reinterpret_cast<const char*>(id->get_buffer()), id->length());
    PS::POA_var poa = current->get_POA();
    // Kept for comparing addresses only: the var gives its reference back on return, so this
    // pointer does not keep the POA alive.
    m_seen_poa = poa.in();
    m_seen_number = POACurrentImpl::narrow(current.in())->GetId();
  }

  CORBA::ORB* m_orb = nullptr;
  std::function<void(ServerRequestImpl*)> m_hook;
  std::atomic<int> m_calls{0};
  std::atomic<int> m_running{0};
  std::atomic<int> m_peak{0};
  std::string m_seen_id;
  PS::POA* m_seen_poa = nullptr;
  unsigned long m_seen_number = 0;
};

// A servant activator whose incarnate each test scripts.
class ScriptedActivator : public PS::ServantActivator {
 public:
  PS::Servant incarnate(const PS::ObjectId& oid, PS::POA* poa) override {
    m_incarnations.fetch_add(1);
    // Without a script the answer is a null servant, which lets a test see how the dispatch treats
    // an activator that supplies nothing.
    return m_incarnate ? m_incarnate(oid, poa) : nullptr;
  }
  void etherealize(const PS::ObjectId& oid, PS::POA* poa, PS::Servant servant, CORBA::Boolean cleanup,
                   CORBA::Boolean remaining) override {
    m_etherealizations.fetch_add(1);
    if (m_etherealize) m_etherealize(oid, poa, servant, cleanup, remaining);
  }
  std::function<PS::Servant(const PS::ObjectId&, PS::POA*)> m_incarnate;
  std::function<void(const PS::ObjectId&, PS::POA*, PS::Servant, CORBA::Boolean, CORBA::Boolean)>
      m_etherealize;
  std::atomic<int> m_incarnations{0};
  std::atomic<int> m_etherealizations{0};
};

class ScriptedLocator : public PS::ServantLocator {
 public:
  PS::Servant preinvoke(const PS::ObjectId& oid, PS::POA* poa, const char* op,
                        Cookie& cookie) override {
    m_preinvokes.fetch_add(1);
    // The address of an own member serves as the cookie, because it is unique to this locator;
    // postinvoke checks that the same pointer comes back.
    cookie = &m_preinvokes;
    return m_preinvoke ? m_preinvoke(oid, poa, op) : nullptr;
  }
  void postinvoke(const PS::ObjectId&, PS::POA*, const char*, Cookie cookie,
                  PS::Servant servant) override {
    m_postinvokes.fetch_add(1);
    m_cookie_matched = cookie == &m_preinvokes;
    m_post_servant = servant;
    // Raised last, after the count, cookie and servant are recorded, so a test can still check
    // them when postinvoke fails.
    if (m_postinvoke_raises) throw CORBA::NO_RESOURCES(3, CORBA::COMPLETED_YES);
  }
  std::function<PS::Servant(const PS::ObjectId&, PS::POA*, const char*)> m_preinvoke;
  bool m_postinvoke_raises = false;
  std::atomic<int> m_preinvokes{0};
  std::atomic<int> m_postinvokes{0};
  bool m_cookie_matched = false;
  PS::Servant m_post_servant = nullptr;
};

class DispatchFixture : public POAFixture {
 protected:
  void SetUp() override {
    POAFixture::SetUp();
    m_channel.reset(new InProcessChannel);
    m_root_manager->activate();
  }
  void TearDown() override {
    // Runs after each test while the channel is still in use by the fixture: a request answered or
    // ended twice fails the test even if its reply looked right.
    const InProcessChannel::Counts counts = m_channel->GetCounts();
    EXPECT_EQ(counts.duplicate_sends, 0u);
    EXPECT_EQ(counts.duplicate_ends, 0u);
    POAFixture::TearDown();
  }

  // A child of `parent` (the root when null) under the root's (active)
  // manager.
  PS::POA_ptr MakePOA(const char* name, PS::ServantRetentionPolicyValue retention,
                      PS::RequestProcessingPolicyValue processing,
                      PS::ThreadPolicyValue thread = PS::ORB_CTRL_MODEL,
                      PS::POA* parent = nullptr) {
    CORBA::PolicyList policies = Policies({m_root->create_servant_retention_policy(retention),
                                           m_root->create_request_processing_policy(processing),
                                           m_root->create_thread_policy(thread),
                                           m_root->create_id_assignment_policy(PS::USER_ID)});
    PS::POA* under = parent != nullptr ? parent : m_root.in();
    return under->create_POA(name, m_root_manager.in(), policies);
  }

  // A key for object `id` of the POA `name` below the root: a child's name,
  // or a path such as "a\\b" for a grandchild (app_id: the key's
  // application object id, none when null).
  ObjKey* KeyFor(const char* name, const std::string& id, const char* app_id = nullptr) {
    ErrorInfo err;
    IOPRef<ORBObjKey> key(new ORBObjKey(err));
    key->SetKeyType(ZEVObjKey::kKeyTypeUserDefined);
    // The adapter id is the path from the root, each name led by one backslash: a root named R and
    // a child named C give \R\C. It therefore names direct children of the root only.
    const std::string oa_id = std::string("\\") + Root()->GetName() + "\\" + name;
    EXPECT_TRUE(key->SetOAId(oa_id.c_str()));
    IOPRef<OID> oid(new OID(id.data(), static_cast<std::uint32_t>(id.size()), 1));
    key->SetOID(oid.get());
    if (app_id != nullptr) {
      IOPRef<OID> app(new OID(app_id, static_cast<std::uint32_t>(std::strlen(app_id)), 1));
      key->SetAppOID(app.get());
    }
    EXPECT_TRUE(key->SetInterfaceId(kEchoId));
    // The caller receives the key's reference; Call and CallWithBody then adopt it through the
    // request header, so a key serves one request.
    return key.release();
  }

  static PS::ObjectId IdOf(const std::string& id) {
    PS::ObjectId oid(static_cast<CORBA::ULong>(id.size()));
    // The constructor argument sets only the capacity and leaves the length at zero, so the length
    // must be set before octets are copied in.
    oid.length(static_cast<CORBA::ULong>(id.size()));
    if (!id.empty()) std::memcpy(oid.KAJ__data(), id.data(), id.size());
    return oid;
  }
  static void Bind(PS::POA* poa, const std::string& id, PS::ServantBase* servant) {
    poa->activate_object_with_id(IdOf(id), servant);
  }
  static void Unbind(PS::POA* poa, const std::string& id) { poa->deactivate_object(IdOf(id)); }

  // Sends one request (urgent: dispatched on this thread before the call
  // returns) and returns its answer. `body` writes the arguments.
  InProcessChannel::Record Call(ObjKey* adopted_key, const char* op, std::int32_t arg = 0,
                                bool locate = false,
                                unsigned long priority = ObjectAdapter::kUrgentPriority) {
    CDROutputStream args;
    // The long is written for each operation, including those that never read it.
    args.WriteLong(arg);
    return CallWithBody(adopted_key, op, args, locate, priority);
  }
  InProcessChannel::Record CallWithBody(ObjKey* adopted_key, const char* op, CDROutputStream& args,
                                        bool locate = false,
                                        unsigned long priority = ObjectAdapter::kUrgentPriority) {
    ServerRequestImpl::Header header;
    header.operation = op;
    header.is_locate = locate;
    header.key = adopted_key;
    header.body = args.Data();
    header.body_length = args.Size();
    ErrorInfo err;
    ServerRequestImpl* request = m_channel->CreateRequest(header, err);
    EXPECT_NE(request, nullptr);
    // EXPECT_NE does not stop the test, so null is caught here and an empty record goes back.
    if (request == nullptr) return {};
    // Read before the request is handed over, because afterwards dispatch may already have
    // finished with it.
    const std::uint32_t id = request->GetRequestId();
    Impl(m_orb.in())->AcceptRequest(request, priority);
    InProcessChannel::Record record;
    // The time limit turns a lost reply into a failure that names the operation, where an open
    // wait would hang the run.
    EXPECT_TRUE(m_channel->WaitForReply(id, record, std::chrono::seconds(20))) << op;
    return record;
  }

  static std::int32_t LongOf(const InProcessChannel::Record& record) {
    // Byte order, version and alignment offset come from the record, since CDR aligns values
    // relative to the message and not to the start of this body. If the read fails, -1 is returned
    // along with the test failure.
    CDRInputStream in(record.body.data(), record.body.size(), record.order, record.version,
                      record.body_alignment_offset);
    std::int32_t value = -1;
    EXPECT_TRUE(in.ReadLong(value));
    return value;
  }
  static bool BoolOf(const InProcessChannel::Record& record) {
    CDRInputStream in(record.body.data(), record.body.size(), record.order, record.version,
                      record.body_alignment_offset);
    bool value = false;
    EXPECT_TRUE(in.ReadBoolean(value));
    return value;
  }

  IOPRef<InProcessChannel> m_channel;
};

}  // namespace dispatchtest
