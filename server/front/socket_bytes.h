// What the kernel says of a connected TCP socket.
#pragma once

#include <cstdint>
#include <optional>

namespace vnxp {

// The bytes received on the connection so far (read or not), or nothing
// when the socket cannot say.
std::optional<uint64_t> tcp_bytes_received(int fd);

}  // namespace vnxp
