// ObjKey: an object key as it travels in references and requests, held in
// its encoded form (an Encapsulation). A plain ObjKey is a key this ORB does
// not interpret (another ORB's, or one not yet converted); ZEVObjKey and its
// two format classes are this ORB's own. Reference counted; filled by one
// thread, then only read (no lock).
#pragma once

#include <cstddef>
#include <cstdint>

#include "orbcore/base/IOPRoot.h"
#include "orbcore/cdr/Encapsulation.h"

class ErrorInfo;

class ObjKey : public IOPRoot {
 public:
  // This ORB's keys are CDR encapsulations that open with a fixed header:
  //   [0] byte order (0 big, 1 little)  [1..3] "KAJ"  [4] format code  [5] flag
  // Format code 1 is ORBObjKey's, 8 TesseraObjKey's; flag 0 is the only
  // variant defined (ZEVObjKey.h has the rest of the octets). ObjKeyDecoder
  // makes the right class for octets from a peer.
  static constexpr std::uint8_t kMagic0 = 'K';
  static constexpr std::uint8_t kMagic1 = 'A';
  static constexpr std::uint8_t kMagic2 = 'J';
  static constexpr std::uint8_t kORBFormat = 1;
  static constexpr std::uint8_t kTesseraFormat = 8;
  static constexpr std::size_t kHeaderLength = 6;

  ObjKey() noexcept = default;
  // A key of any ORB from its octets (copied). Out of memory: 98364.
  ObjKey(const void* bytes, std::size_t length, ErrorInfo& err);

  // Slot 6: whether the key is one of this ORB's (a ZEVObjKey).
  [[nodiscard]] virtual bool IsZEV() const { return false; }
  // Slot 7: makes the encoded form from the key's fields. A plain key's
  // octets are its only content, so there is nothing to do.
  virtual void Encode(ErrorInfo& err);
  // Slot 8: reads the key's fields from the encoded form. Nothing to read
  // in a plain key.
  virtual void Initialize(ErrorInfo& err);

  // The encoded form (owned by the key).
  [[nodiscard]] Encapsulation* GetEncapsulation() noexcept { return &m_encapsulation; }
  [[nodiscard]] const Encapsulation* GetEncapsulation() const noexcept { return &m_encapsulation; }

  // The format code and flag of this ORB's key header. False with 98618
  // when the octets are not one of this ORB's keys (too short, another
  // ORB's, null); the outputs are then untouched.
  [[nodiscard]] bool DetermineType(std::uint8_t& format_code, std::uint8_t& flag,
                                   ErrorInfo& err) const;
  [[nodiscard]] static bool DetermineType(const Encapsulation* encoded, std::uint8_t& format_code,
                                          std::uint8_t& flag, ErrorInfo& err);
  [[nodiscard]] static bool DetermineType(const std::uint8_t* bytes, std::size_t length,
                                          std::uint8_t& format_code, std::uint8_t& flag,
                                          ErrorInfo& err);
  // Whether the octets open with this ORB's key header (sets no status).
  [[nodiscard]] static bool HasKeyHeader(const std::uint8_t* bytes, std::size_t length) noexcept;

  // Octet-wise equality of the encoded forms.
  [[nodiscard]] bool SameEncoding(const ObjKey& other) const noexcept {
    return m_encapsulation.Equals(other.m_encapsulation);
  }

  void TraceState(unsigned long indent) override;
  const char* GetIOPClassName() const override { return "ObjKey"; }

 protected:
  ~ObjKey() override = default;

  Encapsulation m_encapsulation;
};
