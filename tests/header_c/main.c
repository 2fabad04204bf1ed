/*
 * A C11 program that includes the public header and links the library (with
 * the stand-in base library): every interface symbol is referred to with its
 * promised type, the record layouts and the constants are checked, and a few
 * calls show the definitions are the library's.
 */
#include <stddef.h>
#include <stdio.h>
#include <string.h>

#include "interface_refs.h"
#include "vek_base_standin.h"
#include "vek_linux_common.h"

/* Fields in the order the interface gives, with their types. */
#define FIELD_IS(record, field, type) _Generic(((record *)0)->field, type : 1, default : 0)
_Static_assert(FIELD_IS(ipc_msg_node, next, struct ipc_msg_node *), "ipc_msg_node.next");
_Static_assert(FIELD_IS(ipc_msg_node, data, uint8_t *), "ipc_msg_node.data");
_Static_assert(FIELD_IS(ipc_msg_node, len, int32_t), "ipc_msg_node.len");
_Static_assert(offsetof(ipc_msg_node, next) == 0, "ipc_msg_node field order");
_Static_assert(offsetof(ipc_msg_node, next) < offsetof(ipc_msg_node, data), "ipc_msg_node field order");
_Static_assert(offsetof(ipc_msg_node, data) < offsetof(ipc_msg_node, len), "ipc_msg_node field order");
_Static_assert(FIELD_IS(ipc_ctx, fd, int32_t), "ipc_ctx.fd");
_Static_assert(FIELD_IS(ipc_ctx, ipc_type, int32_t), "ipc_ctx.ipc_type");
_Static_assert(FIELD_IS(ipc_ctx, msg_queue, ipc_msg_node *), "ipc_ctx.msg_queue");
_Static_assert(offsetof(ipc_ctx, fd) == 0, "ipc_ctx field order");
_Static_assert(offsetof(ipc_ctx, fd) < offsetof(ipc_ctx, ipc_type), "ipc_ctx field order");
_Static_assert(offsetof(ipc_ctx, ipc_type) < offsetof(ipc_ctx, msg_queue), "ipc_ctx field order");
_Static_assert(sizeof(vek_status_t) == 4, "status codes are 32-bit");
_Static_assert(sizeof sockid == 20, "sockid is 20 bytes");

/* Values that host processes compile in. */
_Static_assert(VEK_STATUS_SUCCESS == 1 && VEK_STATUS_INVALID_PARAM == 259 && VEK_STATUS_FAILURE == 262 &&
                   VEK_STATUS_ACCESS_DENIED == 263 && VEK_STATUS_IPC_TIMEOUT == 1536 &&
                   VEK_STATUS_IPC_BAD_FRAME == 1537 && VEK_STATUS_IPC_NO_PEER == 1538 &&
                   VEK_STATUS_IPC_IO_ERROR == 1540,
               "status codes");
_Static_assert(VEK_DBG_VEKC == 0x80000000u && VEK_DBG_VEKM == 0x40000000u && VEK_DBG_VEKS == 0x20000000u &&
                   VEK_DBG_VEKD == 0x10000000u && VEK_DBG_COMPONENT_MASK == 0xf0000000u &&
                   VEK_DBG_PARTIAL == 0x02000000u && VEK_DBG_HB == 0x10u && VEK_DBG_ALL == 0x8u &&
                   VEK_DBG_INFO == 0x4u && VEK_DBG_WARN == 0x2u && VEK_DBG_ERR == 0x1u &&
                   VEK_DBG_SEVERITY_MASK == 0xffffu,
               "debug flag bits");

static int referred;
static const char *null_name;

static void refer_function(const char *name, vek_any_function function) {
    /* Through a volatile object, so that no reference is optimised away. */
    vek_any_function volatile kept = function;
    if (kept == NULL) {
        null_name = name;
    }
    ++referred;
}

static void refer_object(const char *name, const volatile void *object) {
    const volatile void *volatile kept = object;
    if (kept == NULL) {
        null_name = name;
    }
    ++referred;
}

#define VEK_REFER_FUNCTION(name, pointer) refer_function(name, pointer)
#define VEK_REFER_OBJECT(name, pointer)   refer_object(name, pointer)

int main(void) {
    VEK_EVERY_INTERFACE_SYMBOL
    if (referred != VEK_INTERFACE_SYMBOL_COUNT || null_name != NULL) {
        fprintf(stderr, "header_c: %d symbols referred to, null: %s\n", referred,
                null_name ? null_name : "-");
        return 1;
    }
    /* The definitions are the library's own. */
    if (get_sock_id() != sockid || strcmp(sockid, "id") != 0 || vek_platform_backtrace(0, NULL) != 1) {
        fprintf(stderr, "header_c: the socket id or the backtrace entry point is not the library's\n");
        return 1;
    }
    vek_debug_flags = 0;
    if (vek_platform_debug(VEK_DBG_VEKS | VEK_DBG_ERR, "filtered") != 0) {
        fprintf(stderr, "header_c: a message passed a mask of 0\n");
        return 1;
    }
    vek_debug_flags = VEK_DBG_VEKS | VEK_DBG_INFO;
    if (vek_platform_debug(VEK_DBG_VEKS | VEK_DBG_INFO, "header_c: %d interface symbols linked\n",
                           referred) != 1) {
        fprintf(stderr, "header_c: an enabled message did not pass\n");
        return 1;
    }
    return 0;
}
