/*
 * Exercises object keys and the parts they are built from: object ids, generated number pairs and
 * expiration policies. BuildKey turns a KeyCase row into an encoded key, a test decodes those
 * octets through a constructor or ObjKeyDecoder, and ExpectFields holds the result against the
 * same row. Craft writes the octets by hand instead, so that malformed keys can take the same
 * paths. Fields have to be set before Encode, because the tests read the encapsulation it fills.
 * Failures come back in an ErrorInfo, not as exceptions: kMarshal for octets that do not decode,
 * kBadArgument for an unusable argument or field.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "orbcore/base/ErrorInfo.h"
#include "orbcore/base/IOPBuffer.h"
#include "orbcore/base/IOPStatus.h"
#include "orbcore/cdr/CDROutputStream.h"
#include "orbcore/ref/ExpirationPolicy.h"
#include "orbcore/ref/IopId.h"
#include "orbcore/ref/OID.h"
#include "orbcore/ref/ORBObjKey.h"
#include "orbcore/ref/ObjKey.h"
#include "orbcore/ref/ObjKeyDecoder.h"
#include "orbcore/ref/TesseraObjKey.h"
#include "orbcore/ref/ZEVObjKey.h"

namespace {

using Octets = std::vector<std::uint8_t>;

// Returns a copy, so a test can patch single octets without touching the key they came from.
Octets EncodingOf(const ObjKey* key) {
  const Encapsulation* e = key->GetEncapsulation();
  return Octets(e->Data(), e->Data() + e->Length());
}

// Carries the length along, so ids with zero octets compare in full. The view owns nothing and is
// good only while the buffer's octets live.
std::string_view View(const IOPBuffer& b) {
  return {reinterpret_cast<const char*>(b.Get()), b.Length()};
}

constexpr std::uint8_t kFormats[] = {ObjKey::kORBFormat, ObjKey::kTesseraFormat};

// The caller gets the new object's one reference and must put it in an IOPRef. Any format other
// than kORBFormat gives a Tessera key.
ZEVObjKey* NewEmptyKey(std::uint8_t format) {
  ErrorInfo err;
  if (format == ObjKey::kORBFormat) return new ORBObjKey(err);
  return new TesseraObjKey();
}

// Returns an object even when the octets are refused, so callers have to look at err and not at
// the pointer. As with NewEmptyKey, the result belongs in an IOPRef.
ZEVObjKey* NewKeyFromOctets(std::uint8_t format, const void* bytes, std::size_t length,
                            ErrorInfo& err) {
  if (format == ObjKey::kORBFormat) return new ORBObjKey(bytes, length, err);
  return new TesseraObjKey(bytes, length, err);
}

// ---------------------------------------------------------------- OID

TEST(OIDTest, NumericIdIsFnv1aOfTheOctets) {
  struct Case {
    std::string_view octets;
    std::uint32_t id;
  };
  // The empty row is the FNV-1a offset basis, since no octet is mixed in. Rows with zero octets
  // give their length, because a string_view made from a bare literal ends at the first zero. The
  // last literal is split after \x03, as a hex escape would otherwise swallow the digits that
  // follow; it comes to 4 + 15 = 19 octets.
  static constexpr Case kCases[] = {
      {{}, 0x811c9dc5u},
      {"a", 0xe40c292cu},
      {"foobar", 0xbf9cf968u},
      {{"\0\1\0\2", 4}, 0x0aaf3ea4u},
      {"KAJ\x03"
       "123456789012345",
       0xb8832ef6u},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.octets));
    // The adopt argument decides whether the octets are copied or referred to; the hash must not
    // depend on it.
    for (int adopt : {0, 1}) {
      IOPRef<OID> oid(new OID(c.octets.data(), static_cast<std::uint32_t>(c.octets.size()), adopt));
      EXPECT_EQ(oid->GetNumericId(), c.id);
      EXPECT_EQ(oid->GetLength(), c.octets.size());
    }
  }
}

TEST(OIDTest, AdoptCopiesAndReferDoesNotAtEverySize) {
  // The sizes lie on both sides of the inline capacity, where storage of a copied id has to
  // change, and include the empty id.
  for (std::size_t length : {std::size_t{0}, std::size_t{1}, std::size_t{OID::kInlineCapacity},
                             std::size_t{OID::kInlineCapacity + 1}, std::size_t{1000}}) {
    SCOPED_TRACE(length);
    Octets source(length);
    for (std::size_t i = 0; i < length; ++i) source[i] = static_cast<std::uint8_t>(i * 7);
    const Octets original = source;
    const auto n = static_cast<std::uint32_t>(length);
    IOPRef<OID> copy(new OID(source.data(), n, 1));
    IOPRef<OID> view(new OID(source.data(), n, 0));
    ASSERT_TRUE(copy->IsValid());
    // With no octets there is no address worth comparing and no last octet to change, so length 0
    // skips this block. It would also make length - 1 wrap around.
    if (length > 0) {
      EXPECT_NE(copy->GetBytes(), source.data());
      EXPECT_EQ(view->GetBytes(), source.data());
      source[length - 1] ^= 0xFF;  // the caller reuses its buffer
    }
    // After the change the copy must still match the original octets, while the referring OID must
    // show the new ones. An OID made with adopt 0 therefore needs its source to outlive it and
    // stay unchanged.
    EXPECT_TRUE(copy->Equals(original.data(), n));
    EXPECT_EQ(copy->GetNumericId(), OID::Hash(original.data(), n));
    EXPECT_TRUE(view->Equals(source.data(), n));
  }
}

TEST(OIDTest, EqualityComparesOctetsNotModeOrPrefix) {
  // The zero at index 1 makes all these ids look like "x" to a C string comparison, which would
  // find a and b equal. The 3-octet prefix differs from a only by a final zero, so the lengths
  // have to be compared too.
  const char a[] = {'x', '\0', 'y', '\0'};
  const char b[] = {'x', '\0', 'z', '\0'};
  IOPRef<OID> owned(new OID(a, 4, 1));
  IOPRef<OID> referring(new OID(a, 4, 0));
  IOPRef<OID> other(new OID(b, 4, 1));
  IOPRef<OID> prefix(new OID(a, 3, 1));
  IOPRef<OID> empty1(new OID(nullptr, 0, 1));
  IOPRef<OID> empty2(new OID("", 0, 0));
  EXPECT_TRUE(*owned.get() == *referring.get());
  EXPECT_FALSE(*owned.get() == *other.get());
  EXPECT_FALSE(*owned.get() == *prefix.get());
  EXPECT_TRUE(*empty1.get() == *empty2.get());
  EXPECT_FALSE(*empty1.get() == *prefix.get());
}

TEST(OIDTest, StaysSmallForTheActiveObjectMap) {
  // Header, length, hash and 24 inline octets: one 48-byte allocation holds
  // a system-generated id (19 octets).
  EXPECT_LE(sizeof(OID), 48u);
}

// ---------------------------------------------------------------- IopId

std::uint64_t Packed(const IopId& id) {
  // Puts the first number in the upper 32 bits, so the pair (1, 2) becomes 0x0000000100000002 and
  // (2, 1) a different value. This gives the set a single number to order by.
  return (std::uint64_t{id.GetFirst()} << 32) | id.GetSecond();
}

TEST(IopIdTest, EveryMakeIsNewAcrossThreads) {
  constexpr int kThreads = 8;
  constexpr int kPerThread = 5000;
  // Sized before the threads start, so the outer vector never reallocates under them. Each thread
  // appends only to its own element, which is why no lock is needed; the lists are read after the
  // joins.
  std::vector<std::vector<std::uint64_t>> made(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&made, t] {
      made[t].reserve(kPerThread);
      for (int i = 0; i < kPerThread; ++i) made[t].push_back(Packed(IopId()));
    });
  }
  for (auto& th : threads) th.join();
  std::set<std::uint64_t> seen;
  for (const auto& list : made) seen.insert(list.begin(), list.end());
  // A set drops duplicates, so 8 * 5000 = 40000 entries remain only if no pair was made twice,
  // within a thread or across threads.
  EXPECT_EQ(seen.size(), std::size_t{kThreads} * kPerThread);
  // Makes on this thread after the others are new as well.
  for (int i = 0; i < 1000; ++i) EXPECT_TRUE(seen.insert(Packed(IopId())).second);
}

TEST(IopIdTest, RecordedPairComparesByBothNumbers) {
  const IopId made;
  const IopId same(made.GetFirst(), made.GetSecond());
  const IopId swapped(made.GetSecond(), made.GetFirst());
  EXPECT_TRUE(made == same);
  // The two numbers may happen to be equal, and then the swapped pair is the same pair. Comparing
  // against that condition keeps the test from failing by chance.
  EXPECT_EQ(made == swapped, made.GetFirst() == made.GetSecond());
  EXPECT_FALSE(made == IopId(made.GetFirst(), made.GetSecond() + 1));
}

// ---------------------------------------------------------------- keys

struct KeyCase {
  const char* name;
  std::uint8_t key_type;
  const char* oa_id;  // null: none
  std::string_view object_id;
  // An empty app id means the key has no app OID at all, whereas an empty object_id still gives an
  // OID of length 0.
  std::string_view app_id;
  const char* interface_id;  // null: none
  bool expiration;
};

// Null and "" are separate cases for the string ids: null leaves the field out of the key, "" is a
// field that is present and empty. The rows cover both, and the decoder has to keep them apart.
constexpr KeyCase kKeyCases[] = {
    {"root transient",
     4,
     nullptr,
     "KAJ\x03"
     "123456789012345",
     {},
     "IDL:Echo:1.0",
     true},
    {"user persistent", 6, "\\_POA\\A", "abc", {}, "IDL:Echo:1.0", false},
    {"all empty", 7, nullptr, {}, {}, nullptr, false},
    {"binary ids, empty strings", 5, "", {"\0\x01\0\xff\0", 5}, {"\0\0", 2}, "", true},
    {"type 1 with app id", 1, "\\x\\y\\z", "id", "application id", "IDL:X/Y:1.1", true},
};

ZEVObjKey* BuildKey(std::uint8_t format, const KeyCase& c) {
  ZEVObjKey* key = NewEmptyKey(format);
  key->SetKeyType(c.key_type);
  // This helper returns a value, so it can use only the EXPECT macros; the ASSERT ones return from
  // the enclosing function without a value and compile only in void functions.
  EXPECT_TRUE(key->SetOAId(c.oa_id));
  IOPRef<OID> oid(new OID(c.object_id.data(), static_cast<std::uint32_t>(c.object_id.size()), 1));
  // The key takes a reference of its own, so the local IOPRef may drop its one on return.
  key->SetOID(oid.get());
  if (!c.app_id.empty()) {
    IOPRef<OID> app(new OID(c.app_id.data(), static_cast<std::uint32_t>(c.app_id.size()), 1));
    key->SetAppOID(app.get());
  }
  EXPECT_TRUE(key->SetInterfaceId(c.interface_id));
  if (c.expiration) {
    IOPRef<ExpirationPolicy> policy(new ExpirationPolicy());
    policy->SetKind(ExpirationPolicy::kIncarnation);
    policy->SetFirstValue(0xDEADBEEFu);
    policy->SetSecondValue(7);
    key->SetExpirationPolicy(policy.get());
  }
  ErrorInfo err;
  key->Encode(err);
  EXPECT_FALSE(err.IsSet()) << err.GetStatus();
  return key;
}

// An ASSERT in here leaves only this function, and the calling test goes on. The null checks come
// first because the lines after them dereference the pointer.
void ExpectFields(const ZEVObjKey& key, const KeyCase& c) {
  EXPECT_EQ(key.GetKeyType(), c.key_type);
  if (c.oa_id == nullptr) {
    EXPECT_EQ(key.GetOAId(), nullptr);
  } else {
    ASSERT_NE(key.GetOAId(), nullptr);
    EXPECT_STREQ(key.GetOAId(), c.oa_id);
  }
  if (c.interface_id == nullptr) {
    EXPECT_EQ(key.GetInterfaceId(), nullptr);
  } else {
    ASSERT_NE(key.GetInterfaceId(), nullptr);
    EXPECT_STREQ(key.GetInterfaceId(), c.interface_id);
  }
  EXPECT_EQ(View(key.GetObjectId()), c.object_id);
  ASSERT_NE(key.GetOID(), nullptr);
  EXPECT_TRUE(
      key.GetOID()->Equals(c.object_id.data(), static_cast<std::uint32_t>(c.object_id.size())));
  // The object id buffer points at the OID's own octets and is no second copy, so the addresses
  // must match. For an empty id the buffer's pointer is null, whatever GetBytes returns.
  EXPECT_EQ(key.GetObjectId().Get(),
            key.GetOID()->GetLength() > 0 ? key.GetOID()->GetBytes() : nullptr);
  EXPECT_EQ(View(key.GetAppObjectId()), c.app_id);
  EXPECT_EQ(key.GetAppOID() != nullptr, !c.app_id.empty());
  if (c.expiration) {
    ASSERT_NE(key.GetExpirationPolicy(), nullptr);
    EXPECT_EQ(key.GetExpirationPolicy()->GetKind(), ExpirationPolicy::kIncarnation);
    // The four octets all differ, so a value read in the wrong byte order cannot pass.
    EXPECT_EQ(key.GetExpirationPolicy()->GetFirstValue(), 0xDEADBEEFu);
    EXPECT_EQ(key.GetExpirationPolicy()->GetSecondValue(), 7u);
  } else {
    EXPECT_EQ(key.GetExpirationPolicy(), nullptr);
  }
}

TEST(ObjKeyTest, EveryFieldSurvivesARoundTripInBothFormats) {
  for (std::uint8_t format : kFormats) {
    for (const KeyCase& c : kKeyCases) {
      SCOPED_TRACE(std::string(c.name) + " format " + std::to_string(format));
      IOPRef<ZEVObjKey> made(BuildKey(format, c));
      ErrorInfo err;
      Encapsulation* encoded = made->GetEncapsulation();
      // The cast gives the conditional a common type; ORBObjKey* and TesseraObjKey* do not convert
      // to each other.
      IOPRef<ZEVObjKey> decoded(format == ObjKey::kORBFormat
                                    ? static_cast<ZEVObjKey*>(new ORBObjKey(encoded, err))
                                    : new TesseraObjKey(encoded, err));
      ASSERT_FALSE(err.IsSet()) << err.GetStatus();
      ExpectFields(*decoded.get(), c);
      // Re-encoding the decoded key gives the same octets.
      decoded->Encode(err);
      ASSERT_FALSE(err.IsSet());
      EXPECT_TRUE(decoded->SameEncoding(*made.get()));
    }
  }
}

TEST(ObjKeyTest, LongObjectIdsRoundTrip) {
  // 25 is one octet more than fits inline, and 70000 does not fit a 16-bit length. The app id
  // takes half, so at 25 its 12 octets still fit inline while the object id's do not.
  for (std::size_t length : {std::size_t{25}, std::size_t{300}, std::size_t{70000}}) {
    SCOPED_TRACE(length);
    std::string id(length, '\0');
    // A period of 251 does not line up with powers of two, so a block copied from the wrong offset
    // shows up as a difference.
    for (std::size_t i = 0; i < length; ++i) id[i] = static_cast<char>(i % 251);
    const std::string app_id = id.substr(0, length / 2);
    const KeyCase c{"long", 6, "\\L", id, app_id, "IDL:L:1.0", false};
    for (std::uint8_t format : kFormats) {
      IOPRef<ZEVObjKey> made(BuildKey(format, c));
      ErrorInfo err;
      IOPRef<ObjKey> decoded(ObjKeyDecoder::Decode(made->GetEncapsulation()->Data(),
                                            made->GetEncapsulation()->Length(), err));
      ASSERT_FALSE(err.IsSet());
      // Decode returns a plain ObjKey when it does not recognise the octets, so the cast is what
      // shows that a full key came back.
      ZEVObjKey* zev = ZEVObjKey::DynamicCast(decoded.get());
      ASSERT_NE(zev, nullptr);
      ExpectFields(*zev, c);
    }
  }
}

TEST(ObjKeyTest, TesseraIsBigEndianAndDecodingHonoursEitherOrder) {
  const KeyCase& c = kKeyCases[0];
  IOPRef<ZEVObjKey> tessera(BuildKey(ObjKey::kTesseraFormat, c));
  IOPRef<ZEVObjKey> orb(BuildKey(ObjKey::kORBFormat, c));
  EXPECT_EQ(tessera->GetEncapsulation()->Data()[0], 0);
  EXPECT_EQ(orb->GetEncapsulation()->Data()[0], static_cast<std::uint8_t>(CDR::NativeByteOrder()));
  // The Tessera octets with the ORB format code: a big-endian ORB key,
  // which a little-endian host must byte-swap to read.
  Octets swapped = EncodingOf(tessera.get());
  // Octet 4 holds the format code. Changing it alone is enough because both formats lay out the
  // fields alike; octet 0 still says big-endian and governs how the numbers are read.
  swapped[4] = ObjKey::kORBFormat;
  ErrorInfo err;
  IOPRef<ORBObjKey> decoded(new ORBObjKey(swapped.data(), swapped.size(), err));
  ASSERT_FALSE(err.IsSet());
  ExpectFields(*decoded.get(), c);
}

TEST(ObjKeyTest, DetermineTypeReadsHeaderAndRefusesForeignOctets) {
  IOPRef<ZEVObjKey> orb(BuildKey(ObjKey::kORBFormat, kKeyCases[1]));
  IOPRef<ZEVObjKey> tessera(BuildKey(ObjKey::kTesseraFormat, kKeyCases[1]));
  std::uint8_t code = 0;
  // Starts at a value the key does not hold, so the 0 expected below must have been written by the
  // call.
  std::uint8_t flag = 9;
  ErrorInfo err;
  ASSERT_TRUE(orb->DetermineType(code, flag, err));
  EXPECT_EQ(code, ObjKey::kORBFormat);
  EXPECT_EQ(flag, 0);
  ASSERT_TRUE(ObjKey::DetermineType(tessera->GetEncapsulation(), code, flag, err));
  EXPECT_EQ(code, ObjKey::kTesseraFormat);
  EXPECT_FALSE(err.IsSet());

  // Six octets suffice here: byte order, the three magic letters, format code and flag. The code
  // and flag are reported as found, even a flag that the key classes refuse.
  const Octets variant = {1, 'K', 'A', 'J', 8, 3};
  IOPRef<ObjKey> plain(new ObjKey(variant.data(), variant.size(), err));
  ASSERT_TRUE(plain->DetermineType(code, flag, err));
  EXPECT_EQ(code, 8);
  EXPECT_EQ(flag, 3);

  struct Foreign {
    const char* name;
    std::string_view octets;
  };
  static constexpr Foreign kForeign[] = {
      {"empty", {}},
      {"short", {"\x01KAJ\x01", 5}},
      {"other magic", {"\x00KAZ\x01\x00\x04\x00", 8}},
      {"byte order 2", {"\x02KAJ\x01\x00\x04\x00", 8}},
      {"another ORB's key", {"\x14\x01\x0f\x00NUP\x00\x00\x00", 11}},
  };
  for (const Foreign& f : kForeign) {
    SCOPED_TRACE(f.name);
    // A refused call must leave its output alone, and 77 makes an overwrite visible.
    code = 77;
    flag = 77;
    ErrorInfo foreign_err;
    EXPECT_FALSE(ObjKey::DetermineType(reinterpret_cast<const std::uint8_t*>(f.octets.data()),
                                       f.octets.size(), code, flag, foreign_err));
    EXPECT_EQ(foreign_err.GetStatus(), IOPStatus::kBadArgument);
    EXPECT_EQ(code, 77);
    // Received from a peer, such octets make a plain key without a status.
    ErrorInfo decode_err;
    // The empty row passes a null pointer with length 0, which has to be accepted like any other
    // octets. Unrecognised keys keep their octets so they can be handed on, hence the length check
    // below.
    IOPRef<ObjKey> key(ObjKeyDecoder::Decode(f.octets.data(), f.octets.size(), decode_err));
    ASSERT_TRUE(key);
    EXPECT_FALSE(decode_err.IsSet());
    EXPECT_EQ(ZEVObjKey::DynamicCast(key.get()), nullptr);
    EXPECT_EQ(key->GetEncapsulation()->Length(), f.octets.size());
  }
  ErrorInfo null_err;
  EXPECT_FALSE(
      ObjKey::DetermineType(static_cast<const Encapsulation*>(nullptr), code, flag, null_err));
  EXPECT_EQ(null_err.GetStatus(), IOPStatus::kBadArgument);
}

TEST(ObjKeyTest, DynamicCastsTellTheClassesApart) {
  ErrorInfo err;
  IOPRef<ObjKey> plain(new ObjKey("xyz", 3, err));
  // These keys are never encoded, so the casts cannot be going by the octets; they must go by the
  // class of the object.
  IOPRef<ZEVObjKey> orb(NewEmptyKey(ObjKey::kORBFormat));
  IOPRef<ZEVObjKey> tessera(NewEmptyKey(ObjKey::kTesseraFormat));
  EXPECT_EQ(ZEVObjKey::DynamicCast(nullptr), nullptr);
  EXPECT_EQ(ZEVObjKey::DynamicCast(plain.get()), nullptr);
  EXPECT_EQ(ORBObjKey::DynamicCast(plain.get()), nullptr);
  EXPECT_EQ(TesseraObjKey::DynamicCast(plain.get()), nullptr);
  EXPECT_EQ(ZEVObjKey::DynamicCast(orb.get()), orb.get());
  EXPECT_EQ(ORBObjKey::DynamicCast(orb.get()), orb.get());
  EXPECT_EQ(TesseraObjKey::DynamicCast(orb.get()), nullptr);
  EXPECT_EQ(TesseraObjKey::DynamicCast(tessera.get()), tessera.get());
  EXPECT_EQ(ORBObjKey::DynamicCast(tessera.get()), nullptr);
}

TEST(ObjKeyTest, TesseraConversionTakesOnlyFormat8Flag0) {
  const KeyCase& c = kKeyCases[4];
  IOPRef<ZEVObjKey> tessera(BuildKey(ObjKey::kTesseraFormat, c));
  IOPRef<ZEVObjKey> orb(BuildKey(ObjKey::kORBFormat, c));
  ErrorInfo err;
  // A key the ORB kept as plain octets.
  IOPRef<ObjKey> plain(
      new ObjKey(tessera->GetEncapsulation()->Data(), tessera->GetEncapsulation()->Length(), err));
  IOPRef<TesseraObjKey> converted(new TesseraObjKey(plain.get(), err));
  ASSERT_FALSE(err.IsSet());
  ExpectFields(*converted.get(), c);

  Octets flagged = EncodingOf(tessera.get());
  // Octet 5 is the flag; everything else in this key is still valid, so the flag alone must cause
  // the refusal.
  flagged[5] = 1;
  IOPRef<ObjKey> flagged_key(new ObjKey(flagged.data(), flagged.size(), err));
  IOPRef<ObjKey> foreign(new ObjKey("\x00\x00\x00\x08", 4, err));
  ASSERT_FALSE(err.IsSet());
  // In turn: no key, a key of the other format, a nonzero flag, and octets too short to hold a
  // header. All give kBadArgument, because here the key itself is the wrong argument; the same
  // flag in raw octets gives kMarshal.
  ObjKey* refused[] = {nullptr, orb.get(), flagged_key.get(), foreign.get()};
  for (ObjKey* key : refused) {
    // EncodingOf dereferences its argument, so the null entry needs a label of its own.
    SCOPED_TRACE(key == nullptr ? "null" : std::to_string(EncodingOf(key).size()));
    ErrorInfo refuse_err;
    IOPRef<TesseraObjKey> none(new TesseraObjKey(key, refuse_err));
    EXPECT_EQ(refuse_err.GetStatus(), IOPStatus::kBadArgument);
    EXPECT_EQ(none->GetOID(), nullptr);
  }
}

TEST(ObjKeyTest, EveryTruncationFailsCleanly) {
  for (std::uint8_t format : kFormats) {
    // Row 4 has every optional field set, so the cuts fall inside each of them as well as in the
    // header.
    IOPRef<ZEVObjKey> made(BuildKey(format, kKeyCases[4]));
    const Octets full = EncodingOf(made.get());
    for (std::size_t length = 0; length < full.size(); ++length) {
      SCOPED_TRACE("format " + std::to_string(format) + " prefix " + std::to_string(length));
      ErrorInfo err;
      IOPRef<ZEVObjKey> key(NewKeyFromOctets(format, full.data(), length, err));
      EXPECT_EQ(err.GetStatus(), IOPStatus::kMarshal);
      // A constructor that fails midway must not leave the fields it had already read.
      EXPECT_EQ(key->GetOID(), nullptr);
      EXPECT_EQ(key->GetExpirationPolicy(), nullptr);
      // From the wire: too short for the header, it is a plain key; with
      // the header, a key of ours that does not decode.
      ErrorInfo wire_err;
      IOPRef<ObjKey> from_wire(ObjKeyDecoder::Decode(full.data(), length, wire_err));
      // The same short octets get two answers: the format's own constructor reports kMarshal,
      // while the decoder cannot tell whose key it is and keeps it as plain octets.
      if (length < ObjKey::kHeaderLength) {
        ASSERT_TRUE(from_wire);
        EXPECT_FALSE(wire_err.IsSet());
        EXPECT_FALSE(from_wire->IsZEV());
      } else {
        EXPECT_FALSE(from_wire);
        EXPECT_EQ(wire_err.GetStatus(), IOPStatus::kMarshal);
      }
    }
  }
}

// Writes a key header with the given field mask; the body follows.
Octets Craft(std::uint8_t format, std::uint8_t mask, void (*body)(CDROutputStream&)) {
  // Big-endian on every host and for both formats, so the octet positions and values patched by
  // the tests hold everywhere.
  CDROutputStream out(CDR::ByteOrder::kBigEndian);
  // In order: byte order, magic, format, flag, key type 6, field mask. The body starts at octet 8,
  // already aligned for a 4-octet count, so with TwoEmptyIds the whole key is 8 + 4 + 4 = 16
  // octets.
  const std::uint8_t header[] = {0, 'K', 'A', 'J', format, 0, 6, mask};
  EXPECT_TRUE(out.WriteOctetArray(header, sizeof header));
  body(out);
  EXPECT_TRUE(out.IsOk());
  return Octets(out.Data(), out.Data() + out.Size());
}

// The object id count and the app id count. Both are present in every key, whatever the mask says.
void TwoEmptyIds(CDROutputStream& out) {
  out.WriteULong(0);
  out.WriteULong(0);
}

// Initialize of a decoded key over octets it must refuse fails with
// MARSHAL and keeps the fields it had.
void ExpectInitializeRefusedKeepingFields(std::uint8_t format, const Octets& refused) {
  IOPRef<ZEVObjKey> good(BuildKey(format, kKeyCases[0]));
  // Replaces the octets under a key that has already decoded, leaving its fields as they were.
  // Initialize then has to read everything before it stores anything: with a trailing octet, for
  // example, the fault appears only after the last field.
  ASSERT_TRUE(good->GetEncapsulation()->Assign(refused.data(), refused.size()));
  ErrorInfo again;
  good->Initialize(again);
  EXPECT_EQ(again.GetStatus(), IOPStatus::kMarshal);
  ExpectFields(*good.get(), kKeyCases[0]);
}

TEST(ObjKeyTest, ForgedKeysFailWithMarshalAndChangeNothing) {
  struct Forgery {
    const char* name;
    std::uint8_t mask;
    // A plain function pointer, which lambdas without captures convert to; this lets the table be
    // constexpr.
    void (*body)(CDROutputStream&);
    // Index into the finished octets, changed after Craft has written them. It reaches faults that
    // the stream would not write itself, such as nonzero padding.
    int patch_at;  // -1: none
    std::uint8_t patch;
  };
  static constexpr Forgery kForgeries[] = {
      {"flipped magic", 0, TwoEmptyIds, 2, 'X'},
      {"byte order 2", 0, TwoEmptyIds, 0, 2},
      {"flag 1", 0, TwoEmptyIds, 5, 1},
      {"unknown field bit", 0x08, TwoEmptyIds, -1, 0},
      {"object id count past the end", 0, [](CDROutputStream& o) { o.WriteULong(0xFFFFFFF0u); }, -1,
       0},
      {"app id count past the end", 0,
       [](CDROutputStream& o) {
         o.WriteULong(0);
         // The object id count fills octets 8 to 11 and this one 12 to 15, so nothing is left for
         // the octets it announces.
         o.WriteULong(0x7FFFFFFFu);
       },
       -1, 0},
      {"app id missing", 0, [](CDROutputStream& o) { o.WriteULong(0); }, -1, 0},
      {"policy cut short", ZEVObjKey::kHasExpirationPolicy,
       [](CDROutputStream& o) {
         o.WriteULong(1);
         o.WriteULong(2);
       },
       -1, 0},
      {"adapter id count past the end", ZEVObjKey::kHasOAId,
       [](CDROutputStream& o) {
         // The characters would start at octet 12, and 12 + 0xFFFFFFFF is 11 in 32 bits. A check
         // on that sum would let the count through; it has to be compared with the octets that
         // remain.
         o.WriteULong(0xFFFFFFFFu);
         TwoEmptyIds(o);
       },
       -1, 0},
      {"adapter id count zero", ZEVObjKey::kHasOAId,
       [](CDROutputStream& o) {
         // A CDR string count includes the terminating zero, so even an empty string has count 1
         // and 0 is not a string.
         o.WriteULong(0);
         TwoEmptyIds(o);
       },
       -1, 0},
      {"adapter id not terminated", ZEVObjKey::kHasOAId,
       [](CDROutputStream& o) {
         o.WriteULong(4);
         // The count covers four octets and the last is 'C', where the terminating zero has to be.
         const std::uint8_t s[] = {'\\', 'A', 'B', 'C'};
         o.WriteOctetArray(s, 4);
         TwoEmptyIds(o);
       },
       -1, 0},
      {"adapter id with an inner zero", ZEVObjKey::kHasOAId,
       [](CDROutputStream& o) {
         o.WriteULong(4);
         // The last octet is a proper terminator, but read as a C string this id ends after the
         // backslash. It would encode again with count 2, giving one id two encodings.
         const std::uint8_t s[] = {'\\', 0, 'B', 0};
         o.WriteOctetArray(s, 4);
         TwoEmptyIds(o);
       },
       -1, 0},
      {"interface id flagged but absent", ZEVObjKey::kHasInterfaceId, TwoEmptyIds, -1, 0},
      // "\A" ends at octet 15; the object id's count is aligned to 16.
      {"padding not zero", ZEVObjKey::kHasOAId,
       [](CDROutputStream& o) {
         // The string's count of 3 lies at octets 8 to 11 and its characters and zero at 12 to 14.
         // Octet 15 is then padding, and the patch puts 0x20 there.
         o.WriteString("\\A");
         TwoEmptyIds(o);
       },
       15, 0x20},
      {"trailing octet", 0,
       [](CDROutputStream& o) {
         // The key is complete at 16 octets; the one added below is the 17th, and a decoder must
         // notice it is left over.
         TwoEmptyIds(o);
         o.WriteOctet(0);
       },
       -1, 0},
  };
  for (std::uint8_t format : kFormats) {
    // The unforged base decodes: each forgery fails for its own reason.
    ErrorInfo base_err;
    const Octets base = Craft(format, 0, TwoEmptyIds);
    IOPRef<ZEVObjKey> base_key(NewKeyFromOctets(format, base.data(), base.size(), base_err));
    ASSERT_FALSE(base_err.IsSet());

    for (const Forgery& f : kForgeries) {
      SCOPED_TRACE(std::string(f.name) + " format " + std::to_string(format));
      Octets forged = Craft(format, f.mask, f.body);
      if (f.patch_at >= 0) forged[f.patch_at] = f.patch;
      ErrorInfo err;
      IOPRef<ZEVObjKey> key(NewKeyFromOctets(format, forged.data(), forged.size(), err));
      EXPECT_EQ(err.GetStatus(), IOPStatus::kMarshal);
      EXPECT_EQ(key->GetOID(), nullptr);

      ExpectInitializeRefusedKeepingFields(format, forged);
    }
  }
  // The other format's octets are not this class's key.
  ErrorInfo err;
  // These octets decode as a Tessera key, so only the format code at octet 4 stands in the way of
  // the ORB class.
  const Octets tessera = Craft(ObjKey::kTesseraFormat, 0, TwoEmptyIds);
  IOPRef<ORBObjKey> orb(new ORBObjKey(tessera.data(), tessera.size(), err));
  EXPECT_EQ(err.GetStatus(), IOPStatus::kMarshal);
  ErrorInfo null_err;
  IOPRef<ORBObjKey> none(new ORBObjKey(static_cast<Encapsulation*>(nullptr), null_err));
  EXPECT_EQ(null_err.GetStatus(), IOPStatus::kBadArgument);
}

TEST(ObjKeyTest, OnlyDefinedKeyTypesDecode) {
  for (std::uint8_t format : kFormats) {
    // An unsigned counter, since a std::uint8_t would wrap from 255 to 0 and the loop would not
    // end.
    for (unsigned type = 0; type <= 255; ++type) {
      SCOPED_TRACE("type " + std::to_string(type) + " format " + std::to_string(format));
      const bool defined = type >= 1 && type <= 7;
      Octets octets = Craft(format, 0, TwoEmptyIds);
      // Octet 6 is the key type that Craft sets to 6; the rest stays valid, so the type alone
      // decides the outcome.
      octets[6] = static_cast<std::uint8_t>(type);
      ErrorInfo err;
      IOPRef<ZEVObjKey> key(NewKeyFromOctets(format, octets.data(), octets.size(), err));
      // Status 0 means that no error was set.
      EXPECT_EQ(err.GetStatus(), defined ? 0u : IOPStatus::kMarshal);
      EXPECT_EQ(key->GetOID() != nullptr, defined);
      ErrorInfo wire_err;
      IOPRef<ObjKey> from_wire(ObjKeyDecoder::Decode(octets.data(), octets.size(), wire_err));
      EXPECT_EQ(static_cast<bool>(from_wire), defined);
      EXPECT_EQ(wire_err.GetStatus(), defined ? 0u : IOPStatus::kMarshal);
      if (defined) {
        ASSERT_NE(ZEVObjKey::DynamicCast(from_wire.get()), nullptr);
        EXPECT_EQ(ZEVObjKey::DynamicCast(from_wire.get())->GetKeyType(), type);
        continue;
      }
      // Made locally, such a key does not encode.
      ExpectInitializeRefusedKeepingFields(format, octets);
      IOPRef<ZEVObjKey> made(NewEmptyKey(format));
      made->SetKeyType(static_cast<std::uint8_t>(type));
      ErrorInfo encode_err;
      made->Encode(encode_err);
      EXPECT_EQ(encode_err.GetStatus(), IOPStatus::kBadArgument);
      // A refused Encode leaves no partial octets behind.
      EXPECT_TRUE(made->GetEncapsulation()->IsEmpty());
    }
  }
}

// One object, one encoding: whatever octet of a key is changed (the byte
// order aside, which GIOP leaves to the writer), the result either does
// not decode or is the encoding of the key it decodes to.
TEST(ObjKeyTest, EveryDecodableKeyIsItsOwnEncoding) {
  for (std::uint8_t format : kFormats) {
    for (const KeyCase& c : kKeyCases) {
      IOPRef<ZEVObjKey> made(BuildKey(format, c));
      const Octets original = EncodingOf(made.get());
      for (std::size_t at = 1; at < original.size(); ++at) {
        for (std::uint8_t value : {0x00, 0x01, 0x20, 0x80, 0xFF}) {
          // Writing the value already there would only test the original key again.
          if (original[at] == value) continue;
          Octets changed = original;
          changed[at] = value;
          ErrorInfo err;
          IOPRef<ZEVObjKey> key(NewKeyFromOctets(format, changed.data(), changed.size(), err));
          // Both outcomes occur. In the "user persistent" row octet 6 is key type 6: changed to
          // 0x01 it is another defined type and the key decodes, changed to 0x20 it is type 32 and
          // is refused.
          if (err.IsSet()) {
            EXPECT_EQ(err.GetStatus(), IOPStatus::kMarshal);
            continue;
          }
          key->Encode(err);
          ASSERT_FALSE(err.IsSet());
          // Compares with the changed octets, not the original ones: the key now holds the changed
          // value and must write exactly that.
          EXPECT_EQ(EncodingOf(key.get()), changed)
              << c.name << " format " << int{format} << " octet " << at << " = " << int{value};
        }
      }
    }
  }
}

TEST(ObjKeyTest, EncodeRefusesAnIdThatWouldDecodeDifferently) {
  IOPRef<ZEVObjKey> key(NewEmptyKey(ObjKey::kORBFormat));
  key->SetKeyType(4);
  // Writes into the key's string with an explicit length of 11, so the zero at index 5 gets in.
  // SetInterfaceId takes a bare char pointer and has no length to carry it.
  ASSERT_TRUE(key->GetInterfaceIdString().Dup("IDL:A\0B:1.0", 11));
  ErrorInfo err;
  key->Encode(err);
  EXPECT_EQ(err.GetStatus(), IOPStatus::kBadArgument);
  EXPECT_TRUE(key->GetEncapsulation()->IsEmpty());
}

TEST(ObjKeyTest, KeyHoldsOneReferenceToEachPartAndDropsItOnReplaceAndRelease) {
  IOPRef<OID> first(new OID("one", 3, 1));
  IOPRef<OID> second(new OID("two", 3, 1));
  IOPRef<ExpirationPolicy> policy(new ExpirationPolicy());
  {
    // The inner block ends the key's life before the last three checks, while the parts are still
    // held by the test.
    IOPRef<ZEVObjKey> key(NewEmptyKey(ObjKey::kTesseraFormat));
    key->SetOID(first.get());
    key->SetAppOID(second.get());
    key->SetExpirationPolicy(policy.get());
    // One reference is the test's IOPRef, the other the key's.
    EXPECT_EQ(first->GetReferenceCount(), 2u);
    EXPECT_EQ(second->GetReferenceCount(), 2u);
    EXPECT_EQ(policy->GetReferenceCount(), 2u);
    key->SetOID(second.get());
    EXPECT_EQ(first->GetReferenceCount(), 1u);
    // Three holders now: the test, the key's app id and its object id. The first OID has gone back
    // to the test's reference alone.
    EXPECT_EQ(second->GetReferenceCount(), 3u);
    EXPECT_EQ(key->GetObjectId().Get(), second->GetBytes());
    // Setting the OID it already holds must leave the count where it was, neither leaking a
    // reference nor losing one.
    key->SetOID(second.get());  // the same OID again
    EXPECT_EQ(second->GetReferenceCount(), 3u);
    key->SetExpirationPolicy(nullptr);
    EXPECT_EQ(policy->GetReferenceCount(), 1u);
    // Set again so that the key holds a policy when it is destroyed, and the release there is
    // checked as well.
    key->SetExpirationPolicy(policy.get());
  }
  EXPECT_EQ(first->GetReferenceCount(), 1u);
  EXPECT_EQ(second->GetReferenceCount(), 1u);
  EXPECT_EQ(policy->GetReferenceCount(), 1u);
}

}  // namespace
