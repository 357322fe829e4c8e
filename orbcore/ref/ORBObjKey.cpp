/*
 * Builds keys of format code 1 that encode in the host's byte order; octets handed in are decoded
 * by InitializeFrom, which takes the order from their own first octet instead.
 */
#include "orbcore/ref/ORBObjKey.h"

#include "orbcore/base/ErrorInfo.h"
#include "orbcore/base/IOPStatus.h"
#include "orbcore/cdr/CDR.h"

ORBObjKey::ORBObjKey(ErrorInfo&)
    : ZEVObjKey(kORBFormat, static_cast<std::uint8_t>(CDR::NativeByteOrder())) {}

ORBObjKey::ORBObjKey(Encapsulation* encoded, ErrorInfo& err)
    : ZEVObjKey(kORBFormat, static_cast<std::uint8_t>(CDR::NativeByteOrder())) {
  if (encoded == nullptr) {
    err.SetIOPErrorFromStatus(IOPStatus::kBadArgument);
    return;
  }
  InitializeFrom(encoded->Data(), encoded->Length(), err);
}

ORBObjKey::ORBObjKey(const void* bytes, std::size_t length, ErrorInfo& err)
    : ZEVObjKey(kORBFormat, static_cast<std::uint8_t>(CDR::NativeByteOrder())) {
  InitializeFrom(bytes, length, err);
}

ORBObjKey* ORBObjKey::DynamicCast(ObjKey* key) noexcept {
  ZEVObjKey* zev = ZEVObjKey::DynamicCast(key);
  // IsZEV alone would also admit a key of the other format, so the code must match before the
  // cast.
  return zev != nullptr && zev->GetFormatCode() == kORBFormat ? static_cast<ORBObjKey*>(zev)
                                                              : nullptr;
}
