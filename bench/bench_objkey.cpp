// Object key and reference costs on the request path: decoding a received
// key, encoding a new one, making an OID, against a baseline of copying the
// key's octets into a new heap buffer (the least any decoder that keeps the
// key must do).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "orbcore/base/ErrorInfo.h"
#include "orbcore/ref/ExpirationPolicy.h"
#include "orbcore/ref/IOR.h"
#include "orbcore/ref/OID.h"
#include "orbcore/ref/ORBObjKey.h"
#include "orbcore/ref/ObjKey.h"
#include "orbcore/ref/ObjKeyDecoder.h"

namespace {

// The key the root POA makes for a transient object: type 4, a 19-octet
// system id, an interface id and an expiration policy.
ORBObjKey* MakeRootKey() {
  ErrorInfo err;
  auto* key = new ORBObjKey(err);
  key->SetKeyType(4);
  const char id[] =
      "KAJ\x03"
      "123456789012345";
  IOPRef<OID> oid(new OID(id, 19, 1));
  key->SetOID(oid.get());
  (void)key->SetInterfaceId("IDL:Bench/Echo:1.0");
  IOPRef<ExpirationPolicy> policy(new ExpirationPolicy());
  policy->SetKind(ExpirationPolicy::kIncarnation);
  key->SetExpirationPolicy(policy.get());
  key->Encode(err);
  return key;
}

// Baseline: a heap copy of the key octets.
void BM_CopyKeyOctets(benchmark::State& state) {
  IOPRef<ORBObjKey> key(MakeRootKey());
  const Encapsulation* e = key->GetEncapsulation();
  for (auto _ : state) {
    auto* copy = new std::uint8_t[e->Length()];
    std::memcpy(copy, e->Data(), e->Length());
    benchmark::DoNotOptimize(copy);
    delete[] copy;
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * e->Length()));
}
BENCHMARK(BM_CopyKeyOctets);

// A received key into an ORBObjKey with every field validated and copied.
void BM_DecodeKey(benchmark::State& state) {
  IOPRef<ORBObjKey> key(MakeRootKey());
  const Encapsulation* e = key->GetEncapsulation();
  for (auto _ : state) {
    ErrorInfo err;
    ObjKey* decoded = ObjKeyDecoder::Decode(e->Data(), e->Length(), err);
    benchmark::DoNotOptimize(decoded);
    decoded->Release();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * e->Length()));
}
BENCHMARK(BM_DecodeKey);

// Encoding a key's fields into its encapsulation (once per new reference).
void BM_EncodeKey(benchmark::State& state) {
  IOPRef<ORBObjKey> key(MakeRootKey());
  for (auto _ : state) {
    ErrorInfo err;
    key->Encode(err);
    benchmark::DoNotOptimize(key->GetEncapsulation()->Data());
  }
}
BENCHMARK(BM_EncodeKey);

// An OID with a private copy: inline up to 24 octets, a second allocation
// beyond.
void BM_MakeOID(benchmark::State& state) {
  const std::string id(static_cast<std::size_t>(state.range(0)), 'x');
  for (auto _ : state) {
    OID* oid = new OID(id.data(), static_cast<std::uint32_t>(id.size()), 1);
    benchmark::DoNotOptimize(oid->GetNumericId());
    oid->Release();
  }
}
BENCHMARK(BM_MakeOID)->Arg(19)->Arg(64);

// A stringified reference parsed (string_to_object's core).
void BM_ParseIORString(benchmark::State& state) {
  IOPRef<ORBObjKey> key(MakeRootKey());
  IOPRef<IOR> ior(new IOR());
  ErrorInfo err;
  (void)ior->SetTypeId("IDL:Bench/Echo:1.0");
  ior->AddIIOPProfile("127.0.0.1", 2809, key->GetEncapsulation()->Data(),
                      key->GetEncapsulation()->Length(), err);
  IOPString text;
  (void)ior->ToString(text, err);
  for (auto _ : state) {
    IOR* parsed = IOR::FromString(text.Get(), err);
    benchmark::DoNotOptimize(parsed);
    parsed->Release();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.Length()));
}
BENCHMARK(BM_ParseIORString);

}  // namespace
