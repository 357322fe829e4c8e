// ObjKeyDecoder: makes the key object for octets received from a peer, so
// that the key base class need not know its own subclasses. Stateless; any
// thread.
#pragma once

#include <cstddef>

class ErrorInfo;
class ObjKey;

class ObjKeyDecoder {
 public:
  // An ORBObjKey or a TesseraObjKey when the octets carry this ORB's header
  // with flag 0, a plain ObjKey otherwise (another ORB's key, or a variant
  // this ORB does not decode; no status). A key with this ORB's header whose
  // fields do not decode (a key type outside 1-7 and padding that is not
  // zero included) fails with 97000; out of memory with 98364. The caller
  // owns the one reference.
  [[nodiscard]] static ObjKey* Decode(const void* bytes, std::size_t length, ErrorInfo& err);
};
