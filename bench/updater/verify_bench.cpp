// Verifying the signature of a 100 MiB download against its floor: the bare
// BLAKE2b-512 digest of the same bytes plus one Ed25519 verification.
#include <openssl/evp.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "common/ratio_main.hpp"
#include "platform/base64.hpp"
#include "updater/minisign.hpp"

namespace {

// 100 << 20 = 104,857,600 bytes.
constexpr std::size_t kDownloadBytes = std::size_t{100} << 20;

// Reads the whole file as binary; if the file cannot be opened, the result is an empty string.
std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// verify_base64 takes both the key and the signature as base64 text, so the raw files are encoded
// here.
std::string b64(const std::string& text) {
  return velmora::platform::base64_encode({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
}

// The download (held once), signed by the real minisign tool with the test key.
struct Fixture {
  std::vector<std::uint8_t> download;
  std::string pubkey_b64, signature_b64;
  velmora::updater::MinisignPublicKey key;
  velmora::updater::MinisignSignature sig;

  Fixture() {
    download.resize(kDownloadBytes);
    // An xorshift step from a fixed seed, so the download holds the same pseudorandom bytes on
    // every run.
    std::uint64_t x = 0x9E3779B97F4A7C15ull;
    for (auto& b : download) {
      x ^= x << 13, x ^= x >> 7, x ^= x << 17;
      b = static_cast<std::uint8_t>(x);
    }
    // The process id in the directory name keeps concurrent runs apart.
    auto dir = std::filesystem::temp_directory_path() / ("velmora-verify-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    auto file = dir / "download.bin";
    {
      // The inner scope closes the stream, flushing every byte before minisign reads the file.
      std::ofstream out(file, std::ios::binary);
      out.write(reinterpret_cast<const char*>(download.data()), static_cast<std::streamsize>(download.size()));
    }
    std::string keys = VELMORA_TEST_FIXTURES "/update-key";
    // minisign signs with the test secret key and writes download.bin.minisig beside the file. A
    // nonzero exit aborts.
    std::string cmd = "minisign -S -s '" + keys + "/test.key' -m '" + file.string() + "' >/dev/null";
    if (std::system(cmd.c_str()) != 0) std::abort();
    pubkey_b64 = b64(read_file(keys + "/test.pub"));
    signature_b64 = b64(read_file(file.string() + ".minisig"));
    // The directory is removed only after both files have been read. The download itself stays in
    // memory.
    std::filesystem::remove_all(dir);
    // The key and signature are parsed once here for the floor; the measured path decodes and
    // parses them on every call.
    key = *velmora::updater::parse_public_key(read_file(keys + "/test.pub"));
    sig = *velmora::updater::parse_signature(read_file_b64(signature_b64));
  }

  static std::string read_file_b64(const std::string& text) {
    auto bytes = velmora::platform::base64_decode(text);
    return std::string(bytes->begin(), bytes->end());
  }
};

// A function-local static, so the 100 MiB download is built and signed once, on first use, and
// shared by both cases.
Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_VerifyDownload(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state) {
    auto r = velmora::updater::verify_base64(f.pubkey_b64, f.signature_b64, f.download);
    if (!r) state.SkipWithError(r.error().message.c_str());
  }
  // Each iteration counts the full 104,857,600 bytes.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kDownloadBytes));
}

// The floor: BLAKE2b-512 of the bytes and one Ed25519 verification of the digest.
void BM_VerifyDownloadFloor(benchmark::State& state) {
  auto& f = fixture();
  // The public key object is made once outside the loop and freed after it.
  EVP_PKEY* pkey = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, f.key.key.data(), f.key.key.size());
  for (auto _ : state) {
    unsigned char digest[64];
    unsigned int len = 0;
    // Each iteration hashes the whole download, then verifies the signature over the 64-byte
    // digest.
    EVP_Digest(f.download.data(), f.download.size(), digest, &len, EVP_blake2b512(), nullptr);
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, pkey);
    int ok = EVP_DigestVerify(ctx, f.sig.signature.data(), f.sig.signature.size(), digest, sizeof digest);
    EVP_MD_CTX_free(ctx);
    if (ok != 1) state.SkipWithError("floor verification failed");
  }
  EVP_PKEY_free(pkey);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kDownloadBytes));
}

// Timed in wall-clock time. That is why both names in the pairing carry the /real_time suffix.
BENCHMARK(BM_VerifyDownload)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_VerifyDownloadFloor)->Unit(benchmark::kMillisecond)->UseRealTime();

// The measured path may take at most 1.10 times the floor.
const int kPaired = velmora::bench::pair("BM_VerifyDownload/real_time", "BM_VerifyDownloadFloor/real_time", 1.10);

}  // namespace

VELMORA_BENCH_MAIN()
