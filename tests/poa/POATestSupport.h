// An in-process ORB with its root POA for the POA tests, and helpers to
// build policy lists and reach the implementation behind an interface.
#pragma once

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <vector>

#include "PortableServer/PortableServer.h"
#include "adapter/ImplDescriptor.h"
#include "orbcore/base/ErrorInfo.h"
#include "orbcore/request/InProcessChannel.h"
#include "orbcore/request/OAManager.h"
#include "orbcore/request/ServerRequestImpl.h"
#include "orbcore/orb/ORBImpl.h"
#include "orbcore/request/ObjectAdapter.h"
#include "poa/POAImpl.h"
#include "poa/POAManagerImpl.h"

namespace poatest {

inline POAImpl* Impl(PortableServer::POA* poa) { return static_cast<POAImpl*>(poa); }
inline POAManagerImpl* Impl(PortableServer::POAManager* m) { return POAManagerImpl::narrow(m); }
inline ORBImpl* Impl(CORBA::ORB* orb) { return static_cast<ORBImpl*>(orb); }

// An ORB made from these options (the program name comes first).
inline CORBA::ORB_ptr MakeORB(std::vector<std::string> options = {}, const char* id = "") {
  std::vector<std::string> strings{"poa_tests"};
  strings.insert(strings.end(), options.begin(), options.end());
  std::vector<char*> argv;
  for (std::string& s : strings) argv.push_back(s.data());
  argv.push_back(nullptr);
  int argc = static_cast<int>(strings.size());
  return CORBA::ORB_init(argc, argv.data(), id);
}

// A list that adopts the given policies.
inline CORBA::PolicyList Policies(std::initializer_list<CORBA::Policy*> adopted) {
  CORBA::PolicyList list;
  list.length(static_cast<CORBA::ULong>(adopted.size()));
  CORBA::ULong i = 0;
  for (CORBA::Policy* p : adopted) list[i++] = p;
  return list;
}

// A new request on `channel`; its acceptance reference is the caller's,
// given up by answering it.
inline ServerRequestImpl* MakeRequest(InProcessChannel* channel, const char* operation) {
  ServerRequestImpl::Header header;
  header.operation = operation;
  ErrorInfo err;
  return channel->CreateRequest(header, err);
}

// A policy of a kind the POA does not know.
class ForeignPolicy : public CORBA::Policy {
 public:
  explicit ForeignPolicy(CORBA::ULong kind) : m_kind(kind) {}
  CORBA::ULong GetPolicyKind() override { return m_kind; }

 private:
  CORBA::ULong m_kind;
};

// The ORB booted in-process, its root POA and the root's manager.
class POAFixture : public ::testing::Test {
 protected:
  void SetUp() override { Boot(m_boot_options); }
  void TearDown() override {
    m_root_manager = nullptr;
    m_root = nullptr;
    if (!CORBA::is_nil(m_orb.in())) m_orb->destroy();
  }

  void Boot(std::vector<std::string> options) {
    m_orb = MakeORB(std::move(options));
    CORBA::Object_var object = m_orb->resolve_initial_references("RootPOA");
    m_root = PortableServer::POA::_narrow(object.in());
    ASSERT_NE(m_root.in(), nullptr);
    m_root_manager = m_root->the_POAManager();
  }

  POAImpl* Root() { return Impl(m_root.in()); }
  OAManager* AdapterManager() { return Root()->GetAdapter()->GetOAManager(); }
  // Whether the adapter manager routes the adapter id `\a\b` to an adapter.
  bool IsAdapterListed(const char* parent_name, const char* name) {
    ErrorInfo err;
    ObjectAdapter* parent = AdapterManager()->FindOA(parent_name, err);
    if (parent == nullptr) return false;
    ObjectAdapter* child = parent->FindChild(name, err);
    parent->Release();
    if (child == nullptr) return false;
    child->Release();
    return true;
  }

  std::vector<std::string> m_boot_options;  // the ORB's options, set before SetUp
  CORBA::ORB_var m_orb;
  PortableServer::POA_var m_root;
  PortableServer::POAManager_var m_root_manager{nullptr};
};

}  // namespace poatest
