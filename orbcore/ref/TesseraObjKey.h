// TesseraObjKey: this ORB's key in the Tessera format (format code 8),
// always written big-endian so that equal keys are equal octet strings
// whichever host made them. Layout: ZEVObjKey.h. Also converts a plain
// ObjKey that holds Tessera octets. Reference counted; filled by one
// thread, then only read.
#pragma once

#include "orbcore/ref/ZEVObjKey.h"

class TesseraObjKey : public ZEVObjKey {
 public:
  TesseraObjKey() noexcept;
  // A copy of the encoded key (octets copied, then Initialize). Null
  // encapsulation: 98618; octets of another format or malformed: 97000.
  TesseraObjKey(Encapsulation* encoded, ErrorInfo& err);
  // The same from raw octets (a request's key).
  TesseraObjKey(const void* bytes, std::size_t length, ErrorInfo& err);
  // Converts any key whose encoded form carries format code 8 and flag 0
  // (ObjKey::DetermineType). Null key, or a key of another format or flag:
  // 98618; Tessera octets that do not decode: 97000.
  TesseraObjKey(ObjKey* key, ErrorInfo& err);

  // Null when `key` is not a TesseraObjKey. No reference added.
  [[nodiscard]] static TesseraObjKey* DynamicCast(ObjKey* key) noexcept;

  const char* GetIOPClassName() const override { return "TesseraObjKey"; }

 private:
  ~TesseraObjKey() override = default;
};
