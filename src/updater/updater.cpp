/*
 * Implements the update check and installation. Updater::create validates the configuration once.
 * check then tries each endpoint in turn after expanding its placeholders. A usable manifest is
 * compared with the running version and mapped to an Update through the platform keys.
 * download_and_install fetches that Update's file and verifies its minisign signature with the
 * configured key before anything is written. It then either prepares and starts a Windows
 * installer or replaces the program file on other systems.
 */
#include "updater/updater.hpp"

#include <array>
#include <cctype>

#include "platform/json.hpp"
#include "platform/random.hpp"
#include "updater/manifest.hpp"
#include "updater/minisign.hpp"
#ifdef _WIN32
#include "updater/install_windows.hpp"
#endif

#ifndef VELMORA_UPDATER_VERSION
// Used when the build does not define the updater's version.
#define VELMORA_UPDATER_VERSION "0.0.0"
#endif

namespace velmora::updater {
namespace {

// The search resumes after the inserted text, so a replacement that contains `from` is not scanned
// again.
void replace_all(std::string& s, std::string_view from, std::string_view to) {
  for (std::size_t pos = s.find(from); pos != std::string::npos; pos = s.find(from, pos + to.size())) {
    s.replace(pos, from.size(), to);
  }
}

// Control bytes, DEL and '+' become %XX in upper-case hex, while other bytes pass unchanged.
// Example: "1.0.0+b1" becomes "1.0.0%2Bb1", which keeps the build separator from being read as a
// space in a query.
std::string encode_version(std::string_view v) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char ch : v) {
    auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c == 0x7f || c == '+') {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += ch;
    }
  }
  return out;
}

// `name` must be given in lower case. A header matches when the text before its ':' equals name
// ignoring case, with the ':' directly after it, so "Accept : x" does not match.
bool has_header(const std::vector<std::string>& headers, std::string_view name) {
  for (const auto& h : headers) {
    if (h.size() <= name.size() || h[name.size()] != ':') continue;
    bool same = true;
    for (std::size_t i = 0; i < name.size() && same; ++i) {
      same = std::tolower(static_cast<unsigned char>(h[i])) == name[i];
    }
    if (same) return true;
  }
  return false;
}

}  // namespace

// Adjacent string literals join at compile time, giving "velmora-updater/" followed by the
// version.
std::string user_agent() { return "velmora-updater/" VELMORA_UPDATER_VERSION; }

std::string replace_placeholders(std::string url, const std::string& current_version, const std::string& target,
                                 const std::string& arch, const std::string& bundle_type) {
  // Only the version is percent-encoded. target, arch and bundle_type are inserted as given.
  std::string version = encode_version(current_version);
  replace_all(url, "%7B%7Bcurrent_version%7D%7D", version);
  replace_all(url, "%7B%7Btarget%7D%7D", target);
  replace_all(url, "%7B%7Barch%7D%7D", arch);
  replace_all(url, "%7B%7Bbundle_type%7D%7D", bundle_type);
  replace_all(url, "{{current_version}}", version);
  replace_all(url, "{{target}}", target);
  replace_all(url, "{{arch}}", arch);
  replace_all(url, "{{bundle_type}}", bundle_type);
  return url;
}

platform::Result<Updater> Updater::create(UpdaterConfig config) {
  if (config.endpoints.empty()) return platform::fail("the updater has no endpoint");
  for (const auto& e : config.endpoints) {
    if (!e.starts_with("https://")) return platform::fail("update endpoint is not https: " + e);
  }
  auto running = parse_version(config.current_version);
  if (!running) return std::unexpected(running.error());
  auto mode = parse_install_mode(config.install_mode);
  if (!mode) return std::unexpected(mode.error());
  return Updater(std::move(config), std::move(*running), *mode);
}

std::vector<std::string> Updater::platform_keys() const {
  // Most specific first: for example "windows-x86_64-unknown", then "windows-x86_64".
  return {config_.target + "-" + config_.arch + "-" + config_.bundle_type, config_.target + "-" + config_.arch};
}

std::string Updater::endpoint_url(const std::string& endpoint) const {
  return replace_placeholders(endpoint, config_.current_version, config_.target, config_.arch, config_.bundle_type);
}

