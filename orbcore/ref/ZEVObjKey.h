// ZEVObjKey: this ORB's own object key: key type, adapter id, object id,
// application object id, interface id and an optional expiration policy,
// and the encoded form made from them (Encode) or read into them
// (Initialize). Its two octet formats are ORBObjKey and TesseraObjKey.
// Reference counted; filled by one thread, then only read (no lock).
#pragma once

#include <cstddef>
#include <cstdint>

#include "orbcore/base/IOPBuffer.h"
#include "orbcore/base/IOPString.h"
#include "orbcore/ref/ObjKey.h"

class CDRInputStream;
class ExpirationPolicy;
class OID;

class ZEVObjKey : public ObjKey {
 public:
  // Octets (a CDR encapsulation; alignment counts from the byte-order octet):
  //   [0] byte order  [1..3] "KAJ"  [4] format code  [5] flag (0)
  //   [6] key type (1-7; no other exists)
  //   [7] fields: bit 0 expiration policy, bit 1 adapter id,
  //       bit 2 interface id; other bits set: malformed
  //   bit 0: ulong kind, ulong first value, ulong second value
  //   bit 1: string adapter id
  //   sequence<octet> object id
  //   sequence<octet> application object id
  //   bit 2: string interface id
  // and nothing after. Strings hold no zero octet before their terminator,
  // and alignment padding is zero: one key has exactly one encoding (per
  // byte order), so keys compare by their octets.
  // Decoding refuses anything else, another ORB's octets and the other
  // format's included, with 97000 (MARSHAL) and changes nothing.
  static constexpr std::uint8_t kHasExpirationPolicy = 1;
  static constexpr std::uint8_t kHasOAId = 2;
  static constexpr std::uint8_t kHasInterfaceId = 4;

  // Key types: which adapter a key routes to. The well-known adapters have
  // a type each (named in the adapter manager's table); every other adapter
  // is kKeyTypeUserDefined and is found by the key's adapter id.
  static constexpr std::uint8_t kKeyTypeNone = 0;  // unset, or not a well-known name
  static constexpr std::uint8_t kKeyTypeSysPOA = 1;   // "_sysPOA"
  static constexpr std::uint8_t kKeyTypeIFR = 2;      // "_IFR"
  static constexpr std::uint8_t kKeyTypeFFPOA = 3;    // "_FF_POA"
  static constexpr std::uint8_t kKeyTypePOA = 4;      // "_POA"
  static constexpr std::uint8_t kKeyTypeNTSPOA = 5;   // "NTS_POA"
  static constexpr std::uint8_t kKeyTypeUserDefined = 6;
  static constexpr std::uint8_t kKeyTypeNSPOA = 7;    // "_NS_POA"
  // The key types that exist; Encode and Initialize refuse any other.
  static constexpr std::uint8_t kFirstKeyType = kKeyTypeSysPOA;
  static constexpr std::uint8_t kLastKeyType = kKeyTypeNSPOA;
  [[nodiscard]] static constexpr bool IsDefinedKeyType(std::uint8_t type) noexcept {
    return type >= kFirstKeyType && type <= kLastKeyType;
  }

  // Null when `key` is not one of this ORB's keys. No reference added.
  [[nodiscard]] static ZEVObjKey* DynamicCast(ObjKey* key) noexcept;

  [[nodiscard]] bool IsZEV() const override { return true; }
  // Makes the encoded form from the fields (replacing any earlier one).
  // Out of memory: 98364; a field too large for the format: 97000; a key
  // type outside 1-7 or an id with an inner zero: 98618.
  void Encode(ErrorInfo& err) override;
  // Reads every field from the encoded form, validating each: octets that
  // are not exactly this class's format with flag 0 fail with 97000, and
  // the fields are then unchanged. Out of memory: 98364.
  void Initialize(ErrorInfo& err) override;

  [[nodiscard]] std::uint8_t GetFormatCode() const noexcept { return m_format_code; }

  // The adapter kind: one of the kKeyType values above.
  [[nodiscard]] std::uint8_t GetKeyType() const noexcept { return m_key_type; }
  void SetKeyType(std::uint8_t type) noexcept { m_key_type = type; }

  // Null when the key names no adapter id. The setter copies (null
  // clears); false when out of memory.
  [[nodiscard]] const char* GetOAId() const noexcept { return m_oa_id.Get(); }
  [[nodiscard]] bool SetOAId(const char* oa_id) { return m_oa_id.Dup(oa_id); }

  // The key's policy, no reference added (null: never expires). The
  // setter adds a reference to the new policy and drops the old one.
  [[nodiscard]] ExpirationPolicy* GetExpirationPolicy() const noexcept { return m_expiration; }
  void SetExpirationPolicy(ExpirationPolicy* policy) noexcept;

  // The object id: the counted OID and the buffer that refers to its
  // octets. SetOID adds a reference to `oid`, drops the old one and points
  // the buffer at the new octets (null clears both).
  [[nodiscard]] OID* GetOID() const noexcept { return m_oid; }
  void SetOID(OID* oid) noexcept;
  [[nodiscard]] IOPBuffer& GetObjectId() noexcept { return m_object_id; }
  [[nodiscard]] const IOPBuffer& GetObjectId() const noexcept { return m_object_id; }

  // The application object id, kept like the object id; empty (and
  // GetAppOID() null) unless the ORB core filled it.
  [[nodiscard]] OID* GetAppOID() const noexcept { return m_app_oid; }
  void SetAppOID(OID* oid) noexcept;
  [[nodiscard]] IOPBuffer& GetAppObjectId() noexcept { return m_app_object_id; }
  [[nodiscard]] const IOPBuffer& GetAppObjectId() const noexcept { return m_app_object_id; }

  // The repository id of the interface the key's object offers.
  [[nodiscard]] const char* GetInterfaceId() const noexcept { return m_interface_id.Get(); }
  [[nodiscard]] bool SetInterfaceId(const char* id) { return m_interface_id.Dup(id); }
  [[nodiscard]] IOPString& GetInterfaceIdString() noexcept { return m_interface_id; }

  void TraceState(unsigned long indent) override;
  const char* GetIOPClassName() const override { return "ZEVObjKey"; }

 protected:
  // `order` is the byte order Encode writes; decoding honours any.
  ZEVObjKey(std::uint8_t format_code, std::uint8_t order) noexcept
      : m_format_code(format_code), m_encode_order(order) {}
  ~ZEVObjKey() override;

  // Copies the octets into the encapsulation and Initializes.
  void InitializeFrom(const void* bytes, std::size_t length, ErrorInfo& err);

 private:
  struct Fields;
  static bool ReadFields(CDRInputStream& in, Fields& fields);
  bool CommitFields(const Fields& fields, ErrorInfo& err);

  // Constant after construction.
  const std::uint8_t m_format_code;
  const std::uint8_t m_encode_order;

  std::uint8_t m_key_type = 0;
  IOPString m_oa_id;
  ExpirationPolicy* m_expiration = nullptr;  // one reference
  OID* m_oid = nullptr;                      // one reference
  IOPBuffer m_object_id;                     // refers to m_oid's octets
  OID* m_app_oid = nullptr;                  // one reference
  IOPBuffer m_app_object_id;                 // refers to m_app_oid's octets
  IOPString m_interface_id;
};
