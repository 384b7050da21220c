/*
 * Formats a version as decimal major.minor.patch, for example "1.2.3".
 */
#include "src/context/semantic_version.h"

namespace tessway {

std::string SemanticVersion::to_string() const {
  return std::to_string(major) + '.' + std::to_string(minor) + '.' + std::to_string(patch);
}

}  // namespace tessway
