// The device identity of the process: set by the host process, read back by
// anyone.  The name is the host's pointer, kept as given, never copied or
// released.

#include "vek_linux_common.h"

VEK_API int32_t device_type = 0;
VEK_API const char *device_name = nullptr;

extern "C" VEK_API void set_device_type(int32_t type) {
    device_type = type;
}

extern "C" VEK_API int32_t get_device_type(void) {
    return device_type;
}

extern "C" VEK_API void set_device_name(const char *name) {
    device_name = name;
}

extern "C" VEK_API const char *get_device_name(void) {
    return device_name;
}
