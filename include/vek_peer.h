/*
 * vek_peer.h - the listening half of the platform layer's channels.
 *
 * libvek_peer.so.1 listens where vek_linux_ipc_open(3) connects, authorizes
 * each peer, reads frames without ticks of its own, hands every whole
 * message to the host, and frames the host's answers exactly as
 * vek_linux_ipc_send(3) does.  It stands on libvek_linux_common.so.11: the
 * endpoint settings, the authorization and the memory functions are that
 * library's.  C linkage; the header compiles as C11 and as C++.
 *
 * Threads.  vek_peer_run() serves the kit's connections on
 * vek_peer_set_threads() threads (1 by default).  Every callback of one
 * connection runs on one thread, in the order of its events; callbacks of
 * different connections may run at once on different threads.  An
 * embedding host that drives the kit through vek_peer_fd() and
 * vek_peer_dispatch() has them all on its own thread.  vek_peer_send(),
 * vek_peer_close() and vek_peer_stop() are safe from any thread and from
 * inside a callback; vek_peer_stop() also from a signal handler.
 *
 * See vek_peer(7).
 */
#ifndef VEK_PEER_H
#define VEK_PEER_H

#include <stddef.h>
#include <stdint.h>

#include <vek_linux_common.h>

#if defined(VEK_PEER_BUILDING_LIBRARY)
#define VEK_PEER_API __attribute__((visibility("default")))
#else
#define VEK_PEER_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* One kit: its listeners, its connections and the loops that serve them. */
typedef struct vek_peer vek_peer;

/* A connection, named by a number that is never 0 and never used twice while
 * the process lives, so an answer can never reach a later connection. */
typedef uint64_t vek_peer_conn_t;

/* Why a connection ended, as the closed callback and the counters give it. */
typedef enum vek_peer_end {
    VEK_PEER_END_CLOSED = 1,     /* its peer closed it (or reset it) */
    VEK_PEER_END_REFUSED_LENGTH, /* a length field outside 5 to 1049856 */
    VEK_PEER_END_IDLE,           /* nothing arrived within the idle limit */
    VEK_PEER_END_LIMIT,          /* refused at accept: the connection limit was reached */
    VEK_PEER_END_OVERFLOW,       /* its answers overflowed their queue: the peer does not read */
    VEK_PEER_END_STOPPED,        /* the kit stopped, or the host closed it (vek_peer_close) */
    VEK_PEER_END_ERROR,          /* a socket call failed */
    VEK_PEER_END_DENIED          /* refused at accept by the authorization or the policy */
} vek_peer_end;
#define VEK_PEER_END_COUNT 9 /* one past the last reason, for arrays of counters */

/* Who is on the other end, read when it connects. */
typedef struct vek_peer_info {
    vek_peer_conn_t conn; /* the connection's id */
    uint32_t listener;    /* the listener's id, from vek_peer_listen */
    int32_t type;         /* the listener's IPC type number, 1 to 7 */
    int32_t tcp;          /* 1 over TCP, 0 over a UNIX-domain socket */
    int32_t pid;          /* UNIX-domain: the peer's credentials; TCP: -1 */
    int64_t uid;          /*   (SO_PEERCRED, read at accept) */
    int64_t gid;
    uint32_t addr; /* TCP: the peer's IPv4 address, host order; 0 otherwise */
    uint16_t port; /* TCP: the peer's port, host order; 0 otherwise */
} vek_peer_info;

/* Counters of a listener (vek_peer_listener_stats) or one connection
 * (vek_peer_conn_stats; there accepted is 1, refused 0, open 0 or 1). */
typedef struct vek_peer_stats {
    uint64_t accepted;                  /* connections accepted and authorized */
    uint64_t refused;                   /* connections refused at accept (denied or over the limit) */
    uint64_t open;                      /* connections open now */
    uint64_t frames_in;                 /* whole frames with a good checksum */
    uint64_t bytes_in;                  /* bytes read, framing included */
    uint64_t frames_out;                /* answers written whole */
    uint64_t bytes_out;                 /* bytes written, framing included */
    uint64_t dropped_checksum;          /* frames dropped for a bad checksum */
    uint64_t dropped_unsent;            /* answers still queued when their connection ended */
    uint64_t ended[VEK_PEER_END_COUNT]; /* connections ended, by vek_peer_end */
} vek_peer_stats;

