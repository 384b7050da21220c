#include "src/main/command_caller.h"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "src/context/security_policy.h"

namespace tessway {

CommandPageAddress check_command_page_address(std::string_view address) {
  auto parsed = boost::urls::parse_uri(address);
  if (!parsed) return CommandPageAddress::unreadable;
  // After an authority the path is empty or starts with "/"; this parser version lets a port run into a
  // path ("http://host:80x/...") and would then read a different host than a browser.
  if (parsed->has_authority() && !parsed->encoded_path().empty() && parsed->encoded_path().front() != '/') {
    return CommandPageAddress::unreadable;
  }
  boost::urls::url url(*parsed);
  url.normalize_scheme();
  url.normalize_authority();

  if (url.scheme() == PAGE_SCHEME) return CommandPageAddress::embedded_page;
  if (url.scheme() == "http" && url.has_authority() && url.host_type() == boost::urls::host_type::name &&
      url.encoded_host() == PAGE_HTTP_HOST) {
    return CommandPageAddress::embedded_page;
  }
  return CommandPageAddress::other_page;
}

}  // namespace tessway
