// The compiled parts of the header-mostly Boost libraries, built once for the whole program.
#include <boost/asio/impl/src.hpp>
#include <boost/json/src.hpp>
#include <boost/url/src.hpp>
