// Shared pieces of the adapter layer's tests: an in-process ORB, a request
// processor that records what the adapter asks of it, keys for routing, and
// a trace capture.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <sstream>
#include <string>
#include <vector>

#include "adapter/OAManagerImpl.h"
#include "adapter/ObjectAdapterImpl.h"
#include "adapter/RequestProcessor.h"
#include "orbcore/base/ErrorInfo.h"
#include "orbcore/base/IOPStatus.h"
#include "orbcore/base/IOPTrace.h"
#include "orbcore/orb/CORBAORB.h"
#include "orbcore/orb/ORBImpl.h"
#include "orbcore/ref/ExpirationPolicy.h"
#include "orbcore/ref/ORBObjKey.h"
#include "support/TraceCapture.h"

namespace adapter_test {

// Records the calls an adapter makes on its owner.
class FakeRequestProcessor : public RequestProcessor {
 public:
  void ProcessRequest(ServerRequestImpl*, ErrorInfo&) override { ++m_processed; }
  bool UnknownAdapter(const char*, ErrorInfo&) override { return false; }
  void Deactivate(bool, ErrorInfo&) override { ++m_deactivated; }
  void Destroy(ErrorInfo&) override { ++m_destroyed; }

  std::atomic<int> m_processed{0};
  std::atomic<int> m_deactivated{0};
  std::atomic<int> m_destroyed{0};

 private:
  ~FakeRequestProcessor() override = default;
};

// An ORB of its own per fixture, destroyed at the end.
class TestORB {
 public:
  // `options`: -ORB options, e.g. {"-ORBTesseraKeys", "1"}.
  explicit TestORB(const char* id, std::vector<std::string> options = {}) {
    options.insert(options.begin(), "adapter_tests");  // argv[0], the program
    std::vector<char*> argv;
    for (std::string& o : options) argv.push_back(o.data());
    argv.push_back(nullptr);
    int argc = static_cast<int>(options.size());
    m_orb = CORBA::ORB_init(argc, argv.data(), id);
    m_impl = dynamic_cast<ORBImpl*>(m_orb);
  }
  ~TestORB() {
    if (m_orb != nullptr) {
      // A test may have destroyed it already.
      if (m_impl == nullptr || !m_impl->IsDestroyed()) m_orb->destroy();
      CORBA::release(m_orb);
    }
  }
  TestORB(const TestORB&) = delete;
  TestORB& operator=(const TestORB&) = delete;

  ORBImpl* Get() const { return m_impl; }

 private:
  CORBA::ORB_ptr m_orb = nullptr;
  ORBImpl* m_impl = nullptr;
};

// A key of this ORB with the given type, adapter id (null: none) and, when
// `incarnation` is given, an expiration policy of kind 1 recording it the
// way adapters do (second number first).
inline IOPRef<ORBObjKey> MakeKey(unsigned char type, const char* oa_id,
                                 const IopId* incarnation = nullptr) {
  ErrorInfo err;
  IOPRef<ORBObjKey> key(new ORBObjKey(err));
  EXPECT_FALSE(err.IsSet());
  key->SetKeyType(type);
  if (oa_id != nullptr) {
    EXPECT_TRUE(key->SetOAId(oa_id));
  }
  if (incarnation != nullptr) {
    IOPRef<ExpirationPolicy> policy(new ExpirationPolicy);
    policy->SetKind(ExpirationPolicy::kIncarnation);
    policy->SetFirstValue(incarnation->GetSecond());
    policy->SetSecondValue(incarnation->GetFirst());
    key->SetExpirationPolicy(policy.get());
  }
  return key;
}

// A manager on a fresh ORB and a request processor for its adapters.
class ManagerFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(m_orb.Get(), nullptr);
    ErrorInfo err;
    m_manager.reset(new OAManagerImpl(m_orb.Get(), err));
    ASSERT_FALSE(err.IsSet()) << err.GetStatus();
    m_processor.reset(new FakeRequestProcessor);
  }

  // Creates an adapter; expects success.
  IOPRef<ObjectAdapterImpl> Create(const char* name, ObjectAdapter* parent = nullptr,
                                   ImplDescriptor* descriptor = nullptr) {
    ErrorInfo err;
    IOPRef<ObjectAdapterImpl> adapter(
        m_manager->CreateOA(name, m_processor.get(), parent, descriptor, err));
    EXPECT_FALSE(err.IsSet()) << name << ": " << err.GetStatus();
    EXPECT_TRUE(adapter);
    return adapter;
  }

  // The status of a key lookup, and the adapter found (reference dropped).
  std::uint32_t Route(ObjKey* key, ObjectAdapter** found = nullptr) {
    ErrorInfo err;
    IOPRef<ObjectAdapter> adapter(m_manager->FindOAForObjKey(key, err));
    if (found != nullptr) *found = adapter.get();
    EXPECT_EQ(err.IsSet(), !adapter);
    return err.GetStatus();
  }

  TestORB m_orb{"adapter-test"};
  IOPRef<OAManagerImpl> m_manager;
  IOPRef<FakeRequestProcessor> m_processor;
};

}  // namespace adapter_test
