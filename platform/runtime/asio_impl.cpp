// Asio's compiled parts, built once: the library is used with
// BOOST_ASIO_SEPARATE_COMPILATION so that each of our sources does not
// compile them again.
#include <boost/asio/impl/src.hpp>
