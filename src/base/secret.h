// Overwriting buffers that may have held secrets, in a way the optimiser cannot drop.
#pragma once

#include <cstddef>
#include <string>

#include <boost/json/string.hpp>

namespace tessway {

// Zeros the content, empties the string, then zeros its whole allocated capacity.
void wipe(std::string& text);
void wipe(boost::json::string& text);

// Makes room for `extra` more bytes after the content. When the buffer has to be replaced, the old one is
// wiped before it is freed, so growing never leaves a copy of the text in freed memory.
void reserve_wiped(std::string& text, std::size_t extra);

}  // namespace tessway
