/*
 * Picks the key class from the header of the received octets and returns the new key, or null with
 * err set.
 */
#include "orbcore/ref/ObjKeyDecoder.h"

#include <cstdint>
#include <new>

#include "orbcore/base/ErrorInfo.h"
#include "orbcore/ref/ORBObjKey.h"
#include "orbcore/ref/TesseraObjKey.h"

ObjKey* ObjKeyDecoder::Decode(const void* bytes, std::size_t length, ErrorInfo& err) {
  const auto* octets = static_cast<const std::uint8_t*>(bytes);
  ErrorInfo probe;
  std::uint8_t code = 0;
  std::uint8_t flag = 0;
  ObjKey* key = nullptr;
  // The probe takes the header test's status, because foreign octets are no error here. Format
  // code 1 with flag 1 also ends up as a plain key.
  if (!ObjKey::DetermineType(octets, length, code, flag, probe) || flag != 0 ||
      (code != ObjKey::kORBFormat && code != ObjKey::kTesseraFormat)) {
    key = new (std::nothrow) ObjKey(bytes, length, err);
  } else if (code == ObjKey::kORBFormat) {
    key = new (std::nothrow) ORBObjKey(octets, length, err);
  } else {
    key = new (std::nothrow) TesseraObjKey(octets, length, err);
  }
  if (IOPRoot::CreateFailed(key, err, true)) return nullptr;
  return key;
}
