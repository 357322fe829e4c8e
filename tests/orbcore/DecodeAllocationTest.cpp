// Out of memory while decoding what a peer sent: every allocation of each
// decode path is failed in turn, and each failure must be told as 98364
// (NO_MEMORY), never as malformed input (MARSHAL, INV_OBJREF), and leave
// nothing behind.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "orbcore/base/ErrorInfo.h"
#include "orbcore/base/IOPStatus.h"
#include "orbcore/base/IOPString.h"
#include "orbcore/corba/CORBAException.h"
#include "orbcore/corba/CORBAObject.h"
#include "orbcore/orb/CORBAORB.h"
#include "orbcore/ref/ExpirationPolicy.h"
#include "orbcore/ref/IOR.h"
#include "orbcore/ref/OID.h"
#include "orbcore/ref/ORBObjKey.h"
#include "orbcore/ref/ObjKey.h"
#include "orbcore/ref/ObjKeyDecoder.h"
#include "orbcore/ref/ObjRef.h"
#include "orbcore/ref/TesseraObjKey.h"
#include "support/AllocationFailure.h"

namespace {

using Octets = std::vector<std::uint8_t>;

std::uint32_t StatusOf(const ErrorInfo& err) { return err.IsSet() ? err.GetStatus() : 0; }

// The status of an operation that made something (or not): a failure
// without a status counts as a fault of its own (1).
std::uint32_t Outcome(bool made, const ErrorInfo& err) {
  if (made) return StatusOf(err);
  return err.IsSet() ? err.GetStatus() : 1u;
}

// Every allocation `op` makes, failed in turn, gives 98364.
template <typename Op>
void ExpectEveryFailureIsNoMemory(Op op) {
  const long runs = ForEachAllocationFailure(op, [](long skip, std::uint32_t status) {
    EXPECT_EQ(status, IOPStatus::kNoMemory) << "allocation " << skip;
  });
  EXPECT_GT(runs, 0);
  // Unarmed, the same operation succeeds.
  EXPECT_EQ(op(), 0u);
}

// A key of ours with every field: each decoded field is an allocation.
Octets FullKey(std::uint8_t format) {
  ErrorInfo err;
  IOPRef<ZEVObjKey> key(format == ObjKey::kORBFormat ? static_cast<ZEVObjKey*>(new ORBObjKey(err))
                                                     : new TesseraObjKey());
  key->SetKeyType(6);
  EXPECT_TRUE(key->SetOAId("\\_POA\\A"));
  EXPECT_TRUE(key->SetInterfaceId("IDL:Echo:1.0"));
  IOPRef<OID> oid(new OID("object id longer than the inline buffer", 39, 1));
  key->SetOID(oid.get());
  IOPRef<OID> app(new OID("app", 3, 1));
  key->SetAppOID(app.get());
  IOPRef<ExpirationPolicy> policy(new ExpirationPolicy());
  policy->SetKind(ExpirationPolicy::kIncarnation);
  key->SetExpirationPolicy(policy.get());
  key->Encode(err);
  EXPECT_FALSE(err.IsSet());
  const Encapsulation* e = key->GetEncapsulation();
  return Octets(e->Data(), e->Data() + e->Length());
}

// A stringified IOR with one IIOP profile carrying `key`.
std::string StringifiedIOR(const Octets& key) {
  IOPRef<IOR> ior(new IOR());
  EXPECT_TRUE(ior->SetTypeId("IDL:Echo:1.0"));
  ErrorInfo err;
  ior->AddIIOPProfile("peer.example", 5000, key.data(), key.size(), err);
  IOPString text;
  EXPECT_TRUE(ior->ToString(text, err));
  EXPECT_FALSE(err.IsSet());
  return text.Get();
}

constexpr std::uint8_t kFormats[] = {ObjKey::kORBFormat, ObjKey::kTesseraFormat};

TEST(DecodeAllocationTest, StringifiedReferenceAndItsProfiles) {
  const std::string text = StringifiedIOR(FullKey(ObjKey::kORBFormat));
  ExpectEveryFailureIsNoMemory([&] {
    ErrorInfo err;
    IOPRef<IOR> ior(IOR::FromString(text.c_str(), err));
    return Outcome(static_cast<bool>(ior), err);
  });

  // The profile octets added as they came.
  ErrorInfo err;
  IOPRef<IOR> parsed(IOR::FromString(text.c_str(), err));
  ASSERT_TRUE(parsed);
  const Octets profile(parsed->GetProfileData(0),
                       parsed->GetProfileData(0) + parsed->GetProfileLength(0));
  ExpectEveryFailureIsNoMemory([&] {
    IOPRef<IOR> ior(new (std::nothrow) IOR());
    if (!ior) return IOPStatus::kNoMemory;
    ErrorInfo add_err;
    ior->AddProfile(IOR::kTagInternetIOP, profile.data(), profile.size(), add_err);
    // A failed add leaves the reference without the profile.
    if (add_err.IsSet() && (ior->GetProfileCount() != 0 || ior->HasIIOPProfile())) return 1u;
    return StatusOf(add_err);
  });
}

TEST(DecodeAllocationTest, KeysFromTheirOctetsInEveryWay) {
  for (std::uint8_t format : kFormats) {
    SCOPED_TRACE(static_cast<int>(format));
    const Octets octets = FullKey(format);
    ExpectEveryFailureIsNoMemory([&] {
      ErrorInfo err;
      IOPRef<ObjKey> key(ObjKeyDecoder::Decode(octets.data(), octets.size(), err));
      if (key && ZEVObjKey::DynamicCast(key.get()) == nullptr) return 1u;
      return Outcome(static_cast<bool>(key), err);
    });
    ErrorInfo err;
    IOPRef<ObjKey> plain(new ObjKey(octets.data(), octets.size(), err));
    ExpectEveryFailureIsNoMemory([&] {
      ErrorInfo made;
      ZEVObjKey* decoded = nullptr;
      if (format == ObjKey::kORBFormat) {
        decoded = new (std::nothrow) ORBObjKey(plain->GetEncapsulation(), made);
      } else {
        decoded = new (std::nothrow) TesseraObjKey(plain.get(), made);
      }
      IOPRef<ZEVObjKey> key(decoded);
      if (!key) return IOPStatus::kNoMemory;
      // A key that failed to decode holds no fields.
      if (made.IsSet() && key->GetOID() != nullptr) return 1u;
      return StatusOf(made);
    });
  }
}

TEST(DecodeAllocationTest, ReferenceRecordAndStringToObject) {
  for (std::uint8_t format : kFormats) {
    SCOPED_TRACE(static_cast<int>(format));
    const std::string text = StringifiedIOR(FullKey(format));
    ErrorInfo err;
    IOPRef<IOR> ior(IOR::FromString(text.c_str(), err));
    ASSERT_TRUE(ior);
    ExpectEveryFailureIsNoMemory([&] {
      ErrorInfo made;
      IOPRef<ObjRef> ref(ObjRef::FromIOR(nullptr, ior.get(), made));
      if (ref && ZEVObjKey::DynamicCast(ref->GetObjKey()) == nullptr) return 1u;
      return Outcome(static_cast<bool>(ref), made);
    });
  }

  int argc = 1;
  char prog[] = "prog";
  char* argv[] = {prog, nullptr};
  CORBA::ORB_var orb = CORBA::ORB_init(argc, argv, "decode-allocation");
  const std::string text = StringifiedIOR(FullKey(ObjKey::kTesseraFormat));
  ExpectEveryFailureIsNoMemory([&]() -> std::uint32_t {
    try {
      CORBA::Object_var obj = orb->string_to_object(text.c_str());
      return obj.in() != nullptr ? 0u : 1u;
    } catch (const CORBA::NO_MEMORY& e) {
      return e.minor();
    } catch (const CORBA::SystemException& e) {
      return e.minor() != 0 ? e.minor() : 1u;
    } catch (...) {
      return 1u;
    }
  });
  orb->destroy();
}

}  // namespace
