/*
 * A library that gets its exports wrong in every way the export check looks
 * for; the check must reject it with each of the messages listed in
 * bad_library.expected.
 */
#include <stdint.h>

#include "vek_base_standin.h"

#define EXPORT __attribute__((visibility("default")))

EXPORT char sockid[19];              /* one byte short */
EXPORT uint32_t vek_ipc_vekc_port;   /* a port is 2 bytes */
EXPORT int32_t vek_platform_debug;   /* data instead of a function */
EXPORT uint32_t vek_debug_flags = 0; /* belongs to the base library */

EXPORT void helper_beyond_the_interface(void) {}

EXPORT __attribute__((weak)) const char *get_sock_id(void) {
    return sockid;
}

/* Refers to the stand-in, which the real library must never depend on. */
EXPORT uint32_t get_vekc_ipc_protocol(void) {
    return vek_get_debug_level();
}
