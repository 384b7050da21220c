#include "src/main/update_check.h"

#include <openssl/evp.h>

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "native/agent_pipe/agent_methods.h"
#include "src/main/agent_slot.h"

namespace tessway {
namespace {

namespace reasons = update_reasons;

MessageError because(std::string_view reason) { return MessageError{std::string(reason)}; }

// `reference` resolved against `base` as the URL standard resolves it; nullopt when it is no URL
// reference or the base cannot take it. A reference with a scheme of its own resolves to itself.
std::optional<boost::urls::url> resolve_against(const boost::urls::url_view& base, std::string_view reference) {
  auto parsed = boost::urls::parse_uri_reference(reference);
  // A first segment such as "1:name" has a ":" with no scheme before it: the URL standard reads it as a
  // path, which the parser only takes in the form RFC 3986 gives for it, behind "./".
  const std::string dotted = "./" + std::string(reference);
  if (!parsed) parsed = boost::urls::parse_relative_ref(dotted);
  if (!parsed) return std::nullopt;
  boost::urls::url resolved;
  if (!boost::urls::resolve(base, *parsed, resolved)) return std::nullopt;
  return resolved;
}

// The URL's full text with its scheme and host in lower case, as the URL standard writes them.
std::string serialised(const boost::urls::url_view& url) {
  boost::urls::url copy(url);
  copy.normalize_scheme();
  copy.normalize_authority();
  return std::string(copy.buffer());
}

// SHA-512 of the bytes in standard base64, "=" padded: 88 characters.
std::string sha512_base64(const std::vector<std::uint8_t>& bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha512(), nullptr);
  std::string text(4 * ((length + 2) / 3), '\0');
  EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()), digest, static_cast<int>(length));
  return text;
}

}  // namespace

ReleaseSettings shipped_release_settings() {
  return {std::string(RELEASE_SIGNING_KEY), std::string(RELEASE_LOCATION)};
}

Task<void> set_update_status(Host host, std::string text) {
  auto status = co_await host.update_status->lock();
  *status = std::move(text);
}

const json::Value* find_release_file_by_url(const json::Array* files, std::string_view file_name) {
  if (!files) return nullptr;
  for (const json::Value& entry : *files) {
    const json::String* url = json::get(entry, "url").if_string();
    if (entry.is_object() && url && std::string_view(*url) == file_name) return &entry;
  }
  return nullptr;
}

std::optional<std::string> release_file_sha512(const json::Value* entry) {
  if (!entry) return std::nullopt;
  const json::String* digest = json::get(*entry, "sha512").if_string();
  if (!digest) return std::nullopt;
  return std::string(*digest);
}

Result<std::string> artifact_file_name(std::string_view location_text, std::string_view download_url) {
  const auto location = boost::urls::parse_uri(location_text);
  if (!location) return because(reasons::INVALID_HOSTING);
  const auto url = boost::urls::parse_uri(download_url);
  if (!url) return because(reasons::INVALID_ARTIFACT);
  const std::string_view path = url->encoded_path();
  if (path.empty() || path.front() != '/') return because(reasons::INVALID_ARTIFACT);
  const std::string_view file_name = path.substr(path.rfind('/') + 1);
  const std::optional<boost::urls::url> expected = resolve_against(*location, file_name);
  if (!expected) return because(reasons::INVALID_ARTIFACT);
  // Resolving also rewrites the path's percent-encoding where that spells a plain character, so a name
  // such as "%2e%2e" or "a%2Fb" no longer gives the download URL back: it lies elsewhere.
  if (serialised(*expected) != serialised(*url)) return because(reasons::OUTSIDE_LOCATION);
  return std::string(file_name);
}

