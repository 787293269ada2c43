/*
 * Reads minisign public-key and signature files and checks Ed25519 signatures with OpenSSL EVP.
 * verify_base64 decodes both files from base64 and requires UTF-8 text. It then parses each with
 * lines_of and decode into fixed-size arrays and hands them to verify. verify compares key
 * identifiers first, then checks the data signature (over a BLAKE2b-512 digest when prehashed).
 * Last it checks the global signature that binds the trusted comment.
 */
#include "updater/minisign.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "platform/base64.hpp"
#include "platform/utf8.hpp"

namespace velmora::updater {
namespace {

// Only the prefixes are checked. The comment text after them is free and is not otherwise read.
constexpr std::string_view kUntrusted = "untrusted comment: ";
constexpr std::string_view kTrusted = "trusted comment: ";

// Splits into lines; a final newline ends the last line rather than starting an empty one.
std::vector<std::string_view> lines_of(std::string_view text) {
  // "a\r\nb\n" gives ["a","b"] and empty text gives no lines. "a\n\n" gives ["a",""], so a
  // trailing blank line counts toward the line totals checked below.
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return lines;
}

// Prefixes the base64 error with the name of the field that failed.
platform::Result<std::vector<std::uint8_t>> decode(std::string_view b64, std::string_view what) {
  auto bytes = platform::base64_decode(b64);
  if (!bytes) return platform::fail(std::string(what) + " is not valid base64: " + bytes.error().message);
  return bytes;
}

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

// Ed25519 is one-shot: the digest in the init call is null and the whole message goes to
// EVP_DigestVerify. Any setup failure returns false, so verify reports it as a failed signature.
bool ed25519_verify(const std::array<std::uint8_t, 32>& public_key, std::span<const std::uint8_t, 64> signature,
                    std::span<const std::uint8_t> message) {
  std::unique_ptr<EVP_PKEY, PkeyFree> pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, public_key.data(), public_key.size()));
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  if (!pkey || !ctx) return false;
  if (EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) return false;
  return EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), message.data(), message.size()) == 1;
}

// BLAKE2b-512 of the data into out, as used by prehashed "ED" signatures.
bool blake2b512(std::span<const std::uint8_t> data, std::array<std::uint8_t, 64>& out) {
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_blake2b512(), nullptr) != 1) return false;
  // Fed in pieces so no length has to fit an int anywhere below.
  constexpr std::size_t kPiece = std::size_t{1} << 30;
  for (std::size_t off = 0; off < data.size(); off += kPiece) {
    if (EVP_DigestUpdate(ctx.get(), data.data() + off, std::min(kPiece, data.size() - off)) != 1) return false;
  }
  // The output length is also checked, so a digest that is not 64 bytes fails rather than leaving
  // part of out unset.
  unsigned int len = 0;
  return EVP_DigestFinal_ex(ctx.get(), out.data(), &len) == 1 && len == out.size();
}

}  // namespace

// The decoded key is 42 bytes: the algorithm "Ed" (2), the key identifier (8), then the Ed25519
// public key (32).
platform::Result<MinisignPublicKey> parse_public_key(std::string_view text) {
  auto lines = lines_of(text);
  if (lines.size() != 2) return platform::fail("public key: expected a comment line and a key line");
  if (!lines[0].starts_with(kUntrusted)) return platform::fail("public key: missing untrusted comment");
  auto bytes = decode(lines[1], "public key");
  if (!bytes) return std::unexpected(bytes.error());
  if (bytes->size() != 42) return platform::fail("public key: wrong length");
  if ((*bytes)[0] != 'E' || (*bytes)[1] != 'd') return platform::fail("public key: unsupported algorithm");
  MinisignPublicKey key;
  std::copy_n(bytes->begin() + 2, 8, key.key_id.begin());
  std::copy_n(bytes->begin() + 10, 32, key.key.begin());
  return key;
}

