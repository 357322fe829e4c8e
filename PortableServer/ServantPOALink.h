// ServantPOALink: how a servant's POA link (KAJ::ServantBase::KAJ__poa(), an
// object of the POA library, which this layer cannot see) leads to its ORB,
// and how a servant gets its own reference (_this). The POA library installs
// both hooks; without a finder, and for servants without a link, the
// process's default ORB answers. The hooks are atomic: any thread may ask
// while they are installed.
#pragma once

class ORBImpl;
namespace CORBA {
class Object;
}
namespace KAJ {
class ServantBase;
}

class ServantPOALink {
 public:
  // The ORB of the POA `poa`, one reference added for the caller, or null.
  using ORBFinder = ORBImpl* (*)(void* poa);

  // Null removes the finder.
  static void SetORBFinder(ORBFinder finder) noexcept;
  [[nodiscard]] static ORBFinder GetORBFinder() noexcept;

  // The ORB a servant with this POA link belongs to, one reference added
  // for the caller; null when none can be found.
  [[nodiscard]] static ORBImpl* FindORB(void* poa);

  // The reference a servant names itself by (ServantBase::KAJ__this, and
  // with `dynamic` DynamicImplementation::_this), one reference for the
  // caller; raises the POA's exceptions. `servant` is a
  // PortableServer::ServantBase.
  using ThisMaker = CORBA::Object* (*)(KAJ::ServantBase* servant, bool dynamic);
  static void SetThisMaker(ThisMaker maker) noexcept;
  [[nodiscard]] static ThisMaker GetThisMaker() noexcept;
  // Through the installed maker; NO_IMPLEMENT without one (no POA library).
  [[nodiscard]] static CORBA::Object* MakeThisReference(KAJ::ServantBase* servant, bool dynamic);
};