namespace {

// The updater for "latest.json" in the release folder, with the check's time-out and the release key.
Result<std::unique_ptr<shell::Updater>> make_updater(shell::App& app, const ReleaseSettings& release,
                                                    const boost::urls::url_view& location) {
  std::unique_ptr<shell::UpdaterBuilder> builder = app.updater_builder();
  if (!builder) return because(reasons::CANNOT_START_UPDATER);
  builder->set_timeout(release.check_timeout);
  builder->set_pubkey(release.signing_key);
  const std::optional<boost::urls::url> endpoint = resolve_against(location, RELEASE_METADATA_FILE);
  if (!endpoint) return because(reasons::INVALID_HOSTING);
  if (!builder->set_endpoints({std::string(endpoint->buffer())})) return because(reasons::INVALID_HOSTING);
  Result<std::unique_ptr<shell::Updater>> updater = builder->build();
  if (!updater) return because(reasons::CANNOT_START_UPDATER);
  return updater;
}

// The agent stops before the bundle is replaced and resumes when that fails. On success the application
// restarts, so this does not come back.
Task<Result<std::string>> install_release(shell::App& app, Host host, shell::OfferedUpdate& update,
                                          std::vector<std::uint8_t> artifact) {
  Result<json::Value> stopped = co_await agent_request(host, std::string(agent_methods::STOP), nullptr);
  if (!stopped) co_return MessageError{stopped.error()};
  co_await set_update_status(host, std::string(update_texts::INSTALLING));
  if (co_await update.install(std::move(artifact))) {
    co_await app.restart();
    // restart() does not come back; should a shell ever return from it, the installation still happened.
    co_return std::string(update_texts::INSTALLING);
  }
  co_await agent_request(host, std::string(agent_methods::RESUME), nullptr);
  co_return because(reasons::INSTALL_FAILED);
}

// Downloads the artifact, holds its digest against the policy's and installs it.
Task<Result<std::string>> download_and_install(shell::App& app, Host host, shell::OfferedUpdate& update,
                                               std::string digest, std::chrono::milliseconds timeout) {
  co_await set_update_status(host, std::string(update_texts::DOWNLOADING));
  update.set_download_timeout(timeout);
  Result<std::vector<std::uint8_t>> artifact = co_await update.download();
  if (!artifact) co_return because(reasons::DOWNLOAD_FAILED);
  if (sha512_base64(artifact.value()) != digest) co_return because(reasons::CONTENT_MISMATCH);
  co_return co_await install_release(app, std::move(host), update, std::move(artifact).value());
}

}  // namespace

Task<Result<std::string>> check_signed_release(shell::App& app, Host host, const ReleaseSettings& release) {
  if (release.signing_key.empty() || release.location.empty()) co_return std::string(update_texts::UNSIGNED_BUILD);

  Result<json::Value> policy = co_await agent_request(host, std::string(agent_methods::RELEASE_POLICY), nullptr);
  if (!policy) co_return MessageError{policy.error()};
  if (policy.value().is_null()) co_return because(reasons::POLICY_NOT_CONFIGURED);

  const auto location = boost::urls::parse_uri(release.location);
  if (!location) co_return because(reasons::INVALID_HOSTING);
  Result<std::unique_ptr<shell::Updater>> updater = make_updater(app, release, *location);
  if (!updater) co_return MessageError{updater.error()};

  Result<std::unique_ptr<shell::OfferedUpdate>> offered = co_await updater.value()->check();
  if (!offered) co_return because(reasons::CANNOT_VERIFY_METADATA);
  if (!offered.value()) co_return std::string(update_texts::UP_TO_DATE);
  shell::OfferedUpdate& update = *offered.value();

  const json::String* policy_version = json::get(policy.value(), "version").if_string();
  if (!policy_version || std::string_view(*policy_version) != update.version()) {
    co_return because(reasons::POLICY_MISMATCH);
  }
  Result<std::string> file_name = artifact_file_name(release.location, update.download_url());
  if (!file_name) co_return MessageError{file_name.error()};
  const std::optional<std::string> digest = release_file_sha512(
      find_release_file_by_url(json::get(policy.value(), "files").if_array(), file_name.value()));
  if (!digest) co_return because(reasons::NOT_AUTHORIZED);

  co_return co_await download_and_install(app, std::move(host), update, *digest, release.download_timeout);
}

Task<void> run_update_check(shell::App& app, Host host, ReleaseSettings release) {
  if (!claim(*host.updating)) co_return;
  co_await set_update_status(host, std::string(update_texts::CHECKING));
  Result<std::string> outcome = co_await check_signed_release(app, host, release);
  // Chosen before the co_await: GCC 12 evaluates both arms of a conditional inside one.
  std::string text =
      outcome ? std::move(outcome).value() : std::string(update_texts::UNAVAILABLE_PREFIX) + outcome.error();
  co_await set_update_status(host, std::move(text));
  clear(*host.updating);
}

}  // namespace tessway
