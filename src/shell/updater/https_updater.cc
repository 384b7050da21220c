/*
 * Builds and runs the HTTPS updater. The builder starts from the "updater" plugin settings of the
 * context, lets callers override them, and on build checks the endpoints and parses the minisign
 * key. The resulting updater asks each endpoint in turn for release metadata and, for a newer
 * release, returns an offered update. That offer downloads and verifies the artifact on a worker
 * thread, then installs it into the application bundle there too. The builder, the updater and
 * every offer hold one shared, read-only Installation.
 */
#include "src/shell/updater/https_updater.h"

#include <boost/url/parse.hpp>

#include "src/base/json.h"
#include "src/shell/updater/bundle_install.h"
#include "src/shell/updater/minisign.h"
#include "src/shell/updater/off_thread.h"

namespace tessway::shell {
namespace updater {
namespace {

struct Settings {
  std::vector<std::string> endpoints;
  std::string pubkey;
  std::chrono::milliseconds timeout = DEFAULT_REQUEST_TIMEOUT;
};

// The compiled-in updater settings of the context: its endpoint list and key.
Settings settings_of(const AppContext& context) {
  // With no "updater" plugin the settings stay empty, and build then fails unless endpoints were
  // set. Array entries that are not strings are skipped silently.
  Settings settings;
  const auto found = context.plugins.find("updater");
  if (found == context.plugins.end()) return settings;
  if (const auto* endpoints = json::get(found->second, "endpoints").if_array()) {
    for (const auto& endpoint : *endpoints) {
      if (const auto* text = endpoint.if_string()) settings.endpoints.emplace_back(*text);
    }
  }
  if (const auto* key = json::get(found->second, "pubkey").if_string()) settings.pubkey = std::string(*key);
  return settings;
}

// What an updater and its offered update share.
struct Installation {
  SemanticVersion running;
  std::filesystem::path executable;
  UpdaterOptions options;
};

class HttpsOfferedUpdate final : public OfferedUpdate {
 public:
  // The version is turned into a string once, so version() can return a reference to a member.
  HttpsOfferedUpdate(std::shared_ptr<const Installation> installation, MinisignPublicKey key, ReleaseMetadata release)
      : installation_(std::move(installation)),
        key_(key),
        version_(release.version.to_string()),
        url_(std::move(release.url)),
        signature_(std::move(release.signature)) {}

  const std::string& version() const override { return version_; }
  const std::string& download_url() const override { return url_; }
  // Only affects downloads started after the call.
  void set_download_timeout(std::chrono::milliseconds timeout) override { timeout_ = timeout; }

  Task<Result<std::vector<std::uint8_t>>> download() override {
    // An unreadable signature fails before any transfer.
    std::optional<MinisignSignature> signature = parse_minisign_signature(signature_);
    if (!signature) co_return MessageError{"the release signature cannot be read"};
    // The artifact is capped at MAX_ARTIFACT_BYTES, about 1 GiB, against the metadata's 1 MiB cap.
    FetchRequest request{url_, timeout_, MAX_ARTIFACT_BYTES, installation_->options.trust};
    // Verified on the transfer's thread too: a digest over a large artifact takes a while.
    auto job = [request = std::move(request), key = key_,
                signature = std::move(*signature)](Abandoned abandoned) -> Result<std::vector<std::uint8_t>> {
      auto bytes = fetch_blocking(request, abandoned);
      // A transfer failure is passed on with its own text, and verification is skipped.
      if (!bytes) return bytes;
      // The check runs over the whole body before it is returned, so the caller only ever receives
      // bytes that verified.
      if (!verify_minisign(key, signature, bytes.value())) {
        return MessageError{"the artifact's signature does not verify"};
      }
      return bytes;
    };
    // Named before the co_await: GCC 12 mishandles temporaries with destructors inside one.
    Task<Result<std::vector<std::uint8_t>>> transfer = run_off_thread<std::vector<std::uint8_t>>(std::move(job));
    co_return co_await std::move(transfer);
  }

  Task<Result<void>> install(std::vector<std::uint8_t> artifact) override {
    const std::filesystem::path executable = installation_->executable;
    // Without a bundle the install fails at once, and no thread is started.
    const std::optional<std::filesystem::path> bundle = bundle_of(executable);
    if (!bundle) co_return MessageError{"the program is not inside an application bundle"};
    // The job copies what it needs and ignores the Abandoned flag, so the install is not cut short
    // by it.
    auto job = [artifact = std::move(artifact), bundle = *bundle, name = executable.filename().string()](Abandoned) {
      return install_bundle(artifact, bundle, name);
    };
    Task<Result<void>> installation = run_off_thread<void>(std::move(job));
    co_return co_await std::move(installation);
  }

