// What this library expects of the product's base library, which the host
// process loads beside it.  These seven symbols are resolved in the host
// process: this library declares and calls them and never defines them.
#pragma once

#include <cstdint>

extern "C" {

// The calling component's debug level; only its component bits are used,
// taken afresh by every operation that logs.
std::uint32_t vek_get_debug_level(void);

// The enabled-output mask; read once per message under the debug lock.
extern std::uint32_t vek_debug_flags;

// A printable name for any type number, in range or not; never freed or kept.
const char *vek_ipc_type_string(std::int32_t type);

// A printable name for any status code; never freed or kept.
const char *vek_status_string(std::uint32_t status);

// Releases *buf (null is accepted), then sets *buf to null and *len to 0.
void vek_free_z(std::uint8_t **buf, std::uint32_t *len);

// Reads the 4-byte field at *cursor and advances the cursor by 4.
std::uint32_t get4bytes(std::uint8_t **cursor);

// Writes value as a 4-byte field at *cursor and advances the cursor by 4.
void put4bytes(std::uint8_t **cursor, std::uint32_t value);
}
