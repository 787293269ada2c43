// The minisign key and signature readers and verification. Input: the text of a
// signature file, optionally followed by a NUL byte and the signed data (the genuine
// data when absent); the whole input is also read as a public-key file.
// Checks: nothing crashes; a signature verifies only for the genuine data with one of
// the two genuine signatures (pre-hashed or legacy), unchanged in every field.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/base64.hpp"
#include "updater/minisign.hpp"

namespace {

using namespace velmora::updater;

constexpr std::string_view kPublicKey =
    "untrusted comment: minisign public key 60CA088C93BAA0EA\n"
    "RWTqoLqTjAjKYL22u2Vdyew8ME3dAxNBueQfLoduL19jxjANCedibiIb\n";
constexpr std::string_view kPrehashed =
    "untrusted comment: signature from minisign secret key\n"
    "RUTqoLqTjAjKYNixOSOuY+lwnjtbRIabtiUPz5FBW/t2KLWiODaCbPvvj5sG08Knb6PDvt6TCKqQqHTUWqhzlM0mhdOj9fX35ws=\n"
    "trusted comment: timestamp:1 file:data\n"
    "Rr76O4Rd2Skyiv4NqcwrPTsZalfdMDir5JlWai5L1z1z3FsAYXRcn/u8ck+b3cqV3BeG9z7BSE6qViLdjUSvDg==\n";
constexpr std::string_view kLegacy =
    "untrusted comment: signature from minisign secret key\n"
    "RWTqoLqTjAjKYAofZfFW0n3P+f9Nkrad8EkfyZWvK3UlxroS7l4tijvIQeq2iyrfvpCg+J88A2hAsh/FpzjnBfi1JYyRxcakWQI=\n"
    "trusted comment: legacy\n"
    "tBh7rw7ltehK2oU1KD+Kwd3RUuMveZfIXrgFS64iQvvjlJ3s2T8iLdAigZUcvBMEAO6UAsgeszPdH4v1h6QSDw==\n";
constexpr std::string_view kData = "velmora installer bytes";

std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

bool same(const MinisignSignature& a, const MinisignSignature& b) {
  return a.prehashed == b.prehashed && a.key_id == b.key_id && a.signature == b.signature &&
         a.trusted_comment == b.trusted_comment && a.global_signature == b.global_signature;
}

struct Genuine {
  MinisignPublicKey key;
  MinisignSignature prehashed, legacy;
};

const Genuine& genuine() {
  static const Genuine g = [] {
    auto key = parse_public_key(kPublicKey);
    auto pre = parse_signature(kPrehashed);
    auto legacy = parse_signature(kLegacy);
    if (!key || !pre || !legacy) std::abort();
    if (!verify(*key, *pre, bytes_of(kData)) || !verify(*key, *legacy, bytes_of(kData))) std::abort();
    return Genuine{*key, *pre, *legacy};
  }();
  return g;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const Genuine& g = genuine();
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  (void)parse_public_key(input);

  const auto nul = input.find('\0');
  const std::string_view sig_text = input.substr(0, nul);
  const std::string_view signed_data = nul == std::string_view::npos ? kData : input.substr(nul + 1);

  if (auto sig = parse_signature(sig_text)) {
    if (verify(g.key, *sig, bytes_of(signed_data))) {
      if (signed_data != kData || !(same(*sig, g.prehashed) || same(*sig, g.legacy))) std::abort();
    }
  }
  const std::string key64 = velmora::platform::base64_encode(bytes_of(kPublicKey));
  const std::string sig64 = velmora::platform::base64_encode(bytes_of(sig_text));
  if (verify_base64(key64, sig64, bytes_of(signed_data))) {
    auto sig = parse_signature(sig_text);
    if (!sig || signed_data != kData || !(same(*sig, g.prehashed) || same(*sig, g.legacy))) std::abort();
  }
  // The input as the key: nothing it holds verifies the genuine signature unless it
  // is the genuine key.
  const std::string any_key64 = velmora::platform::base64_encode(bytes_of(sig_text));
  if (verify_base64(any_key64, velmora::platform::base64_encode(bytes_of(kPrehashed)), bytes_of(kData))) {
    auto key = parse_public_key(sig_text);
    if (!key || key->key != g.key.key || key->key_id != g.key.key_id) std::abort();
  }
  return 0;
}