 private:
  // Shared with the updater that offered this update, so the offer can outlive that updater.
  const std::shared_ptr<const Installation> installation_;
  const MinisignPublicKey key_;
  const std::string version_;
  const std::string url_;
  const std::string signature_;
  std::chrono::milliseconds timeout_ = DEFAULT_DOWNLOAD_TIMEOUT;
};

class HttpsUpdater final : public Updater {
 public:
  HttpsUpdater(std::shared_ptr<const Installation> installation, MinisignPublicKey key, Settings settings)
      : installation_(std::move(installation)), key_(key), settings_(std::move(settings)) {}

  // The endpoints in order; the first that answers with readable metadata decides.
  Task<Result<std::unique_ptr<OfferedUpdate>>> check() override {
    // Reported only when every endpoint failed. With two endpoints, where the first times out and
    // the second answers 404, the result is "the server answered 404".
    MessageError last{"no endpoint"};
    for (const std::string& endpoint : settings_.endpoints) {
      FetchRequest request{endpoint, settings_.timeout, MAX_METADATA_BYTES, installation_->options.trust};
      Task<Result<std::vector<std::uint8_t>>> transfer = fetch(std::move(request));
      auto body = co_await std::move(transfer);
      if (!body) {
        last = MessageError{body.error()};
        continue;
      }
      // A view over the body bytes, which stay alive in the coroutine frame for this iteration.
      const std::string_view text(reinterpret_cast<const char*>(body.value().data()), body.value().size());
      auto release = read_release_metadata(text, installation_->options.platform, installation_->running);
      if (!release) {
        last = MessageError{release.error()};
        continue;
      }
      // Readable metadata with nothing newer ends the search with a null offer; later endpoints
      // are not asked.
      if (!release.value()) co_return std::unique_ptr<OfferedUpdate>();
      co_return std::unique_ptr<OfferedUpdate>(
          std::make_unique<HttpsOfferedUpdate>(installation_, key_, std::move(*release.value())));
    }
    co_return last;
  }

 private:
  const std::shared_ptr<const Installation> installation_;
  const MinisignPublicKey key_;
  const Settings settings_;
};

class HttpsUpdaterBuilder final : public UpdaterBuilder {
 public:
  // The Installation is made once here and shared by every updater this builder makes.
  HttpsUpdaterBuilder(const AppContext& context, std::filesystem::path executable, UpdaterOptions options)
      : installation_(std::make_shared<Installation>(
            Installation{context.identity.version, std::move(executable), std::move(options)})),
        settings_(settings_of(context)) {}

  void set_timeout(std::chrono::milliseconds timeout) override { settings_.timeout = timeout; }
  void set_pubkey(std::string key) override { settings_.pubkey = std::move(key); }
  // Every endpoint is checked before any is stored, so one bad URL leaves the previous list in
  // place.
  Result<void> set_endpoints(std::vector<std::string> endpoints) override {
    for (const auto& endpoint : endpoints) {
      if (!is_https_url(endpoint)) return MessageError{"an endpoint is not an https URL: " + endpoint};
    }
    settings_.endpoints = std::move(endpoints);
    return {};
  }

  Result<std::unique_ptr<Updater>> build() override {
    // Checked again because endpoints read from the context never went through set_endpoints.
    if (settings_.endpoints.empty()) return MessageError{"no endpoint is set"};
    for (const auto& endpoint : settings_.endpoints) {
      if (!is_https_url(endpoint)) return MessageError{"an endpoint is not an https URL: " + endpoint};
    }
    // The key is parsed only here, so set_pubkey accepts any text.
    const std::optional<MinisignPublicKey> key = parse_minisign_public_key(settings_.pubkey);
    if (!key) return MessageError{"the public key is not a minisign public key"};
    // settings_ is copied, so later changes to the builder do not reach an updater that is already
    // built.
    return std::unique_ptr<Updater>(std::make_unique<HttpsUpdater>(installation_, *key, settings_));
  }

 private:
  const std::shared_ptr<const Installation> installation_;
  Settings settings_;
};

}  // namespace

bool is_https_url(std::string_view text) {
  const auto url = boost::urls::parse_absolute_uri(text);
  return url && url->scheme_id() == boost::urls::scheme::https && url->has_authority() &&
         !url->encoded_host().empty();
}

std::unique_ptr<UpdaterBuilder> make_updater_builder(const AppContext& context, std::filesystem::path executable,
                                                     UpdaterOptions options) {
  return std::make_unique<HttpsUpdaterBuilder>(context, std::move(executable), std::move(options));
}

}  // namespace updater

// Default options: the system trust store and PLATFORM_KEY as the platform.
std::unique_ptr<UpdaterBuilder> make_updater_builder(const AppContext& context, std::filesystem::path executable) {
  return updater::make_updater_builder(context, std::move(executable), {});
}

}  // namespace tessway::shell
