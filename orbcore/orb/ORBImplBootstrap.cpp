// ORBImpl: bootstrapping the POA library and the initial references.
#include <dlfcn.h>

#include <cstring>
#include <string>

#include "orbcore/base/ErrorInfo.h"
#include "orbcore/base/IOPCORBAMap.h"
#include "orbcore/base/IOPStatus.h"
#include "orbcore/base/IOPTrace.h"
#include "orbcore/base/TraceText.h"
#include "orbcore/base/ThreadExitNotifier.h"
#include "orbcore/corba/CORBACurrent.h"
#include "orbcore/event/WaitEngine.h"
#include "orbcore/orb/CurrentHolder.h"
#include "orbcore/orb/ORBImpl.h"
#include "orbcore/request/OAManager.h"

#ifndef CORBEL_POA_LIBRARY_NAME
#define CORBEL_POA_LIBRARY_NAME "libpoa.so"
#endif

namespace {

// Something inside liborb, whose address tells where liborb was loaded from.
void ORBLibraryAnchor() {}

// The POA library by a bare name from the directory liborb itself came from.
// The loader's search for a bare name does not look there: it ignores the
// application's own run path when liborb is the caller, so an application
// that links only liborb from a private prefix (or the build tree) would
// never find the POA library installed beside it.
void* OpenBesideORBLibrary(const char* name) {
  Dl_info info{};
  if (::dladdr(reinterpret_cast<void*>(&ORBLibraryAnchor), &info) == 0 ||
      info.dli_fname == nullptr) {
    return nullptr;
  }
  const char* slash = std::strrchr(info.dli_fname, '/');
  if (slash == nullptr) return nullptr;
  std::string path(info.dli_fname, static_cast<std::size_t>(slash - info.dli_fname) + 1);
  path += name;
  return ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
}

}  // namespace

CORBA::Object_ptr ORBImpl::resolve_initial_references(const char* identifier) {
  CheckUsable();
  if (identifier == nullptr) IOPCORBAMap::ThrowExceptionFromStatus(IOPStatus::kBadArgument);
  ThreadExitNotifier::NoteThreadUse();
  ErrorInfo err;
  if (std::strcmp(identifier, "RootPOA") == 0) {
    CORBA::Object* poa = GetRootPOA(err);
    err.RaiseExceptionIfError();
    return poa;
  }
  if (std::strcmp(identifier, CORBA::POACURRENT_INITNAME) == 0) {
    // The POA library registers its Current while bootstrapping, so a
    // Current asked for before the root POA brings the POA library in.
    if (m_current_holder->GetCurrent(CORBA::POACURRENT_INITNAME) == nullptr) {
      CORBA::release(GetRootPOA(err));
      err.RaiseExceptionIfError();
    }
    ThreadExitNotifier::NoteThreadUse();
    CORBA::Object* current = m_current_holder->DuplicateCurrent(CORBA::POACURRENT_INITNAME);
    if (current == nullptr) IOPCORBAMap::ThrowExceptionFromStatus(IOPStatus::kInternal);
    return current;
  }
  throw CORBA::ORB::InvalidName();
}

CORBA::Object* ORBImpl::GetPOACurrent(ErrorInfo& err) {
  ThreadExitNotifier::NoteThreadUse();
  CORBA::Object* current = m_current_holder->GetCurrent(CORBA::POACURRENT_INITNAME);
  if (current == nullptr) err.SetIOPErrorFromStatus(IOPStatus::kInternal);
  return current;
}

CORBA::Object* ORBImpl::GetRootPOA(ErrorInfo& err) {
  {
    CriticalSectionGuard guard(m_lock);
    if (m_root_poa != nullptr) return CORBA::Object::_duplicate(m_root_poa);
  }
  // One bootstrap at a time; a thread that waited here finds the root POA
  // that the first one made.
  CriticalSectionGuard bootstrap(m_bootstrap_lock);
  {
    CriticalSectionGuard guard(m_lock);
    if (m_root_poa != nullptr) return CORBA::Object::_duplicate(m_root_poa);
  }
  Bootstrap(err);
  if (err.IsSet()) return nullptr;
  CriticalSectionGuard guard(m_lock);
  return CORBA::Object::_duplicate(m_root_poa);
}

RootPOAEntryPoint ORBImpl::FindEntryPoint(ErrorInfo& err) {
  // An application linked with the POA library has the entry point already.
  if (void* symbol = ::dlsym(RTLD_DEFAULT, kRootPOAEntryPointName)) {
    CriticalSectionGuard guard(m_lock);
    m_bootstrap_path = "process";
    return reinterpret_cast<RootPOAEntryPoint>(symbol);
  }
  const char* name =
      m_options.m_poa_library.empty() ? CORBEL_POA_LIBRARY_NAME : m_options.m_poa_library.c_str();
  // RTLD_LOCAL: the POA library's symbols do not leak into the global
  // scope. The handle is never closed: servants, POAs and the Current may
  // live until the process ends.
  void* library = ::dlopen(name, RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr && std::strchr(name, '/') == nullptr) library = OpenBesideORBLibrary(name);
  void* symbol = library != nullptr ? ::dlsym(library, kRootPOAEntryPointName) : nullptr;
  if (symbol == nullptr) {
    const char* why = ::dlerror();
    IOPTrace::Error("ORB cannot load POA library ", TraceText(name), ": ", TraceText(why));
    if (library != nullptr) ::dlclose(library);
    err.SetIOPErrorFromStatus(IOPStatus::kInitialize);
    return nullptr;
  }
  CriticalSectionGuard guard(m_lock);
  m_bootstrap_path = "library";
  return reinterpret_cast<RootPOAEntryPoint>(symbol);
}

void ORBImpl::Bootstrap(ErrorInfo& err) {
  RootPOAEntryPoint entry = FindEntryPoint(err);
  if (entry == nullptr) return;
  OAManager* manager = nullptr;
  CORBA::Object* root_poa = nullptr;
  // The entry point reports failures as CORBA exceptions; here they become
  // statuses again, so that nothing unwinds through the ORB core.
  try {
    root_poa = entry(this, &manager, nullptr);
  } catch (const CORBA::SystemException& e) {
    IOPCORBAMap::MapSystemExceptionToErrorInfo(e, err);
  } catch (const CORBA::UserException& e) {
    IOPCORBAMap::MapUserExceptionToErrorInfo(e, err);
  } catch (...) {
    IOPTrace::Error("ORB bootstrap: unexpected exception from the POA library");
    err.SetIOPErrorFromStatus(IOPStatus::kInitialize);
  }
  if (!err.IsSet() && root_poa == nullptr) err.SetIOPErrorFromStatus(IOPStatus::kInitialize);
  bool late = false;
  {
    CriticalSectionGuard guard(m_lock);
    late = IsShutdownRequested();
    if (!err.IsSet() && !late) {
      m_root_poa = root_poa;
      if (m_manager == nullptr) {
        m_manager = manager;
        m_request_manager.store(manager, std::memory_order_seq_cst);
        manager = nullptr;
      }
      root_poa = nullptr;
    }
  }
  if (late && !err.IsSet()) err.SetIOPErrorFromStatus(IOPStatus::kBadInvOrder);
  // Whatever was not kept is dropped outside the lock.
  CORBA::release(root_poa);
  if (manager != nullptr) manager->Release();
  if (err.IsSet()) return;
  if (IsTraceOn())
    IOPTrace::Line(0, "ORB bootstrapped the root POA (", GetBootstrapPathForTest(), ")");
  m_wait_engine->Wake();  // a run() waiting for the adapter manager may start
}
