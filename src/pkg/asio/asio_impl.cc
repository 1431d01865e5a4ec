// Asio and Beast are header-only libraries; with separate compilation on,
// their out-of-line parts are compiled here once for the whole program.
#include <boost/asio/impl/src.hpp>
#include <boost/asio/ssl/impl/src.hpp>
#include <boost/beast/src.hpp>
