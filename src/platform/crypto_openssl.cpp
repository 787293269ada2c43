/*
 * Provides SHA-256 and AES-256-GCM through OpenSSL's EVP interface. The hash and the cipher are
 * fetched once into function-local statics, and every call reuses them. Each one-shot seal or open
 * builds a fresh context, and a unique_ptr frees it on every return path. Inputs longer than 1 GiB
 * are fed in pieces, because EVP takes int lengths. GcmOpener keeps one decrypt context across
 * calls and latches the first failure in status_; it is meant to be constructed, given any number
 * of update calls, then finished once.
 */
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <climits>
#include <memory>

#include "platform/crypto.hpp"

namespace velmora::platform {
namespace {

// Deleter that lets unique_ptr free the context on each early return below.
struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

// EVP lengths are int: feed longer inputs in pieces.
constexpr std::size_t kChunk = 1u << 30;

// With a null output pointer, EVP takes the bytes as additional authenticated data. Empty aad
// skips the loop and returns true; 3 GiB of aad takes three calls of 2^30 bytes.
bool feed_aad(EVP_CIPHER_CTX* ctx, std::span<const std::uint8_t> aad, bool encrypt) {
  for (std::size_t off = 0; off < aad.size(); off += kChunk) {
    int len = static_cast<int>(std::min(kChunk, aad.size() - off));
    int outl = 0;
    int ok = encrypt ? EVP_EncryptUpdate(ctx, nullptr, &outl, aad.data() + off, len)
                     : EVP_DecryptUpdate(ctx, nullptr, &outl, aad.data() + off, len);
    if (ok != 1) return false;
  }
  return true;
}

// Fetched once: the implicit fetch behind EVP_sha256() costs more than hashing a
// namespace, and every store operation hashes one.
const EVP_MD* sha256_md() {
  // The static is initialised once, even across threads, and kept for the life of the process; a
  // null fetch falls back to the built-in digest.
  static EVP_MD* const md = EVP_MD_fetch(nullptr, "SHA2-256", nullptr);
  return md ? md : EVP_sha256();
}

// Likewise for the cipher: every seal and every open would otherwise look it up anew.
const EVP_CIPHER* aes_256_gcm() {
  static EVP_CIPHER* const cipher = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
  return cipher ? cipher : EVP_aes_256_gcm();
}

}  // namespace

Sha256Digest sha256(std::span<const std::uint8_t> bytes) {
  Sha256Digest digest{};
  unsigned int len = 0;
  // One-shot digest straight into the 32-byte array; len is not used afterwards.
  EVP_Digest(bytes.data(), bytes.size(), digest.data(), &len, sha256_md(), nullptr);
  return digest;
}

Sha256Digest sha256(std::string_view text) {
  return sha256(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

GcmStatus aes256gcm_seal(std::span<const std::uint8_t> key, std::span<const std::uint8_t> nonce,
                         std::span<const std::uint8_t> aad, std::span<const std::uint8_t> plaintext,
                         std::uint8_t* out) {
  // The key length is checked before any context is made, so a wrong-sized key costs no
  // allocation.
  if (key.size() != kGcmKeyBytes) return GcmStatus::key_refused;
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return GcmStatus::failed;
  // The cipher is set without a key or nonce first, so that a non-default nonce length can be set
  // before both are loaded at 163.
  if (EVP_EncryptInit_ex(ctx.get(), aes_256_gcm(), nullptr, nullptr, nullptr) != 1) return GcmStatus::failed;
  if (nonce.size() != kGcmNonceBytes &&
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(nonce.size()), nullptr) != 1)
    return GcmStatus::failed;
  if (EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), nonce.data()) != 1) return GcmStatus::key_refused;
  if (!feed_aad(ctx.get(), aad, true)) return GcmStatus::failed;
  std::size_t written = 0;
  // In GCM each update writes as many bytes as it reads, so the ciphertext fills out[0,
  // plaintext.size()).
  for (std::size_t off = 0; off < plaintext.size(); off += kChunk) {
    int len = static_cast<int>(std::min(kChunk, plaintext.size() - off));
    int outl = 0;
    if (EVP_EncryptUpdate(ctx.get(), out + written, &outl, plaintext.data() + off, len) != 1) return GcmStatus::failed;
    written += static_cast<std::size_t>(outl);
  }
  int outl = 0;
  // The final call adds no bytes in GCM, so written stays at plaintext.size().
  if (EVP_EncryptFinal_ex(ctx.get(), out + written, &outl) != 1) return GcmStatus::failed;
  written += static_cast<std::size_t>(outl);
  // The tag goes straight after the ciphertext, making plaintext.size() + 16 bytes in all.
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kGcmTagBytes, out + written) != 1) return GcmStatus::failed;
  return GcmStatus::ok;
}

