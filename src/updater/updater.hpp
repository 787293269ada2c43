// The application updater: asks the update endpoint for the release manifest, decides
// whether the release is newer, and downloads, verifies and installs it.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/error.hpp"
#include "updater/http.hpp"
#include "updater/install.hpp"
#include "updater/version.hpp"

namespace velmora::updater {

struct UpdaterConfig {
  std::vector<std::string> endpoints;   // https URLs, placeholders allowed
  std::string pubkey;                   // base64 of a minisign public-key file
  std::string install_mode = "passive"; // Windows installer mode
  std::string current_version;          // the running version, SemVer
  std::string product_name;
  std::vector<std::string> start_args;  // the process's arguments without the program
  std::string program_path;             // the running program's file (Linux installs)
  std::string target;                   // "windows", "linux"
  std::string arch;                     // "x86_64"
  std::string bundle_type;              // the recorded packaging kind, "unknown" when none
  std::vector<std::string> headers;     // extra request headers, "name: value"
  std::vector<std::string> installer_args;  // extra installer arguments
  HttpOptions http;
  // The longest manifest and download accepted; a longer body fails its step.
  std::uint64_t max_manifest_bytes = std::uint64_t{1} << 20;
  std::uint64_t max_download_bytes = std::uint64_t{512} << 20;
  // The application's clean-up, run right before the installer is started (Windows).
  std::function<void()> before_exit;
};

// A newer release found by the check, with what its installation needs.
struct Update {
  std::string version;  // without leading "v" characters
  std::string current_version;
  std::string download_url;
  std::string signature;
  std::optional<std::string> notes;
  std::optional<std::string> pub_date;
  std::string product_name;
};

using FinishedCallback = std::function<void()>;

// What the update flow needs of an updater; the application's is `Updater`.
class UpdateService {
 public:
  virtual ~UpdateService() = default;
  // Nothing when no newer release is published; an error when the check fails.
  virtual platform::Result<std::optional<Update>> check() = 0;
  // Downloads, verifies and installs `update`. On Windows success never returns (the
  // process ends with status 0 once the installer is started); on Linux it returns
  // after the program file has been replaced, and the caller restarts.
  virtual platform::Result<void> download_and_install(const Update& update, const ChunkCallback& on_chunk,
                                                      const FinishedCallback& on_finished) = 0;
};

class Updater : public UpdateService {
 public:
  // Fails when an endpoint is not https, the running version does not parse or the
  // installer mode is unknown.
  static platform::Result<Updater> create(UpdaterConfig config);

  platform::Result<std::optional<Update>> check() override;
  platform::Result<void> download_and_install(const Update& update, const ChunkCallback& on_chunk,
                                              const FinishedCallback& on_finished) override;

  // The platform keys tried in order.
  std::vector<std::string> platform_keys() const;
  // The endpoint with its placeholders replaced.
  std::string endpoint_url(const std::string& endpoint) const;
  const UpdaterConfig& config() const { return config_; }

 private:
  Updater(UpdaterConfig config, Version running, InstallMode mode)
      : config_(std::move(config)), running_(std::move(running)), mode_(mode) {}

  std::vector<std::string> request_headers(const char* accept) const;

  UpdaterConfig config_;
  Version running_;
  InstallMode mode_;
};

// The updater's own product token with its version, sent as the user agent.
std::string user_agent();

// Replaces the placeholders of an endpoint (percent-encoded forms first).
std::string replace_placeholders(std::string url, const std::string& current_version, const std::string& target,
                                 const std::string& arch, const std::string& bundle_type);

// The download must have been verified with the configured key before any of the
// installation writes or starts anything; this is the check on its own.
platform::Result<void> verify_download(const std::string& pubkey, const Update& update,
                                       std::span<const std::uint8_t> bytes);

}  // namespace velmora::updater