// The decoded signature is 74 bytes: the algorithm (2), the key identifier (8), then the Ed25519
// signature (64). The fourth line holds a separate 64-byte global signature.
platform::Result<MinisignSignature> parse_signature(std::string_view text) {
  auto lines = lines_of(text);
  if (lines.size() != 4) return platform::fail("signature: expected four lines");
  if (!lines[0].starts_with(kUntrusted)) return platform::fail("signature: missing untrusted comment");
  if (!lines[2].starts_with(kTrusted)) return platform::fail("signature: missing trusted comment");
  auto sig = decode(lines[1], "signature");
  if (!sig) return std::unexpected(sig.error());
  if (sig->size() != 74) return platform::fail("signature: wrong length");
  MinisignSignature s;
  if ((*sig)[0] == 'E' && (*sig)[1] == 'D') {
    s.prehashed = true;
  } else if ((*sig)[0] == 'E' && (*sig)[1] == 'd') {
    s.prehashed = false;
  } else {
    return platform::fail("signature: unsupported algorithm");
  }
  std::copy_n(sig->begin() + 2, 8, s.key_id.begin());
  std::copy_n(sig->begin() + 10, 64, s.signature.begin());
  // The trusted comment is kept byte for byte after the prefix, because the global signature
  // covers exactly these bytes.
  s.trusted_comment = std::string(lines[2].substr(kTrusted.size()));
  auto global = decode(lines[3], "global signature");
  if (!global) return std::unexpected(global.error());
  if (global->size() != 64) return platform::fail("global signature: wrong length");
  std::copy_n(global->begin(), 64, s.global_signature.begin());
  return s;
}

platform::Result<void> verify(const MinisignPublicKey& key, const MinisignSignature& sig,
                              std::span<const std::uint8_t> data) {
  // A key-identifier mismatch fails before any cryptographic work.
  if (key.key_id != sig.key_id) return platform::fail("the signature was made with another key");
  bool ok;
  if (sig.prehashed) {
    std::array<std::uint8_t, 64> digest{};
    if (!blake2b512(data, digest)) return platform::fail("BLAKE2b-512 is not available");
    // For "ED", Ed25519 is checked over the 64-byte digest, not over the data itself.
    ok = ed25519_verify(key.key, sig.signature, digest);
  } else {
    ok = ed25519_verify(key.key, sig.signature, data);
  }
  if (!ok) return platform::fail("signature verification failed");

  // The global message is the 64 signature bytes followed by the trusted comment. Checking it ties
  // the comment to this particular signature.
  std::vector<std::uint8_t> global_message(sig.signature.begin(), sig.signature.end());
  global_message.insert(global_message.end(), sig.trusted_comment.begin(), sig.trusted_comment.end());
  if (!ed25519_verify(key.key, sig.global_signature, global_message)) {
    return platform::fail("trusted comment verification failed");
  }
  return {};
}

platform::Result<void> verify_base64(std::string_view public_key_base64, std::string_view signature_base64,
                                     std::span<const std::uint8_t> data) {
  if (public_key_base64.empty()) return platform::fail("no update public key is configured");
  auto key_bytes = decode(public_key_base64, "public key");
  if (!key_bytes) return std::unexpected(key_bytes.error());
  auto sig_bytes = decode(signature_base64, "signature");
  if (!sig_bytes) return std::unexpected(sig_bytes.error());
  // The decoded bytes are viewed as text without copying. They must be valid UTF-8 before they are
  // split into lines.
  std::string_view key_text(reinterpret_cast<const char*>(key_bytes->data()), key_bytes->size());
  std::string_view sig_text(reinterpret_cast<const char*>(sig_bytes->data()), sig_bytes->size());
  if (!platform::is_valid_utf8(key_text)) return platform::fail("public key is not UTF-8");
  if (!platform::is_valid_utf8(sig_text)) return platform::fail("signature is not UTF-8");
  auto key = parse_public_key(key_text);
  if (!key) return std::unexpected(key.error());
  auto sig = parse_signature(sig_text);
  if (!sig) return std::unexpected(sig.error());
  return verify(*key, *sig, data);
}

}  // namespace velmora::updater
