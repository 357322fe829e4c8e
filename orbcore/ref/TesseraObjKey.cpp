/*
 * Builds keys of format code 8 from nothing, an encapsulation, raw octets or another key. The
 * big-endian order given to the base governs what Encode writes; incoming octets are read in the
 * order their first octet names.
 */
#include "orbcore/ref/TesseraObjKey.h"

#include "orbcore/base/ErrorInfo.h"
#include "orbcore/base/IOPStatus.h"
#include "orbcore/cdr/CDR.h"

namespace {
constexpr auto kTesseraOrder = static_cast<std::uint8_t>(CDR::ByteOrder::kBigEndian);
}

TesseraObjKey::TesseraObjKey() noexcept : ZEVObjKey(kTesseraFormat, kTesseraOrder) {}

TesseraObjKey::TesseraObjKey(Encapsulation* encoded, ErrorInfo& err)
    : ZEVObjKey(kTesseraFormat, kTesseraOrder) {
  if (encoded == nullptr) {
    err.SetIOPErrorFromStatus(IOPStatus::kBadArgument);
    return;
  }
  InitializeFrom(encoded->Data(), encoded->Length(), err);
}

TesseraObjKey::TesseraObjKey(const void* bytes, std::size_t length, ErrorInfo& err)
    : ZEVObjKey(kTesseraFormat, kTesseraOrder) {
  InitializeFrom(bytes, length, err);
}

TesseraObjKey::TesseraObjKey(ObjKey* key, ErrorInfo& err)
    : ZEVObjKey(kTesseraFormat, kTesseraOrder) {
  std::uint8_t code = 0;
  std::uint8_t flag = 0;
  ErrorInfo probe;
  // Tested up front so that a key of the wrong kind reports kBadArgument; InitializeFrom would
  // report kMarshal for it.
  if (key == nullptr || !key->DetermineType(code, flag, probe) || code != kTesseraFormat ||
      flag != 0) {
    err.SetIOPErrorFromStatus(IOPStatus::kBadArgument);
    return;
  }
  // InitializeFrom copies these octets, so the new key keeps no tie to the source key, which stays
  // unchanged.
  const Encapsulation* encoded = key->GetEncapsulation();
  InitializeFrom(encoded->Data(), encoded->Length(), err);
}

TesseraObjKey* TesseraObjKey::DynamicCast(ObjKey* key) noexcept {
  ZEVObjKey* zev = ZEVObjKey::DynamicCast(key);
  return zev != nullptr && zev->GetFormatCode() == kTesseraFormat ? static_cast<TesseraObjKey*>(zev)
                                                                  : nullptr;
}
