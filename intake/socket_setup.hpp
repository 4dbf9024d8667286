#pragma once
// The listeners' sockets on raw descriptors: made, given their options and bound in one place.
#include <initializer_list>

#include "core/file_descriptor.hpp"

namespace nh3::intake {

// A close-on-exec socket of `type` (SOCK_DGRAM, SOCK_STREAM) with SO_REUSEADDR and every option
// of `also_on` (SO_BROADCAST, ...) set, bound to 0.0.0.0:port. Throws std::system_error naming
// the call that failed ("socket", "setsockopt", "bind 0.0.0.0:<port>"); the socket is closed then.
core::FileDescriptor bound_socket(int type, unsigned short port, std::initializer_list<int> also_on = {});

}  // namespace nh3::intake
