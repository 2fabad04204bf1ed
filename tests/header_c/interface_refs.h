/*
 * Every function and data object of the public header, each with the type
 * the interface promises.  Included by a C and a C++ program: a declaration
 * whose type differs fails to compile (the pointers are initialised without a
 * cast), a missing definition or a C++-mangled name fails to link.
 *
 * The includer defines VEK_REFER_FUNCTION(name, pointer) and
 * VEK_REFER_OBJECT(name, pointer), which receive each name with its typed
 * pointer turned into a plain function or object pointer, and expands
 * VEK_EVERY_INTERFACE_SYMBOL inside a function.
 */
#ifndef VEK_INTERFACE_REFS_H
#define VEK_INTERFACE_REFS_H

#include "vek_linux_common.h"

/* The common type to which the function pointers are cast, so that one VEK_REFER_FUNCTION can take
   them whatever their signature. It is a function pointer because ISO C defines no conversion from
   a function pointer to void *. Converting back to the original type is allowed, but a call
   through this type is undefined unless the function really is void (void). */
typedef void (*vek_any_function)(void);

/* Initialises a pointer of the promised type from the function itself, and casts only afterwards;
   casting first would silence the type check. The arguments parameter carries its own parentheses,
   which keep its commas from splitting the macro call and let it serve directly as the parameter
   list: get_sock_id gives const char *(*const typed) (void) = get_sock_id. The braces give each
   entry its own scope, so the name typed can be used again in the next one. */
#define VEK_FUNCTION(name, result, arguments)               \
    {                                                       \
        result(*const typed) arguments = name;              \
        VEK_REFER_FUNCTION(#name, (vek_any_function)typed); \
    }
/* Taking the address makes the compiler compare the object's full type, not just a value that
   could be converted: a uint16_t port listed as uint32_t would not match. The cast goes to const
   volatile void * because a pointer to any object converts to it without losing a qualifier. */
#define VEK_OBJECT(name, type)                                 \
    {                                                          \
        type *const typed = &name;                             \
        VEK_REFER_OBJECT(#name, (const volatile void *)typed); \
    }

/* VEK_OBJECT puts the type directly before *const typed, where a plain char[20] would not parse.
   The typedef makes the pointer a char (*)[20], so the length of sockid is checked along with its
   element type. */
typedef char vek_sockid_buffer[20];

/* The entries stand side by side with no separators, as each expands to a complete block. The two
   VEK_REFER macros are looked up where this list is expanded, not where it is defined, so the
   includer may define them after the include. A new entry needs a backslash on every line but the
   last, and VEK_INTERFACE_SYMBOL_COUNT must grow with it. */
#define VEK_EVERY_INTERFACE_SYMBOL                                                                 \
    VEK_FUNCTION(vek_platform_debug, int32_t, (uint32_t, const char *, ...))                       \
    VEK_FUNCTION(vek_platform_backtrace, int32_t, (uint32_t, const char *, ...))                   \
    VEK_FUNCTION(set_sock_id, void, (const char *))                                                \
    VEK_FUNCTION(get_sock_id, const char *, (void))                                                \
    VEK_FUNCTION(set_vekc_ipc_protocol, void, (uint32_t))                                          \
    VEK_FUNCTION(set_vekm_ipc_protocol, void, (uint32_t))                                          \
    VEK_FUNCTION(set_vekd_ipc_protocol, void, (uint32_t))                                          \
    VEK_FUNCTION(get_vekc_ipc_protocol, uint32_t, (void))                                          \
    VEK_FUNCTION(get_vekm_ipc_protocol, uint32_t, (void))                                          \
    VEK_FUNCTION(get_vekd_ipc_protocol, uint32_t, (void))                                          \
    VEK_FUNCTION(set_vek_ipc_vekc_addr, void, (uint32_t))                                          \
    VEK_FUNCTION(set_vek_ipc_vekm_addr, void, (uint32_t))                                          \
    VEK_FUNCTION(set_vek_ipc_vekd_addr, void, (uint32_t))                                          \
    VEK_FUNCTION(get_vek_ipc_vekc_addr, uint32_t, (void))                                          \
    VEK_FUNCTION(get_vek_ipc_vekm_addr, uint32_t, (void))                                          \
    VEK_FUNCTION(get_vek_ipc_vekd_addr, uint32_t, (void))                                          \
    VEK_FUNCTION(set_vek_ipc_vekc_port, void, (uint16_t))                                          \
    VEK_FUNCTION(set_vek_ipc_vekm_port, void, (uint16_t))                                          \
    VEK_FUNCTION(set_vek_ipc_vekd_port, void, (uint16_t))                                          \
    VEK_FUNCTION(get_vek_ipc_vekc_port, uint16_t, (void))                                          \
    VEK_FUNCTION(get_vek_ipc_vekm_port, uint16_t, (void))                                          \
    VEK_FUNCTION(get_vek_ipc_vekd_port, uint16_t, (void))                                          \
    VEK_FUNCTION(vek_linux_ipc_init, vek_status_t, (int32_t, const char *, ipc_ctx **))            \
    VEK_FUNCTION(vek_linux_ipc_cleanup, vek_status_t, (ipc_ctx **))                                \
    VEK_FUNCTION(vek_linux_ipc_close, vek_status_t, (ipc_ctx **))                                  \
    VEK_FUNCTION(vek_linux_ipc_open, vek_status_t, (int32_t, const char *, ipc_ctx **))            \
    VEK_FUNCTION(vek_linux_ipc_send, vek_status_t, (ipc_ctx *, const uint8_t *, uint32_t))         \
    VEK_FUNCTION(vek_ipc_read_message, uint8_t *, (int32_t, int32_t *))                            \
    VEK_FUNCTION(vek_linux_ipc_receive, vek_status_t, (ipc_ctx *, int32_t, uint8_t **, int32_t *)) \
    VEK_FUNCTION(vek_platform_authorize_connection, vek_status_t, (int32_t, int32_t))              \
    VEK_FUNCTION(vek_linux_mem_alloc, void *, (size_t))                                            \
    VEK_FUNCTION(vek_linux_mem_free, void, (void *))                                               \
    VEK_FUNCTION(vek_platform_nsleep_process, void, (int64_t))                                     \
    VEK_FUNCTION(set_device_type, void, (int32_t))                                                 \
    VEK_FUNCTION(get_device_type, int32_t, (void))                                                 \
    VEK_FUNCTION(set_device_name, void, (const char *))                                            \
    VEK_FUNCTION(get_device_name, const char *, (void))                                            \
    VEK_OBJECT(sockid, vek_sockid_buffer)                                                          \
    VEK_OBJECT(vek_ipc_vekc_addr, uint32_t)                                                        \
    VEK_OBJECT(vek_ipc_vekm_addr, uint32_t)                                                        \
    VEK_OBJECT(vek_ipc_vekd_addr, uint32_t)                                                        \
    VEK_OBJECT(vek_ipc_vekc_port, uint16_t)                                                        \
    VEK_OBJECT(vek_ipc_vekm_port, uint16_t)                                                        \
    VEK_OBJECT(vek_ipc_vekd_port, uint16_t)                                                        \
    VEK_OBJECT(mutex1, pthread_mutex_t)                                                            \
    VEK_OBJECT(device_type, int32_t)                                                               \
    VEK_OBJECT(device_name, const char *)

/* The 37 functions and 10 objects listed above. The preprocessor cannot count the entries, so this
   number is kept by hand and must change whenever one is added or removed. */
#define VEK_INTERFACE_SYMBOL_COUNT 47

#endif
