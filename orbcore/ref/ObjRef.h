// ObjRef: the ORB core's record of one object reference: its object key,
// interface (repository) id, implementation id and the IOR that addresses
// it. A CORBA::Object holds one reference to it. Reference counted; filled
// by its creator (the object adapter, the endpoint registry, a decoder)
// before it is handed out, then only read (no lock).
#pragma once

#include "orbcore/base/IOPRoot.h"
#include "orbcore/base/IOPString.h"

class ErrorInfo;
class IOR;
class ObjKey;
class ORBImpl;

class ObjRef : public IOPRoot {
 public:
  // `orb` is not counted: the ORB outlives its references. err is kept for
  // the interface; construction cannot fail.
  ObjRef(ORBImpl* orb, ErrorInfo& err);

  // A record for a decoded IOR: its type id becomes the interface id and the
  // first IIOP profile's key the object key (ObjKey::Decode). Null ior:
  // 98618. The caller owns the new record's reference.
  [[nodiscard]] static ObjRef* FromIOR(ORBImpl* orb, IOR* ior, ErrorInfo& err);

  [[nodiscard]] ORBImpl* GetORB() const noexcept { return m_orb; }

  // No reference added. The setter adds one to `key` and drops the old key;
  // null: 98618.
  [[nodiscard]] ObjKey* GetObjKey() const noexcept { return m_key; }
  void SetObjKey(ObjKey* key, ErrorInfo& err);

  // Copies; null: 98618, out of memory: 98364. Getters give null when unset.
  void SetInterfaceId(const char* id, ErrorInfo& err);
  [[nodiscard]] const char* GetInterfaceId() const noexcept { return m_interface_id.Get(); }
  void SetImplementationId(const char* id, ErrorInfo& err);
  [[nodiscard]] const char* GetImplementationId() const noexcept { return m_impl_id.Get(); }

  // No reference added (null until the endpoint registry or a decoder set
  // one). The setter adds one to `ior` and drops the old one.
  [[nodiscard]] IOR* GetIOR() const noexcept { return m_ior; }
  void SetIOR(IOR* ior) noexcept;

  void TraceState(unsigned long indent) override;
  const char* GetIOPClassName() const override { return "ObjRef"; }

 private:
  ~ObjRef() override;

  static void SetString(IOPString& target, const char* value, ErrorInfo& err);

  ORBImpl* const m_orb;     // not counted
  ObjKey* m_key = nullptr;  // one reference
  IOR* m_ior = nullptr;     // one reference
  IOPString m_interface_id;
  IOPString m_impl_id;
};
