// ORBObjKey: this ORB's key in its own format (format code 1), written in
// the writer's native byte order. Layout: ZEVObjKey.h. Reference counted;
// filled by one thread, then only read.
#pragma once

#include "orbcore/ref/ZEVObjKey.h"

class ORBObjKey : public ZEVObjKey {
 public:
  // An empty key; nothing can fail, err is kept for the interface.
  explicit ORBObjKey(ErrorInfo& err);
  // A copy of the encoded key (octets copied, then Initialize). Null
  // encapsulation: 98618; octets of another format or malformed: 97000.
  ORBObjKey(Encapsulation* encoded, ErrorInfo& err);
  // The same from raw octets (a request's key).
  ORBObjKey(const void* bytes, std::size_t length, ErrorInfo& err);

  // Null when `key` is not an ORBObjKey. No reference added.
  [[nodiscard]] static ORBObjKey* DynamicCast(ObjKey* key) noexcept;

  const char* GetIOPClassName() const override { return "ORBObjKey"; }

 private:
  ~ORBObjKey() override = default;
};
