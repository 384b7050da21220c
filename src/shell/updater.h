// The updater facility: release metadata over HTTPS, a signed download, and installation by replacing the
// application bundle.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "src/base/result.h"
#include "src/context/app_context.h"
#include "src/base/runtime.h"

namespace tessway::shell {

// An update that the release metadata offers: newer than the running version.
class OfferedUpdate {
 public:
  virtual ~OfferedUpdate() = default;
  // The offered version in Semantic Versioning form, without a "v".
  virtual const std::string& version() const = 0;
  virtual const std::string& download_url() const = 0;
  virtual void set_download_timeout(std::chrono::milliseconds timeout) = 0;
  // The artifact's bytes once the transfer succeeded (2xx within the time-out) and its signature verified
  // against the public key.
  virtual Task<Result<std::vector<std::uint8_t>>> download() = 0;
  // Replaces the installed application bundle with the artifact.
  virtual Task<Result<void>> install(std::vector<std::uint8_t> artifact) = 0;
};

class Updater {
 public:
  virtual ~Updater() = default;
  // The endpoint's metadata, fetched within the request time-out: an offered update, nullptr when there is
  // no newer release, or a failure.
  virtual Task<Result<std::unique_ptr<OfferedUpdate>>> check() = 0;
};

// Starts from the compiled-in updater settings; the flow replaces the time-out, the key and the endpoints.
class UpdaterBuilder {
 public:
  virtual ~UpdaterBuilder() = default;
  virtual void set_timeout(std::chrono::milliseconds timeout) = 0;
  // The release signing key, in the facility's key format.
  virtual void set_pubkey(std::string key) = 0;
  // Fails when an endpoint is not an absolute "https" URL.
  virtual Result<void> set_endpoints(std::vector<std::string> endpoints) = 0;
  virtual Result<std::unique_ptr<Updater>> build() = 0;
};

// This platform's updater builder, starting from the context's updater settings; it compares offered
// versions with the context's version and installs over the bundle that holds `executable`.
std::unique_ptr<UpdaterBuilder> make_updater_builder(const AppContext& context, std::filesystem::path executable);

}  // namespace tessway::shell
