/*
 * A peer kit that gets its exports wrong in every way the kit's export check
 * looks for; the check must reject it with each of the messages listed in
 * bad_peer_library.expected.
 */
#include <stdint.h>

#include "vek_base_standin.h"

#define EXPORT __attribute__((visibility("default")))

EXPORT int32_t vek_peer_stop;                 /* data instead of a function */
EXPORT uint32_t get4bytes(uint8_t **cursor) { /* belongs to the base library */
    (void)cursor;
    return 0;
}

EXPORT void vek_peer_helper(void) {}

EXPORT __attribute__((weak)) void vek_peer_free(void *kit) {
    (void)kit;
}

/* Refers to the stand-in, which the kit must never depend on. */
EXPORT const char *vek_peer_end_string(int why) {
    return vek_status_string((uint32_t)why);
}
