// Feeds arbitrary text to the page-address rule of the command, the one check that decides whether a page
// may use it: it must never crash, must give the same answer twice, must admit only the page scheme, and
// must not turn the normalised form of an admitted address into another page.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "src/main/command_caller.h"

namespace {

bool starts_with_ignoring_case(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view address(reinterpret_cast<const char*>(data), size);
  const tessway::CommandPageAddress check = tessway::check_command_page_address(address);
  if (tessway::check_command_page_address(address) != check) std::abort();
  if (check != tessway::CommandPageAddress::embedded_page) return 0;

  if (!starts_with_ignoring_case(address, "tessway:")) std::abort();
  boost::urls::url normalised(*boost::urls::parse_uri(address));
  normalised.normalize();
  // Removing dot segments can turn a path into an authority ("tessway:/x/..//host"); such a text names
  // another address, not the same one normalised.
  auto reparsed = boost::urls::parse_uri(normalised.buffer());
  if (!reparsed || reparsed->has_authority() != normalised.has_authority()) return 0;
  // The normalised text may also be one that this Boost version's parser misreads (an IPv4-like host
  // running into a path), which the check refuses as unreadable; a verdict it does give must agree.
  const tessway::CommandPageAddress again = tessway::check_command_page_address(normalised.buffer());
  if (again != tessway::CommandPageAddress::unreadable && again != check) std::abort();
  return 0;
}