std::vector<std::string> Updater::request_headers(const char* accept) const {
  // Headers from the configuration are kept as given. Defaults are added only for names they lack.
  std::vector<std::string> headers = config_.headers;
  if (!has_header(headers, "accept")) headers.push_back(std::string("accept: ") + accept);
  if (!has_header(headers, "user-agent")) headers.push_back("user-agent: " + user_agent());
  return headers;
}

platform::Result<std::optional<Update>> Updater::check() {
  std::optional<platform::Error> transport_error;
  // A transport failure is remembered and the next endpoint is tried. A 204 ends the check with no
  // update. A non-2xx status clears the remembered error and moves on. Any 2xx answer decides the
  // result, even when it fails to parse.
  for (const auto& endpoint : config_.endpoints) {
    auto response = http_get(endpoint_url(endpoint), request_headers("application/json"), config_.http,
                             config_.max_manifest_bytes);
    if (!response) {
      transport_error = response.error();
      continue;
    }
    if (response->status == 204) return std::optional<Update>{};
    if (response->status < 200 || response->status > 299) {
      transport_error.reset();
      continue;
    }
    std::string_view text(reinterpret_cast<const char*>(response->body.data()), response->body.size());
    auto json = platform::json::parse(text);
    if (!json) return platform::fail("the release manifest is not JSON: " + json.error().message);
    auto manifest = read_manifest(*json);
    if (!manifest) return std::unexpected(manifest.error());
    if (!is_newer(manifest->version, running_)) return std::optional<Update>{};
    auto keys = platform_keys();
    const PlatformEntry* entry = select_platform(*manifest, keys);
    // keys.front() and keys.back() are the two keys from platform_keys.
    if (!entry) return platform::fail("the release manifest has no entry for " + keys.front() + " or " + keys.back());
    return std::optional<Update>(Update{manifest->version_text, config_.current_version, entry->url,
                                        entry->signature, manifest->notes, manifest->pub_date,
                                        config_.product_name});
  }
  // If the last endpoint answered with a non-2xx status, no transport error is left, and the
  // generic message is returned.
  if (transport_error) return std::unexpected(*transport_error);
  return platform::fail("Could not fetch a valid release JSON from the remote");
}

platform::Result<void> verify_download(const std::string& pubkey, const Update& update,
                                       std::span<const std::uint8_t> bytes) {
  return verify_base64(pubkey, update.signature, bytes);
}

platform::Result<void> Updater::download_and_install(const Update& update, const ChunkCallback& on_chunk,
                                                     const FinishedCallback& on_finished) {
  auto response = http_get(update.download_url, request_headers("application/octet-stream"), config_.http,
                           config_.max_download_bytes, on_chunk);
  if (!response) return std::unexpected(response.error());
  if (response->status < 200 || response->status > 299) {
    return platform::fail("Download request failed with status: " + std::to_string(response->status) +
                          (response->reason.empty() ? "" : " " + response->reason));
  }
  // on_finished runs once the body is fully received, before verification, so it may fire for a
  // download that then fails its signature.
  if (on_finished) on_finished();
  const std::vector<std::uint8_t>& bytes = response->body;
  // Verification happens before any file is written or started, on every platform.
  if (auto ok = verify_download(config_.pubkey, update, bytes); !ok) return std::unexpected(ok.error());

#ifdef _WIN32
  // Six random bytes give the temporary installer a unique name suffix.
  std::array<std::uint8_t, 6> random{};
  platform::random_bytes(random);
  std::error_code ec;
  auto temp_root = std::filesystem::temp_directory_path(ec);
  if (ec) return platform::fail("no temporary folder: " + ec.message());
  auto prepared = prepare_windows_installer(bytes, temp_root, update.product_name, update.version,
                                            random_suffix(random));
  if (!prepared) return std::unexpected(prepared.error());
  start_installer_and_exit(*prepared, mode_, config_.start_args, config_.installer_args, config_.before_exit);
#else
  (void)mode_;  // the installer mode concerns Windows installers only
  // Only an ELF file replaces the program, and an empty program_path is refused first.
  if (!is_elf(bytes)) return platform::fail("the download has an unrecognised format");
  if (config_.program_path.empty()) return platform::fail("the running program's file is unknown");
  return replace_program_file(config_.program_path, bytes);
#endif
}

}  // namespace velmora::updater
