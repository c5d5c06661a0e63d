// Boost.URL's compiled parts, built once for every library that parses URLs
// (Debian ships no separate Boost.URL library).
#include <boost/url/src.hpp>
