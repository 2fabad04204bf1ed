// The kit's C interface.

#include "vek_peer.h"

extern "C" VEK_PEER_API const char *vek_peer_end_string(vek_peer_end why) {
    switch (why) {
        case VEK_PEER_END_CLOSED: return "closed by peer";
        case VEK_PEER_END_REFUSED_LENGTH: return "refused length";
        case VEK_PEER_END_IDLE: return "idle";
        case VEK_PEER_END_LIMIT: return "over the limit";
        case VEK_PEER_END_OVERFLOW: return "output queue overflow";
        case VEK_PEER_END_STOPPED: return "stopped";
        case VEK_PEER_END_ERROR: return "error";
        case VEK_PEER_END_DENIED: return "denied";
        default: return "unknown";
    }
}
