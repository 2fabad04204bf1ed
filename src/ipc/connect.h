// Connecting a channel's socket; shared by the open's two transports.
#pragma once

#include <sys/socket.h>

// One blocking connect, announced by a tracing line.  Returns connect's own
// result; on failure errno is connect's, since nothing runs after it.
int connect_with_retry(int fd, const sockaddr *address, socklen_t address_len) noexcept;
