/*
 * Turns release metadata text into an offer for one platform, into no offer, or into a failure. It
 * parses the JSON and reads the version, then compares it with the running version before looking
 * at any platform entry. Only a newer release needs a string url and signature, and the url must
 * parse as a URI with a scheme.
 */
#include "src/shell/updater/release_metadata.h"

#include <boost/url/parse.hpp>

#include "src/base/json.h"

namespace tessway::shell::updater {
namespace {

const json::String* string_member(const json::Value& object, std::string_view key) {
  return json::get(object, key).if_string();
}

}  // namespace

Result<std::optional<ReleaseMetadata>> read_release_metadata(std::string_view text, std::string_view platform,
                                                             const SemanticVersion& running) {
  const std::optional<json::Value> document = json::parse(text);
  if (!document || !document->is_object()) return MessageError{"the release metadata is not a JSON object"};

  const json::String* version_text = string_member(*document, "version");
  if (!version_text) return MessageError{"the release metadata has no version"};
  std::string_view version_view(*version_text);
  // Only one lowercase v is removed, so vv0.3.0 and V0.3.0 then fail to parse.
  if (version_view.starts_with('v')) version_view.remove_prefix(1);
  const std::optional<ReleaseVersion> version = parse_release_version(version_view);
  if (!version) return MessageError{"the release metadata's version is not a semantic version"};
  // The running version is compared as a release with no pre-release or build part. The tests show
  // that 0.2.0-rc.1 and 0.2.0+build.9 are not newer than 0.2.0.
  if (*version <= ReleaseVersion{running, {}, {}}) return std::optional<ReleaseMetadata>();

  const json::Value& entry = json::get(json::get(*document, "platforms"), platform);
  const json::String* url = string_member(entry, "url");
  const json::String* signature = string_member(entry, "signature");
  if (!url || !signature) return MessageError{"the release metadata has no artifact for this platform"};
  // A URL with a scheme; a query or fragment is the update check's to judge.
  if (!boost::urls::parse_uri(std::string_view(*url))) {
    return MessageError{"the release metadata's artifact URL is not a URL with a scheme"};
  }
  return std::optional<ReleaseMetadata>(ReleaseMetadata{*version, std::string(*url), std::string(*signature)});
}

}  // namespace tessway::shell::updater
