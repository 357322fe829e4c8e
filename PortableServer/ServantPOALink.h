// ServantPOALink: how a servant's POA link (KAJ::ServantBase::KAJ__poa(), an
// object of the POA library, which this layer cannot see) leads to its ORB.
// The POA library installs a finder; without one, and for servants without
// a link, the process's default ORB answers. The finder is atomic: any
// thread may ask while it is installed.
#pragma once

class ORBImpl;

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
};
