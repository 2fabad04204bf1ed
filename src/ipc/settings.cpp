// The process-wide endpoint settings: per family a protocol word, an IPv4
// address and a TCP port, and the socket id that ends the UNIX-domain
// listener paths.  All start from compiled-in defaults; every open reads
// them afresh.

#include <atomic>
#include <cstdint>

#include "base/bounded.h"
#include "vek_linux_common.h"

// Addresses and ports stay plain objects of their exact widths: hosts may
// write them directly, and the next open uses what they wrote.
extern "C" {
VEK_API uint32_t vek_ipc_vekc_addr = 0x7f000001U;
VEK_API uint32_t vek_ipc_vekm_addr = 0x7f000001U;
VEK_API uint32_t vek_ipc_vekd_addr = 0x7f000001U;
VEK_API uint16_t vek_ipc_vekc_port = 7000;
VEK_API uint16_t vek_ipc_vekm_port = 7001;
VEK_API uint16_t vek_ipc_vekd_port = 7002;
VEK_API char sockid[20] = "id";
}

namespace {

// Not exported, so nothing outside the accessors touches them; relaxed
// atomics cost nothing and keep a setter racing an open free of undefined
// behaviour.
std::atomic<std::uint32_t> g_vekc_protocol{VEK_IPC_PROTOCOL_UNIX};
std::atomic<std::uint32_t> g_vekm_protocol{VEK_IPC_PROTOCOL_UNIX};
std::atomic<std::uint32_t> g_vekd_protocol{VEK_IPC_PROTOCOL_UNIX};

constexpr std::size_t kSockIdSize = sizeof sockid;
constexpr std::size_t kSockIdMaxChars = kSockIdSize - 1;

}  // namespace

extern "C" VEK_API void set_vekc_ipc_protocol(uint32_t protocol) {
    g_vekc_protocol.store(protocol, std::memory_order_relaxed);
}
extern "C" VEK_API void set_vekm_ipc_protocol(uint32_t protocol) {
    g_vekm_protocol.store(protocol, std::memory_order_relaxed);
}
extern "C" VEK_API void set_vekd_ipc_protocol(uint32_t protocol) {
    g_vekd_protocol.store(protocol, std::memory_order_relaxed);
}
extern "C" VEK_API uint32_t get_vekc_ipc_protocol(void) {
    return g_vekc_protocol.load(std::memory_order_relaxed);
}
extern "C" VEK_API uint32_t get_vekm_ipc_protocol(void) {
    return g_vekm_protocol.load(std::memory_order_relaxed);
}
extern "C" VEK_API uint32_t get_vekd_ipc_protocol(void) {
    return g_vekd_protocol.load(std::memory_order_relaxed);
}

extern "C" VEK_API void set_vek_ipc_vekc_addr(uint32_t addr) {
    vek_ipc_vekc_addr = addr;
}
extern "C" VEK_API void set_vek_ipc_vekm_addr(uint32_t addr) {
    vek_ipc_vekm_addr = addr;
}
extern "C" VEK_API void set_vek_ipc_vekd_addr(uint32_t addr) {
    vek_ipc_vekd_addr = addr;
}
extern "C" VEK_API uint32_t get_vek_ipc_vekc_addr(void) {
    return vek_ipc_vekc_addr;
}
extern "C" VEK_API uint32_t get_vek_ipc_vekm_addr(void) {
    return vek_ipc_vekm_addr;
}
extern "C" VEK_API uint32_t get_vek_ipc_vekd_addr(void) {
    return vek_ipc_vekd_addr;
}

extern "C" VEK_API void set_vek_ipc_vekc_port(uint16_t port) {
    vek_ipc_vekc_port = port;
}
extern "C" VEK_API void set_vek_ipc_vekm_port(uint16_t port) {
    vek_ipc_vekm_port = port;
}
extern "C" VEK_API void set_vek_ipc_vekd_port(uint16_t port) {
    vek_ipc_vekd_port = port;
}
extern "C" VEK_API uint16_t get_vek_ipc_vekc_port(void) {
    return vek_ipc_vekc_port;
}
extern "C" VEK_API uint16_t get_vek_ipc_vekm_port(void) {
    return vek_ipc_vekm_port;
}
extern "C" VEK_API uint16_t get_vek_ipc_vekd_port(void) {
    return vek_ipc_vekd_port;
}

extern "C" VEK_API void set_sock_id(const char *id) {
    // The text may lie inside sockid itself (a host passing get_sock_id(),
    // or a tail of it): take it aside before the clearing wipes it.
    char text[kSockIdSize] = {};
    const std::size_t len = vek::bounded::strnlen_s(id, kSockIdMaxChars);
    if (len > 0) {
        vek::bounded::strncpy_s(text, sizeof text, id, len);
    }

    vek::bounded::smemzero_s(sockid, kSockIdSize, kSockIdSize);
    if (len > 0) {
        // At most 19 characters into 20 bytes: the copy cannot fail.
        vek::bounded::strncpy_s(sockid, kSockIdSize, text, len);
    }
}

extern "C" VEK_API const char *get_sock_id(void) {
    return sockid;
}
