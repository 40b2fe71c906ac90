// Asio's non-template code, compiled once for the whole engine.
#include <boost/asio/impl/src.hpp>
