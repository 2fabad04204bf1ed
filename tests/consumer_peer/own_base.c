/*
 * The seven symbols of the base library, as a host that brings its own
 * defines them: enough for the kit consumer to build and run with
 * `pkg-config --cflags --libs vek_peer` and nothing else.  Debug output is
 * off, and the 4-byte codec is big-endian, as the stand-in's is, so the
 * frames are those every other peer of the platform layer reads.
 */
#include <stdint.h>
#include <stdlib.h>

uint32_t vek_debug_flags = 0;

uint32_t vek_get_debug_level(void);
const char *vek_ipc_type_string(int32_t type);
const char *vek_status_string(uint32_t status);
void vek_free_z(uint8_t **buf, uint32_t *len);
uint32_t get4bytes(uint8_t **cursor);
void put4bytes(uint8_t **cursor, uint32_t value);

uint32_t vek_get_debug_level(void) {
    return 0;
}

const char *vek_ipc_type_string(int32_t type) {
    (void)type;
    return "ipc type";
}

const char *vek_status_string(uint32_t status) {
    (void)status;
    return "status";
}

void vek_free_z(uint8_t **buf, uint32_t *len) {
    free(*buf);
    *buf = NULL;
    *len = 0;
}

uint32_t get4bytes(uint8_t **cursor) {
    const uint8_t *p = *cursor;
    *cursor += 4;
    return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | (uint32_t)p[3];
}

void put4bytes(uint8_t **cursor, uint32_t value) {
    uint8_t *p = *cursor;
    p[0] = (uint8_t)(value >> 24);
    p[1] = (uint8_t)(value >> 16);
    p[2] = (uint8_t)(value >> 8);
    p[3] = (uint8_t)value;
    *cursor += 4;
}
