// Overwriting buffers that may have held secrets, in a way the optimiser cannot drop.
#pragma once

#include <string>

#include <boost/json/string.hpp>

namespace tessway {

// Zeros the content, empties the string, then zeros its whole allocated capacity.
void wipe(std::string& text);
void wipe(boost::json::string& text);

}  // namespace tessway
