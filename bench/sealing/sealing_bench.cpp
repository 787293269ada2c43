// Sealing and opening against the bare EVP AES-256-GCM calls on the same bytes.
#include <openssl/evp.h>

#include <string>
#include <vector>

#include "common/ratio_main.hpp"
#include "desktop_store/sealing.hpp"

namespace {

using velmora::store::PayloadKey;

// The one key that every case seals and opens with. Each of its bytes is set to the same value, so
// the store's cases and the bare EVP cases encrypt under an identical key.
const PayloadKey kKey = [] {
  PayloadKey k;
  k.fill(0x42);
  return k;
}();
// The associated data bound into every tag. The store calls and the EVP calls both receive it, so
// both sides authenticate the same bytes.
const std::string kAad = "cache:01234567-89ab-cdef-0123-456789abcdef:01234567-89ab-cdef-0123-456789abcdef:key";

std::string text_of(std::size_t n) { return std::string(n, 'p'); }

void seal(benchmark::State& state) {
  const std::string text = text_of(state.range(0));
  for (auto _ : state) {
    // Each iteration seals afresh, including whatever output allocation encrypt_payload makes.
    auto sealed = velmora::store::encrypt_payload(kKey, kAad, text);
    benchmark::DoNotOptimize(sealed->data.get());
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

void open(benchmark::State& state) {
  const std::string text = text_of(state.range(0));
  // The payload is sealed once, outside the loop, so only opening is timed.
  auto sealed = velmora::store::encrypt_payload(kKey, kAad, text);
  for (auto _ : state) {
    auto plain = velmora::store::decrypt_payload(kKey, kAad, sealed->nonce, sealed->ciphertext());
    benchmark::DoNotOptimize(plain->data());
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

// The floor: one output buffer and the EVP calls, nothing else.
void evp_seal(benchmark::State& state) {
  const std::string text = text_of(state.range(0));
  unsigned char nonce[12] = {1};
  for (auto _ : state) {
    // The buffer holds the ciphertext followed by the 16-byte tag: 1024 input bytes become 1040.
    // It is allocated inside the loop, so the floor also pays one allocation per call.
    std::unique_ptr<unsigned char[]> out(new unsigned char[text.size() + 16]);
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    int len = 0;
    EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, kKey.data(), nonce);
    // A null output buffer makes this update feed the associated data only.
    EVP_EncryptUpdate(ctx, nullptr, &len, reinterpret_cast<const unsigned char*>(kAad.data()), kAad.size());
    EVP_EncryptUpdate(ctx, out.get(), &len, reinterpret_cast<const unsigned char*>(text.data()), text.size());
    EVP_EncryptFinal_ex(ctx, out.get() + len, &len);
    // The tag is written directly after the ciphertext, at offset text.size().
    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, out.get() + text.size());
    EVP_CIPHER_CTX_free(ctx);
    benchmark::DoNotOptimize(out.get());
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

void evp_open(benchmark::State& state) {
  const std::string text = text_of(state.range(0));
  // The floor opens bytes sealed by the store itself and reads the same layout: ciphertext in
  // data, tag right after it, nonce kept separately.
  auto sealed = velmora::store::encrypt_payload(kKey, kAad, text);
  for (auto _ : state) {
    std::unique_ptr<unsigned char[]> out(new unsigned char[text.size()]);
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    int len = 0;
    EVP_DecryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, kKey.data(), sealed->nonce.data());
    EVP_DecryptUpdate(ctx, nullptr, &len, reinterpret_cast<const unsigned char*>(kAad.data()), kAad.size());
    EVP_DecryptUpdate(ctx, out.get(), &len, sealed->data.get(), text.size());
    // The expected tag must be set before Final, which checks it; ok is true only on a match.
    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, 16, sealed->data.get() + text.size());
    bool ok = EVP_DecryptFinal_ex(ctx, out.get() + len, &len) == 1;
    EVP_CIPHER_CTX_free(ctx);
    benchmark::DoNotOptimize(ok);
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

constexpr int kSmall = 1024;
constexpr int kLarge = 8 * 1024 * 1024;

// Google Benchmark names each case name/arg, e.g. seal/8388608 for kLarge = 8 * 1024 * 1024.
BENCHMARK(seal)->Arg(kSmall)->Arg(kLarge);
BENCHMARK(evp_seal)->Arg(kSmall)->Arg(kLarge);
BENCHMARK(open)->Arg(kSmall)->Arg(kLarge);
BENCHMARK(evp_open)->Arg(kSmall)->Arg(kLarge);

const int registered = [] {
  using velmora::bench::pair;
  // The allowed ratio over the floor is 1.5 at 1 KiB and 1.10 at 8 MiB.
  pair("seal/1024", "evp_seal/1024", 1.5);
  pair("seal/8388608", "evp_seal/8388608", 1.10);
  pair("open/1024", "evp_open/1024", 1.5);
  pair("open/8388608", "evp_open/8388608", 1.10);
  return 0;
}();

}  // namespace

VELMORA_BENCH_MAIN()
