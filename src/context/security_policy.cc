/*
 * Holds the program's content-security policy as an ordered list of directives and renders it as
 * header text. For each document, the script hashes are appended to script-src on a copy, so the
 * shared policy is never changed.
 */
#include "src/context/security_policy.h"

namespace tessway {

namespace {

// Puts "; " only between directives, so an empty list gives an empty string.
std::string join(const std::vector<std::string>& directives) {
  std::string out;
  for (const auto& d : directives) {
    if (!out.empty()) out += "; ";
    out += d;
  }
  return out;
}

// Returns the text up to the first space; with no space, find returns npos and the whole directive
// is its name.
std::string_view directive_name(std::string_view directive) {
  return directive.substr(0, directive.find(' '));
}

}  // namespace

std::string SecurityPolicy::text() const { return join(directives); }

SecurityPolicy make_security_policy() {
  SecurityPolicy p;
  p.directives = {
      "default-src 'none'",
      "script-src 'self'",
      "style-src 'self'",
      "img-src 'self' asset: " + std::string(ASSET_LOOPBACK_ORIGIN),
      "font-src 'self'",
      "connect-src ipc: " + std::string(IPC_LOOPBACK_ORIGIN),
      "base-uri 'none'",
      "form-action 'none'",
      "frame-src 'none'",
  };
  p.capabilities = {"main"};
  return p;
}

std::string content_security_policy(const SecurityPolicy& policy,
                                    std::span<const std::string_view> script_hashes) {
  std::vector<std::string> directives = policy.directives;
  for (auto& d : directives) {
    // Matches by name, so "script-src 'self'" with hashes h1 and h2 becomes "script-src 'self' h1
    // h2".
    if (directive_name(d) != "script-src") continue;
    for (auto h : script_hashes) {
      d += ' ';
      d += h;
    }
  }
  return join(directives);
}

}  // namespace tessway
