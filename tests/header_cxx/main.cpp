// A C++ program that includes the public header and links the library (with
// the stand-in base library): every interface symbol is referred to with its
// promised type, so a declaration outside extern "C" (a mangled name) or of
// another type fails to build; a few calls show the definitions are the
// library's.
#include <cstdio>
#include <cstring>
#include <type_traits>

#include "../header_c/interface_refs.h"
#include "vek_base_standin.h"
#include "vek_linux_common.h"

static_assert(std::is_same<decltype(ipc_msg_node::next), ipc_msg_node *>::value, "ipc_msg_node.next");
static_assert(std::is_same<decltype(ipc_msg_node::data), uint8_t *>::value, "ipc_msg_node.data");
static_assert(std::is_same<decltype(ipc_msg_node::len), int32_t>::value, "ipc_msg_node.len");
static_assert(std::is_same<decltype(ipc_ctx::fd), int32_t>::value, "ipc_ctx.fd");
static_assert(std::is_same<decltype(ipc_ctx::ipc_type), int32_t>::value, "ipc_ctx.ipc_type");
static_assert(std::is_same<decltype(ipc_ctx::msg_queue), ipc_msg_node *>::value, "ipc_ctx.msg_queue");
static_assert(std::is_standard_layout<ipc_ctx>::value && std::is_trivial<ipc_ctx>::value,
              "ipc_ctx is plain C");
static_assert(std::is_standard_layout<ipc_msg_node>::value && std::is_trivial<ipc_msg_node>::value,
              "ipc_msg_node is plain C");
static_assert(std::is_same<decltype(sockid), char[20]>::value, "sockid");

namespace {

int referred = 0;
const char *null_name = nullptr;

void refer(const char *name, bool present) {
    if (!present) {
        null_name = name;
    }
    ++referred;
}

}  // namespace

// Through volatile objects, so that no reference is optimised away.
#define VEK_REFER_FUNCTION(name, pointer)         \
    do {                                          \
        vek_any_function volatile kept = pointer; \
        refer(name, kept != nullptr);             \
    } while (0)
#define VEK_REFER_OBJECT(name, pointer)               \
    do {                                              \
        const volatile void *volatile kept = pointer; \
        refer(name, kept != nullptr);                 \
    } while (0)

int main() {
    VEK_EVERY_INTERFACE_SYMBOL
    if (referred != VEK_INTERFACE_SYMBOL_COUNT || null_name != nullptr) {
        std::fprintf(stderr, "header_cxx: %d symbols referred to, null: %s\n", referred,
                     null_name ? null_name : "-");
        return 1;
    }
    if (get_sock_id() != sockid || std::strcmp(sockid, "id") != 0 ||
        vek_platform_backtrace(0, nullptr) != 1) {
        std::fprintf(stderr, "header_cxx: the socket id or the backtrace entry point is not the library's\n");
        return 1;
    }
    vek_debug_flags = VEK_DBG_VEKC | VEK_DBG_INFO;
    if (vek_platform_debug(VEK_DBG_VEKC | VEK_DBG_INFO, "header_cxx: %d interface symbols linked\n",
                           referred) != 1) {
        std::fprintf(stderr, "header_cxx: an enabled message did not pass\n");
        return 1;
    }
    return 0;
}
