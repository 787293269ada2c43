// Build-time generator: compresses the shell files with brotli, computes the script's
// hash source and decodes the window icon, and writes them as C++ data.
//
// embed_shell OUT_CPP OUT_SHELL_JS ORIGIN INDEX_HTML STYLES_CSS SHELL_JS_TEMPLATE ICON_ICO
// Exits non-zero with a message on standard error when an input is unusable.
#include <brotli/encode.h>
#include <openssl/evp.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;

[[noreturn]] void die(const std::string& message) {
  std::fprintf(stderr, "embed_shell: %s\n", message.c_str());
  std::exit(1);
}

Bytes read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) die("cannot read " + path);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

void write_file(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  if (!out.flush()) die("cannot write " + path);
}

Bytes brotli(const Bytes& input) {
  Bytes out(BrotliEncoderMaxCompressedSize(input.size()) + 16);
  std::size_t size = out.size();
  if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_TEXT, input.size(),
                             input.data(), &size, out.data())) {
    die("brotli compression failed");
  }
  out.resize(size);
  return out;
}

std::string base64(const unsigned char* data, std::size_t size) {
  static const char* const alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (std::size_t i = 0; i < size; i += 3) {
    std::uint32_t n = std::uint32_t(data[i]) << 16;
    if (i + 1 < size) n |= std::uint32_t(data[i + 1]) << 8;
    if (i + 2 < size) n |= data[i + 2];
    out += alphabet[(n >> 18) & 63];
    out += alphabet[(n >> 12) & 63];
    out += i + 1 < size ? alphabet[(n >> 6) & 63] : '=';
    out += i + 2 < size ? alphabet[n & 63] : '=';
  }
  return out;
}

// The policy hash source of a script: over its text with LF line ends.
std::string script_hash_source(const Bytes& script) {
  std::string text;
  for (std::size_t i = 0; i < script.size(); ++i) {
    if (script[i] == '\r' && i + 1 < script.size() && script[i + 1] == '\n') continue;
    text += char(script[i]);
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (!EVP_Digest(text.data(), text.size(), digest, &length, EVP_sha256(), nullptr) || length != 32) {
    die("SHA-256 failed");
  }
  return "'sha256-" + base64(digest, length) + "'";
}

std::uint32_t le32(const Bytes& b, std::size_t at) {
  if (at + 4 > b.size()) die("icon file is truncated");
  return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | std::uint32_t(b[at + 3]) << 24;
}
std::uint16_t le16(const Bytes& b, std::size_t at) {
  if (at + 2 > b.size()) die("icon file is truncated");
  return std::uint16_t(b[at] | b[at + 1] << 8);
}

// The first image of an ICO file, which must be a 32x32 32-bit BMP, as RGBA rows from
// the top.
Bytes first_icon_rgba(const Bytes& ico) {
  if (le16(ico, 0) != 0 || le16(ico, 2) != 1 || le16(ico, 4) == 0) die("not an ICO file");
  if (ico[6] != 32 || ico[7] != 32) die("the first icon image is not 32x32");
  const std::size_t offset = le32(ico, 6 + 12);
  const std::size_t header = le32(ico, offset);
  if (header < 40 || std::int32_t(le32(ico, offset + 4)) != 32 || std::int32_t(le32(ico, offset + 8)) != 64 ||
      le16(ico, offset + 14) != 32 || le32(ico, offset + 16) != 0) {
    die("the first icon image must be an uncompressed 32-bit BMP");
  }
  const std::size_t pixels = offset + header;
  const std::size_t mask = pixels + 32 * 32 * 4;
  if (mask + 32 * 4 > ico.size()) die("icon file is truncated");
  bool any_alpha = false;
  for (std::size_t i = 0; i < 32 * 32; ++i) any_alpha |= ico[pixels + i * 4 + 3] != 0;
  Bytes rgba(32 * 32 * 4);
  for (std::size_t y = 0; y < 32; ++y) {
    const std::size_t src_row = 31 - y;  // stored bottom-up
    for (std::size_t x = 0; x < 32; ++x) {
      const std::uint8_t* p = &ico[pixels + (src_row * 32 + x) * 4];
      std::uint8_t* q = &rgba[(y * 32 + x) * 4];
      q[0] = p[2];
      q[1] = p[1];
      q[2] = p[0];
      if (any_alpha) {
        q[3] = p[3];
      } else {
        const bool transparent = ico[mask + src_row * 4 + x / 8] & (0x80 >> (x % 8));
        q[3] = transparent ? 0 : 0xFF;
      }
    }
  }
  return rgba;
}

void emit_array(std::ostringstream& out, const std::string& name, const Bytes& bytes) {
  out << "alignas(16) constexpr std::uint8_t " << name << "[" << bytes.size() << "] = {";
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i % 16 == 0) out << "\n   ";
    out << ' ' << unsigned(bytes[i]) << ',';
  }
  out << "\n};\n";
}

std::string cpp_string(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 8) die("usage: embed_shell OUT_CPP OUT_SHELL_JS ORIGIN INDEX_HTML STYLES_CSS SHELL_JS_TEMPLATE ICON_ICO");
  const std::string origin = argv[3];
  const Bytes index = read_file(argv[4]);
  const Bytes styles = read_file(argv[5]);
  const Bytes tmpl = read_file(argv[6]);

  const std::string placeholder = "@VELMORA_SERVICE_ORIGIN@";
  std::string script(tmpl.begin(), tmpl.end());
  const auto at = script.find(placeholder);
  if (at == std::string::npos) die("shell.js template lacks " + placeholder);
  script.replace(at, placeholder.size(), origin);
  write_file(argv[2], script);
  const Bytes script_bytes(script.begin(), script.end());

  std::ostringstream out;
  out << "// Generated by embed_shell at build time. Do not edit.\n"
         "#include \"config/embedded_data.hpp\"\n\n"
         "namespace velmora::config::embedded {\nnamespace {\n\n";
  emit_array(out, "kIndexHtml", brotli(index));
  emit_array(out, "kShellJs", brotli(script_bytes));
  emit_array(out, "kStylesCss", brotli(styles));
  emit_array(out, "kWindowIcon", first_icon_rgba(read_file(argv[7])));
  out << "\nconstexpr ShellAssetEntry kFiles[] = {\n"
         "    {\"/index.html\", kIndexHtml},\n"
         "    {\"/shell.js\", kShellJs},\n"
         "    {\"/styles.css\", kStylesCss},\n"
         "};\n"
         "constexpr CspHashSource kGlobalHashes[] = {\n"
         "    {CspHashSource::Kind::script, " << cpp_string(script_hash_source(script_bytes)) << "},\n"
         "};\n"
         "constexpr PageHashes kPageHashes[] = {\n"
         "    {\"/index.html\", {}},\n"
         "};\n\n"
         "}  // namespace\n\n"
         "std::span<const ShellAssetEntry> shell_files() { return kFiles; }\n"
         "std::span<const CspHashSource> global_hashes() { return kGlobalHashes; }\n"
         "std::span<const PageHashes> page_hashes() { return kPageHashes; }\n"
         "std::span<const std::uint8_t, 4096> window_icon_rgba() { return kWindowIcon; }\n\n"
         "}  // namespace velmora::config::embedded\n";
  write_file(argv[1], out.str());
  return 0;
}
