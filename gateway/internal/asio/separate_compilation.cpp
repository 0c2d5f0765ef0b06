// The one translation unit that compiles Asio, Asio's SSL support and Beast.
// Every target that includes their headers links zarn_gateway_asio, which
// defines BOOST_ASIO_SEPARATE_COMPILATION and BOOST_BEAST_SEPARATE_COMPILATION
// for it, so their implementation is compiled here once instead of in each
// file that uses them.
#include <boost/asio/impl/src.hpp>
#include <boost/asio/ssl/impl/src.hpp>
#include <boost/beast/src.hpp>