/* Where and how one listener's socket file is made (null: the defaults). */
typedef struct vek_peer_listen_opts {
    uint32_t size;   /* sizeof(vek_peer_listen_opts) */
    uint32_t mode;   /* socket file mode; 0: 0660 */
    int64_t group;   /* socket file group; -1: the process's own */
    int32_t port_id; /* port identifier for the authorization; 0: the family's
                        (1 client and async-client, 2 management, 3 device) */
    uint32_t flags;  /* VEK_PEER_LISTEN_* */
} vek_peer_listen_opts;

/* The mode may give others write access (a world-writable socket file). */
#define VEK_PEER_LISTEN_WORLD_WRITABLE 0x1u
/* TCP: accept peers from any address, not only loopback (the policy still
 * sees each). */
#define VEK_PEER_LISTEN_ANY_ADDRESS 0x2u

/* ---- Callbacks (all optional; user is the pointer given to vek_peer_new) -- */

/* Decides instead of vek_platform_authorize_connection: nonzero accepts.
 * TCP peers, which carry no credentials, are seen here with their address. */
typedef int (*vek_peer_policy_fn)(vek_peer *kit, const vek_peer_info *peer, void *user);
typedef void (*vek_peer_opened_fn)(vek_peer *kit, const vek_peer_info *peer, void *user);
/* One whole message with a good checksum.  payload is the kit's until the
 * callback returns; copy what must outlive it. */
typedef void (*vek_peer_message_fn)(vek_peer *kit, vek_peer_conn_t conn, const uint8_t *payload, uint32_t len,
                                    void *user);
/* A frame whose checksum failed was dropped; the stream goes on. */
typedef void (*vek_peer_dropped_fn)(vek_peer *kit, vek_peer_conn_t conn, uint32_t len, uint8_t received,
                                    uint8_t computed, void *user);
/* The connection has ended; its id is never valid again. */
typedef void (*vek_peer_closed_fn)(vek_peer *kit, vek_peer_conn_t conn, vek_peer_end why, void *user);
/* A peer was refused at accept (VEK_PEER_END_DENIED or VEK_PEER_END_LIMIT)
 * and its socket closed; it never became a connection, so no opened or
 * closed callback names it.  peer is the kit's until the callback returns. */
typedef void (*vek_peer_refused_fn)(vek_peer *kit, const vek_peer_info *peer, vek_peer_end why, void *user);

/* ---- Life ----------------------------------------------------------------- */

/* A new kit with no listener.  Returns VEK_STATUS_SUCCESS,
 * VEK_STATUS_INVALID_PARAM (kit null) or VEK_STATUS_FAILURE. */
VEK_PEER_API vek_status_t vek_peer_new(vek_peer **kit, void *user);
/* Stops it, closes every connection (closed callbacks run, STOPPED), closes
 * the listeners, removes their socket files, and frees it; null does nothing.
 * Not from a callback or while vek_peer_run runs on another thread. */
VEK_PEER_API void vek_peer_free(vek_peer *kit);

/* Settings; each before the first listen.  Returns VEK_STATUS_SUCCESS, or
 * VEK_STATUS_INVALID_PARAM for a null kit, a value out of range or a kit
 * that already listens. */
VEK_PEER_API vek_status_t vek_peer_set_threads(vek_peer *kit, uint32_t threads);     /* 1..64 */
VEK_PEER_API vek_status_t vek_peer_set_max_connections(vek_peer *kit, uint32_t max); /* 1..; default 4096 */
VEK_PEER_API vek_status_t vek_peer_set_idle_timeout(vek_peer *kit, uint32_t ms);     /* 0: none (default) */
VEK_PEER_API vek_status_t vek_peer_set_queue_limit(vek_peer *kit, uint32_t bytes);   /* default 4 MiB */
VEK_PEER_API vek_status_t vek_peer_set_policy(vek_peer *kit, vek_peer_policy_fn policy);
VEK_PEER_API vek_status_t vek_peer_on_opened(vek_peer *kit, vek_peer_opened_fn fn);
VEK_PEER_API vek_status_t vek_peer_on_message(vek_peer *kit, vek_peer_message_fn fn);
VEK_PEER_API vek_status_t vek_peer_on_dropped(vek_peer *kit, vek_peer_dropped_fn fn);
VEK_PEER_API vek_status_t vek_peer_on_closed(vek_peer *kit, vek_peer_closed_fn fn);
VEK_PEER_API vek_status_t vek_peer_on_refused(vek_peer *kit, vek_peer_refused_fn fn);

/* ---- Listening ------------------------------------------------------------ */

