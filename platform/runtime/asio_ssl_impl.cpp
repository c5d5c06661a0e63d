// Asio's TLS parts are compiled here, once, for every library that uses
// boost::asio::ssl (see selvras_asio_ssl in platform/CMakeLists.txt).
#include <boost/asio/ssl/impl/src.hpp>
