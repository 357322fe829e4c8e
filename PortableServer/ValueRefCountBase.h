// PortableServer::ValueRefCountBase: a counted servant that is also a value:
// one count, whichever face (value or servant) adds or drops a reference;
// 1 for the creator, deleted at zero. The count is that of the
// RefCountServantBase part: no class can override both faces' _add_ref
// (they differ only in their result), so the servant face's own _add_ref
// must already count the shared number. Atomic, no lock.
#pragma once

#ifndef CORBEL_PORTABLESERVER_INSIDE
#error "include PortableServer/PortableServer.h instead"
#endif

class PortableServer::ValueRefCountBase : public virtual ValueCountBase,
                                          public virtual RefCountServantBase {
 public:
  // Both faces: deletes the whole object when the count reaches zero.
  void _remove_ref() override;
  // Read without synchronising with other counting threads.
  CORBA::ULong _refcount_value() override;

 protected:
  ValueRefCountBase();
  // A copy is a new object with count 1, like a new one.
  ValueRefCountBase(const ValueRefCountBase& other);
  ~ValueRefCountBase() override;
  // Leaves the count alone.
  ValueRefCountBase& operator=(const ValueRefCountBase& other);

 private:
  void _addref() override;
};
