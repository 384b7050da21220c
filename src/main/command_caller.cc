#include "src/main/command_caller.h"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "src/context/security_policy.h"

namespace tessway {

CommandPageAddress check_command_page_address(std::string_view address) {
  auto parsed = boost::urls::parse_uri(address);
  if (!parsed) return CommandPageAddress::unreadable;
  // After an authority the path is empty or starts with "/"; this parser version lets a port run into a
  // path ("http://host:80x/...") and would then read a different address than a browser.
  if (parsed->has_authority() && !parsed->encoded_path().empty() && parsed->encoded_path().front() != '/') {
    return CommandPageAddress::unreadable;
  }
  boost::urls::url url(*parsed);
  url.normalize_scheme();
  return url.scheme() == PAGE_SCHEME ? CommandPageAddress::embedded_page : CommandPageAddress::other_page;
}

}  // namespace tessway
