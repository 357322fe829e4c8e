/*
 * Keeps two process-wide function pointers through which servant code reaches the POA library
 * without depending on it: one maps an opaque POA pointer to its ORB, the other builds a servant's
 * own reference. The setters publish a hook, and FindORB and MakeThisReference fetch it afresh on
 * each call. They differ when no hook is installed: FindORB falls back to the default ORB, while
 * MakeThisReference raises an exception.
 */
#include "PortableServer/ServantPOALink.h"

#include <atomic>

#include "orbcore/base/IOPCORBAMap.h"
#include "orbcore/base/IOPStatus.h"
#include "orbcore/orb/ORBImpl.h"

namespace {

// Both hooks are constant-initialised to null, so they can be set or read even from another file's
// static initialisers.
std::atomic<ServantPOALink::ORBFinder> s_orb_finder{nullptr};
std::atomic<ServantPOALink::ThisMaker> s_this_maker{nullptr};

}  // namespace

void ServantPOALink::SetORBFinder(ORBFinder finder) noexcept {
  // The release store pairs with the acquire load in GetORBFinder: a thread that sees the new
  // finder also sees everything the installing thread wrote before it.
  s_orb_finder.store(finder, std::memory_order_release);
}

ServantPOALink::ORBFinder ServantPOALink::GetORBFinder() noexcept {
  return s_orb_finder.load(std::memory_order_acquire);
}

ORBImpl* ServantPOALink::FindORB(void* poa) {
  // Loaded once into a local, so the null test and the call use the same pointer even if another
  // thread removes the finder in between. Removal does not wait for a call already under way, so
  // the old function must stay callable.
  ORBFinder finder = GetORBFinder();
  // A linked servant's ORB is its POA's; the finder's null is final, as the
  // POA belongs to no live ORB then.
  if (poa != nullptr && finder != nullptr) return finder(poa);
  // Reached with a null link, and also with a non-null one while no finder is installed.
  return ORBImpl::GetDefaultORB();
}

void ServantPOALink::SetThisMaker(ThisMaker maker) noexcept {
  // Same release and acquire pairing as for the finder, here with GetThisMaker.
  s_this_maker.store(maker, std::memory_order_release);
}

ServantPOALink::ThisMaker ServantPOALink::GetThisMaker() noexcept {
  return s_this_maker.load(std::memory_order_acquire);
}

CORBA::Object* ServantPOALink::MakeThisReference(KAJ::ServantBase* servant, bool dynamic) {
  ThisMaker maker = GetThisMaker();
  // The throw has to leave the function here, since the next line calls the pointer without
  // another check.
  if (maker == nullptr) IOPCORBAMap::ThrowExceptionFromStatus(IOPStatus::kNoImplement);
  // Both arguments go through unchanged, and an exception from the maker reaches the caller as it
  // is.
  return maker(servant, dynamic);
}