/*
 * Listens at exactly the endpoint that vek_linux_ipc_open(type, name)
 * connects to under the current settings: the UNIX-domain path of the type
 * (its socket id or name), or the family's TCP address and port.  A path
 * that holds a symlink, a file that is not a socket, or a socket that a
 * live listener answers is refused (logged with that listener's pid and
 * uid); a stale socket file is replaced.  *listener gets the listener's id
 * (from 1; may be null).
 * Returns VEK_STATUS_SUCCESS, VEK_STATUS_INVALID_PARAM (bad type, name,
 * options), VEK_STATUS_ACCESS_DENIED (the path is someone else's, or a live
 * listener holds the path or port) or VEK_STATUS_FAILURE.
 */
VEK_PEER_API vek_status_t vek_peer_listen(vek_peer *kit, int32_t type, const char *name,
                                          const vek_peer_listen_opts *opts, uint32_t *listener);

/* The socket path of a UNIX-domain listener (the kit's until it is freed),
 * or null; the TCP port of a TCP listener (the one bound when the settings
 * give port 0), or 0. */
VEK_PEER_API const char *vek_peer_listener_path(vek_peer *kit, uint32_t listener);
VEK_PEER_API uint16_t vek_peer_listener_port(vek_peer *kit, uint32_t listener);

/* ---- Running -------------------------------------------------------------- */

/* Serves until vek_peer_stop.  Returns VEK_STATUS_SUCCESS when stopped,
 * VEK_STATUS_INVALID_PARAM (null kit, or already running) or
 * VEK_STATUS_FAILURE. */
VEK_PEER_API vek_status_t vek_peer_run(vek_peer *kit);
/* Makes vek_peer_run return, and vek_peer_dispatch return at once, soon.
 * Async-signal-safe. */
VEK_PEER_API void vek_peer_stop(vek_peer *kit);
/* For a host with a loop of its own: a descriptor that polls readable when
 * vek_peer_dispatch has work, and the call that does it, waiting at most
 * timeout_ms (0: not at all, -1: until there is work).  Returns
 * VEK_STATUS_SUCCESS, VEK_STATUS_IPC_TIMEOUT (nothing to do),
 * VEK_STATUS_INVALID_PARAM or VEK_STATUS_FAILURE; after vek_peer_stop,
 * VEK_STATUS_IPC_NO_PEER. */
VEK_PEER_API int vek_peer_fd(vek_peer *kit);
VEK_PEER_API vek_status_t vek_peer_dispatch(vek_peer *kit, int32_t timeout_ms);

/* ---- Answering ------------------------------------------------------------ */

/*
 * Frames len bytes of payload (5 to 1049856, the bounds every reader
 * accepts) as vek_linux_ipc_send does and queues them for conn.  Never
 * blocks, never raises SIGPIPE.
 * Returns VEK_STATUS_SUCCESS (queued or written), VEK_STATUS_INVALID_PARAM,
 * VEK_STATUS_IPC_NO_PEER (no such connection, or it has ended) or
 * VEK_STATUS_FAILURE (no memory).  A queue that would overflow ends the
 * connection (VEK_PEER_END_OVERFLOW) and the call returns
 * VEK_STATUS_IPC_NO_PEER.
 */
VEK_PEER_API vek_status_t vek_peer_send(vek_peer *kit, vek_peer_conn_t conn, const uint8_t *payload,
                                        uint32_t len);
/* Ends conn after what is queued for it has been written (or at once when
 * nothing is).  Returns VEK_STATUS_SUCCESS or VEK_STATUS_IPC_NO_PEER. */
VEK_PEER_API vek_status_t vek_peer_close(vek_peer *kit, vek_peer_conn_t conn);

/* ---- Seeing what happens -------------------------------------------------- */

/* The peer of a live connection.  Returns VEK_STATUS_SUCCESS or
 * VEK_STATUS_IPC_NO_PEER. */
VEK_PEER_API vek_status_t vek_peer_conn_info(vek_peer *kit, vek_peer_conn_t conn, vek_peer_info *info);
/* Counters of one listener (0: all of the kit's), or of one live connection.
 * Returns VEK_STATUS_SUCCESS, VEK_STATUS_INVALID_PARAM or
 * VEK_STATUS_IPC_NO_PEER. */
VEK_PEER_API vek_status_t vek_peer_listener_stats(vek_peer *kit, uint32_t listener, vek_peer_stats *stats);
VEK_PEER_API vek_status_t vek_peer_conn_stats(vek_peer *kit, vek_peer_conn_t conn, vek_peer_stats *stats);
/* The printable name of a reason: "closed by peer", "refused length",
 * "idle", "over the limit", "output queue overflow", "stopped", "error",
 * "denied"; "unknown" otherwise. */
VEK_PEER_API const char *vek_peer_end_string(vek_peer_end why);

#ifdef __cplusplus
}
#endif

#endif /* VEK_PEER_H */
