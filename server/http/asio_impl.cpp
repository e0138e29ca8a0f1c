// The compiled parts of Asio, its TLS layer and Beast, built once for the
// whole program (the headers are used in separate-compilation mode).
#include <boost/asio/impl/src.hpp>
#include <boost/asio/ssl/impl/src.hpp>
#include <boost/beast/src.hpp>
