/*
 * A stand-in for the product's base library, for our tools, examples and
 * tests.  It defines the seven symbols the platform layer calls; a host that
 * brings the real base library (or its own) links that instead.
 *
 * Its own choices:
 * - The debug level and the enabled-output mask are plain settable state,
 *   both 0 at load (nothing is printed until a host enables output).
 * - vek_ipc_type_string and vek_status_string name the seven type numbers
 *   and the eight status codes; any other value gives "UNKNOWN_IPC_TYPE" or
 *   "UNKNOWN_STATUS".
 * - vek_free_z releases with free(), the allocator the platform layer uses,
 *   and accepts a null buffer pointer.
 * - The 4-byte field codec is network byte order (big-endian).
 */
#ifndef VEK_BASE_STANDIN_H
#define VEK_BASE_STANDIN_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

extern uint32_t vek_debug_flags;

uint32_t vek_get_debug_level(void);
const char *vek_ipc_type_string(int32_t type);
const char *vek_status_string(uint32_t status);
void vek_free_z(uint8_t **buf, uint32_t *len);
uint32_t get4bytes(uint8_t **cursor);
void put4bytes(uint8_t **cursor, uint32_t value);

/* The level that vek_get_debug_level returns from now on. */
void vek_standin_set_debug_level(uint32_t level);

#ifdef __cplusplus
}
#endif

#endif /* VEK_BASE_STANDIN_H */
