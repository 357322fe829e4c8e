// NotifierIdentificationImpl: tells a notifier's entry function whom the new
// notifier serves: the ORB, the object that asked for it, and what kind of
// object that is (kAdapterManager for an adapter manager). A small value made
// on the asker's stack for the duration of the entry call; it holds no
// references, and the entry function must not keep it.
#pragma once

#include "orbcore/base/IOPRoot.h"

class ORBImpl;

class NotifierIdentificationImpl {
 public:
  static constexpr unsigned long kAdapterManager = 1;

  NotifierIdentificationImpl(ORBImpl* orb, IOPRoot* requester, unsigned long kind) noexcept
      : m_orb(orb), m_requester(requester), m_kind(kind) {}

  [[nodiscard]] ORBImpl* GetORB() const noexcept { return m_orb; }
  // The asking object, borrowed: add a reference to keep it.
  [[nodiscard]] IOPRoot* GetRequester() const noexcept { return m_requester; }
  [[nodiscard]] unsigned long GetKind() const noexcept { return m_kind; }

 private:
  ORBImpl* m_orb;
  IOPRoot* m_requester;
  unsigned long m_kind;
};