GcmStatus aes256gcm_open(std::span<const std::uint8_t> key, std::span<const std::uint8_t> nonce,
                         std::span<const std::uint8_t> aad, std::span<const std::uint8_t> sealed,
                         std::uint8_t* out) {
  if (key.size() != kGcmKeyBytes) return GcmStatus::key_refused;
  // A 40-byte input gives text_len 24 and a tag in bytes 24..39. An input of exactly 16 bytes
  // gives no ciphertext, and only the tag is checked.
  if (sealed.size() < kGcmTagBytes) return GcmStatus::failed;
  const std::size_t text_len = sealed.size() - kGcmTagBytes;
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return GcmStatus::failed;
  if (EVP_DecryptInit_ex(ctx.get(), aes_256_gcm(), nullptr, nullptr, nullptr) != 1) return GcmStatus::failed;
  if (nonce.size() != kGcmNonceBytes &&
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(nonce.size()), nullptr) != 1)
    return GcmStatus::failed;
  if (EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), nonce.data()) != 1) return GcmStatus::key_refused;
  if (!feed_aad(ctx.get(), aad, false)) return GcmStatus::failed;
  std::size_t written = 0;
  for (std::size_t off = 0; off < text_len; off += kChunk) {
    int len = static_cast<int>(std::min(kChunk, text_len - off));
    int outl = 0;
    if (EVP_DecryptUpdate(ctx.get(), out + written, &outl, sealed.data() + off, len) != 1) return GcmStatus::failed;
    written += static_cast<std::size_t>(outl);
  }
  // OpenSSL compares the tag with CRYPTO_memcmp (constant time) in the final call.
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kGcmTagBytes,
                          const_cast<std::uint8_t*>(sealed.data() + text_len)) != 1)
    return GcmStatus::failed;
  int outl = 0;
  // The expected tag must be set before this call, which checks it; on failure `out` already holds
  // unverified plaintext.
  if (EVP_DecryptFinal_ex(ctx.get(), out + written, &outl) != 1) return GcmStatus::failed;
  return GcmStatus::ok;
}

GcmOpener::GcmOpener(std::span<const std::uint8_t> key, std::span<const std::uint8_t> nonce,
                     std::span<const std::uint8_t> aad) {
  if (key.size() != kGcmKeyBytes) {
    status_ = GcmStatus::key_refused;
    return;
  }
  auto* ctx = EVP_CIPHER_CTX_new();
  // Stored before any check, so the destructor frees the context whichever branch below ends
  // construction.
  ctx_ = ctx;
  if (!ctx || EVP_DecryptInit_ex(ctx, aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      (nonce.size() != kGcmNonceBytes &&
       EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(nonce.size()), nullptr) != 1)) {
    status_ = GcmStatus::failed;
    return;
  }
  if (EVP_DecryptInit_ex(ctx, nullptr, nullptr, key.data(), nonce.data()) != 1) {
    status_ = GcmStatus::key_refused;
    return;
  }
  if (!feed_aad(ctx, aad, false)) status_ = GcmStatus::failed;
}

GcmOpener::~GcmOpener() { EVP_CIPHER_CTX_free(static_cast<EVP_CIPHER_CTX*>(ctx_)); }

bool GcmOpener::update(std::span<const std::uint8_t> in, std::uint8_t* out) {
  // Once any step has failed, no further decryption is done.
  if (status_ != GcmStatus::ok) return false;
  auto* ctx = static_cast<EVP_CIPHER_CTX*>(ctx_);
  std::size_t written = 0;
  for (std::size_t off = 0; off < in.size(); off += kChunk) {
    int len = static_cast<int>(std::min(kChunk, in.size() - off));
    int outl = 0;
    if (EVP_DecryptUpdate(ctx, out + written, &outl, in.data() + off, len) != 1) {
      status_ = GcmStatus::failed;
      return false;
    }
    written += static_cast<std::size_t>(outl);
  }
  return true;
}

GcmStatus GcmOpener::finish(std::span<const std::uint8_t> tag) {
  // An earlier failure is returned without touching the context.
  if (status_ != GcmStatus::ok) return status_;
  auto* ctx = static_cast<EVP_CIPHER_CTX*>(ctx_);
  // GCM's final call writes nothing here, but EVP still wants an output pointer.
  std::uint8_t tail[16];
  int outl = 0;
  // OpenSSL compares the tag with CRYPTO_memcmp (constant time) in the final call.
  if (tag.size() != kGcmTagBytes ||
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, kGcmTagBytes, const_cast<std::uint8_t*>(tag.data())) != 1 ||
      EVP_DecryptFinal_ex(ctx, tail, &outl) != 1)
    status_ = GcmStatus::failed;
  return status_;
}

// OPENSSL_cleanse does the zeroing that the header asks not to be elided.
void secure_wipe(void* data, std::size_t size) { OPENSSL_cleanse(data, size); }

}  // namespace velmora::platform
