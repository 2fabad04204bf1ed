/*
 * Keeps the debug settings in process-wide state, maps type and status numbers to string literals
 * that the caller must not free, releases buffers, and moves 32-bit fields through a byte cursor.
 * The two cursor functions mirror each other, so fields must be read in the order they were
 * written.
 */
#include "vek_base_standin.h"

#include <stdatomic.h>
#include <stdlib.h>

#define STANDIN_API __attribute__((visibility("default")))

STANDIN_API uint32_t vek_debug_flags = 0;

/* Atomic so that one thread may set the level while others read it; relaxed order suffices because
   the level publishes no other data. */
static _Atomic uint32_t debug_level = 0;

STANDIN_API uint32_t vek_get_debug_level(void) {
    return atomic_load_explicit(&debug_level, memory_order_relaxed);
}

STANDIN_API void vek_standin_set_debug_level(uint32_t level) {
    atomic_store_explicit(&debug_level, level, memory_order_relaxed);
}

STANDIN_API const char *vek_ipc_type_string(int32_t type) {
    switch (type) {
        case 1: return "VEKC_TO_VEKS_SYNC";
        case 2: return "VEKC_TO_VEKS_SYNC_2";
        case 3: return "VEKM_TO_VEKS_SYNC";
        case 4: return "VEKM_TO_VEKS_SYNC_2";
        case 5: return "VEKD_DEVICE";
        case 6: return "VEKD_DEVICE_2";
        case 7: return "VEKS_TO_VEKC_ASYNC";
        default: return "UNKNOWN_IPC_TYPE";
    }
}

STANDIN_API const char *vek_status_string(uint32_t status) {
    switch (status) {
        case 0x001: return "VEK_STATUS_SUCCESS";
        case 0x103: return "VEK_STATUS_INVALID_PARAM";
        case 0x106: return "VEK_STATUS_FAILURE";
        case 0x107: return "VEK_STATUS_ACCESS_DENIED";
        case 0x600: return "VEK_STATUS_IPC_TIMEOUT";
        case 0x601: return "VEK_STATUS_IPC_BAD_FRAME";
        case 0x602: return "VEK_STATUS_IPC_NO_PEER";
        case 0x604: return "VEK_STATUS_IPC_IO_ERROR";
        default: return "UNKNOWN_STATUS";
    }
}

/* Either argument may be null. Clearing the caller's pointer makes a second call harmless, since
   free accepts null. */
STANDIN_API void vek_free_z(uint8_t **buf, uint32_t *len) {
    if (buf != NULL) {
        free(*buf);
        *buf = NULL;
    }
    if (len != NULL) {
        *len = 0;
    }
}

/* The caller must ensure four readable bytes, as no length is checked here. */
STANDIN_API uint32_t get4bytes(uint8_t **cursor) {
    const uint8_t *p = *cursor;
    /* Widening before the shift keeps a first byte of 0x80 or more out of int's sign bit. Bytes 00
       00 01 02 give 258. */
    uint32_t value = ((uint32_t)p[0] << 24) | ((uint32_t)p[1] << 16) | ((uint32_t)p[2] << 8) | (uint32_t)p[3];
    *cursor += 4;
    return value;
}

STANDIN_API void put4bytes(uint8_t **cursor, uint32_t value) {
    uint8_t *p = *cursor;
    p[0] = (uint8_t)(value >> 24);
    p[1] = (uint8_t)(value >> 16);
    p[2] = (uint8_t)(value >> 8);
    p[3] = (uint8_t)value;
    *cursor += 4;
}
