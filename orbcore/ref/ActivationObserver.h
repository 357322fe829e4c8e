// ActivationObserver: the ORB core object that an adapter manager tells of
// key preparation, activation and deactivation; this base does nothing. A
// product installs its own as the process-wide default (guarded by one
// process-wide lock), which the ORB hands to each new adapter manager. Its
// operations run with no adapter lock held; an implementation synchronises.
#pragma once

#include "orbcore/corba/CORBAObject.h"

class ErrorInfo;
class OID;
class TesseraObjKey;

class ActivationObserver : public CORBA::Object {
 public:
  ActivationObserver() = default;

  // Before a new reference's key is encoded: may adjust the key (null when
  // the key class is not TesseraObjKey) and the state-control value, using
  // the hook argument of KAJ__create_reference_with_id. A status aborts the
  // reference.
  virtual void PrepareObjKey(TesseraObjKey* key, void* hook_arg, unsigned long* state_control,
                             int reserved, ErrorInfo& err);
  // An (adapter id, object id, servant number) became active; null adapter
  // id for a root adapter. A status aborts the activation.
  virtual void ObjectActivated(const char* adapter_id, OID* oid, unsigned long servant_id,
                               ErrorInfo& err);
  virtual void ObjectDeactivated(const char* adapter_id, OID* oid, unsigned long servant_id,
                                 ErrorInfo& err);

  // Installs the process-wide default (a reference is added; the earlier
  // one is released; null removes it).
  static void SetDefault(ActivationObserver* observer);
  // The default with one reference added for the caller, or null.
  [[nodiscard]] static ActivationObserver* GetDefault();

 protected:
  ~ActivationObserver() override;
};
