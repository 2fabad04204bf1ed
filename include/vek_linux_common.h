/*
 * vek_linux_common.h - the Linux platform layer shared by the client library,
 * the management process, the services daemon and the device daemon.
 *
 * Debug output, IPC channels over UNIX-domain or TCP stream sockets, peer
 * authorization of accepted sockets, and small process services.  Every
 * function has C linkage and an unmangled name; the header compiles as C11
 * and as C++.
 *
 * The host process also loads the product's base library, which supplies the
 * debug level, the enabled-output mask `vek_debug_flags`, printable names of
 * types and status codes, the 4-byte field codec and `vek_free_z`.  Those
 * seven symbols are not declared here: they belong to that library.
 */
#ifndef VEK_LINUX_COMMON_H
#define VEK_LINUX_COMMON_H

#include <pthread.h>
#include <stddef.h>
#include <stdint.h>

#if defined(VEK_BUILDING_LIBRARY)
#define VEK_API __attribute__((visibility("default")))
#else
#define VEK_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Status codes ------------------------------------------------------ */

typedef uint32_t vek_status_t;

#define VEK_STATUS_SUCCESS       0x001u /* the operation succeeded */
#define VEK_STATUS_INVALID_PARAM 0x103u /* missing argument, bad type, protocol or path */
#define VEK_STATUS_FAILURE       0x106u /* allocation, socket call or bounded operation failed */
#define VEK_STATUS_ACCESS_DENIED 0x107u /* a connecting peer was rejected */
#define VEK_STATUS_IPC_TIMEOUT   0x600u /* nothing arrived within the wait */
#define VEK_STATUS_IPC_BAD_FRAME 0x601u /* a frame does not agree with its length field */
#define VEK_STATUS_IPC_NO_PEER   0x602u /* nobody listens, or a readable channel gave no frame */
#define VEK_STATUS_IPC_IO_ERROR  0x604u /* writing to or polling the socket failed */

/* ---- Debug flags word -------------------------------------------------- */

#define VEK_DBG_VEKC           0x80000000u /* component: client library, "VEKC: " */
#define VEK_DBG_VEKM           0x40000000u /* component: management process, "VEKM: " */
#define VEK_DBG_VEKS           0x20000000u /* component: services daemon, "VEKS: " */
#define VEK_DBG_VEKD           0x10000000u /* component: device daemon, "VEKD: " */
#define VEK_DBG_COMPONENT_MASK 0xf0000000u
#define VEK_DBG_PARTIAL        0x02000000u /* the text is a piece of a line */
#define VEK_DBG_HB             0x00000010u /* "[HB] " */
#define VEK_DBG_ALL            0x00000008u /* tracing, "[ALL] " */
#define VEK_DBG_INFO           0x00000004u /* "[INFO] " */
#define VEK_DBG_WARN           0x00000002u /* "[WARN] " */
#define VEK_DBG_ERR            0x00000001u /* "[ERR] " */
#define VEK_DBG_SEVERITY_MASK  0x0000ffffu /* bits 5 to 15 filter but have no mark */

/* ---- IPC type numbers -------------------------------------------------- */

#define VEK_IPC_TYPE_VEKC_SYNC   1 /* client to services daemon */
#define VEK_IPC_TYPE_VEKC_SYNC_2 2 /* client to services daemon, second channel */
#define VEK_IPC_TYPE_VEKM_SYNC   3 /* management process to services daemon */
#define VEK_IPC_TYPE_VEKM_SYNC_2 4 /* management process, second channel */
#define VEK_IPC_TYPE_VEKD        5 /* to a device daemon, picked by name */
#define VEK_IPC_TYPE_VEKD_2      6 /* to a device daemon, second channel */
#define VEK_IPC_TYPE_VEKS_ASYNC  7 /* services daemon to a client, by name */

/* Protocol word bits: bit 0 wins when both are set. */
#define VEK_IPC_PROTOCOL_UNIX 0x1u
#define VEK_IPC_PROTOCOL_TCP  0x2u

/* ---- Wire frame: 4-byte length L, L payload bytes, 1 checksum byte ------ */

#define VEK_IPC_MSG_LEN_FIELD 4u
#define VEK_IPC_MSG_MIN_LEN   5u        /* smallest L the reader accepts */
#define VEK_IPC_MSG_MAX_LEN   0x100500u /* largest L the reader accepts */

/* ---- Records ----------------------------------------------------------- */

typedef struct ipc_msg_node {
    struct ipc_msg_node *next; /* next newer message; null at the tail */
    uint8_t *data;             /* payload copy of exactly len bytes */
    int32_t len;               /* payload length */
} ipc_msg_node;

typedef struct ipc_ctx {
    int32_t fd;              /* the connected stream socket */
    int32_t ipc_type;        /* type number the channel was opened with */
    ipc_msg_node *msg_queue; /* oldest queued message; null when empty */
} ipc_ctx;

/* ---- Debug output ------------------------------------------------------ */

/* Guards the pending debug line; held while a message is filtered and printed.
 * See vek_platform_debug(3). */
VEK_API extern pthread_mutex_t mutex1;

/*
 * Filters the message against `vek_debug_flags`, formats it and prints it as
 * one line: "YYYY-mm-dd HH:MM:SS " (not for lines built from pieces), the tag
 * of the highest component bit, the mark of the first severity bit, the text.
 * With VEK_DBG_PARTIAL the text is gathered into one process-wide pending line.
 * Returns 1 when the message passed the filter, 0 otherwise.
 *
 * A message that passes only through a severity bit from 5 to 15 has no mark:
 * its text is printed after the tag through "%s\n", so output stays one line
 * per message.  A pending line that reaches 1023 characters is printed, then
 * followed by the line "<Possible debug output truncation>", and closed.
 * See vek_platform_debug(3).
 */
VEK_API int32_t vek_platform_debug(uint32_t flags, const char *format, ...)
    __attribute__((format(printf, 2, 3)));

/* The backtrace entry point: prints nothing on this platform, returns 1.
 * See vek_platform_debug(3). */
VEK_API int32_t vek_platform_backtrace(uint32_t flags, const char *format, ...);

/* ---- Endpoint settings ------------------------------------------------- */

/* Host-order IPv4 addresses and TCP ports, one per family; defaults
 * 127.0.0.1 and 7000 (client), 7001 (management), 7002 (device).
 * These, and the eighteen accessors below: see set_vekc_ipc_protocol(3). */
VEK_API extern uint32_t vek_ipc_vekc_addr;
VEK_API extern uint32_t vek_ipc_vekm_addr;
VEK_API extern uint32_t vek_ipc_vekd_addr;
VEK_API extern uint16_t vek_ipc_vekc_port;
VEK_API extern uint16_t vek_ipc_vekm_port;
VEK_API extern uint16_t vek_ipc_vekd_port;

/* The socket id that ends the listener paths of types 1 to 6; default "id".
 * See set_sock_id(3). */
VEK_API extern char sockid[20];

VEK_API void set_vekc_ipc_protocol(uint32_t protocol);
VEK_API void set_vekm_ipc_protocol(uint32_t protocol);
VEK_API void set_vekd_ipc_protocol(uint32_t protocol);
VEK_API uint32_t get_vekc_ipc_protocol(void);
VEK_API uint32_t get_vekm_ipc_protocol(void);
VEK_API uint32_t get_vekd_ipc_protocol(void);

VEK_API void set_vek_ipc_vekc_addr(uint32_t addr);
VEK_API void set_vek_ipc_vekm_addr(uint32_t addr);
VEK_API void set_vek_ipc_vekd_addr(uint32_t addr);
VEK_API uint32_t get_vek_ipc_vekc_addr(void);
VEK_API uint32_t get_vek_ipc_vekm_addr(void);
VEK_API uint32_t get_vek_ipc_vekd_addr(void);

VEK_API void set_vek_ipc_vekc_port(uint16_t port);
VEK_API void set_vek_ipc_vekm_port(uint16_t port);
VEK_API void set_vek_ipc_vekd_port(uint16_t port);
VEK_API uint16_t get_vek_ipc_vekc_port(void);
VEK_API uint16_t get_vek_ipc_vekm_port(void);
VEK_API uint16_t get_vek_ipc_vekd_port(void);

/* Stores at most 19 characters, zero-filling the rest; null leaves it empty. */
VEK_API void set_sock_id(const char *id);
/* The buffer itself, not a copy. */
VEK_API const char *get_sock_id(void);

/* ---- Read-wait mode ---------------------------------------------------- */

/*
 * How vek_ipc_read_message (and so vek_linux_ipc_receive) waits for each
 * chunk of a frame once its length field is read.  Process-wide; every
 * chunk takes the mode that holds when its wait starts.
 *
 * VEK_IPC_READ_WAIT_TICKS (0, the default at load): sleeps of 1 ms, each
 * followed by a FIONREAD query, at least one even when the bytes are already
 * there; the frame is given up after 100 ticks without data.
 *
 * VEK_IPC_READ_WAIT_POLL (1): no wait when bytes are already waiting;
 * otherwise poll(2) for readability, for at most the same 100 ms without
 * data.  A signal that interrupts the poll does not end the wait: it goes on
 * for what is left of the 100 ms.  Texts, bounds, statuses, the bytes
 * consumed and the allocations are those of the ticks mode.
 *
 * The setter ignores any other value: the mode stays as it was.  Nothing
 * but the setter changes it; the library reads no configuration.
 * See set_vek_ipc_read_wait(3).
 */
#define VEK_IPC_READ_WAIT_TICKS 0u
#define VEK_IPC_READ_WAIT_POLL  1u

VEK_API void set_vek_ipc_read_wait(uint32_t mode);
VEK_API uint32_t get_vek_ipc_read_wait(void);

/* ---- Trusted listeners ------------------------------------------------- */

/*
 * Per family, the uids that its UNIX-domain listener may run as: client
 * (types 1, 2), management (3, 4), device (5, 6) and the client's
 * asynchronous listener (type 7).  Unset (count 0), the default at load, an
 * open connects to whatever listens at the path.  Set, the open refuses a
 * path that is a symbolic link or not a socket before it connects, reads the
 * listener's credentials (SO_PEERCRED) once connected and refuses any uid
 * not in the list; a family that goes over TCP, which carries no
 * credentials, is refused without a connect.  A refused open closes its
 * socket, logs one error line and returns VEK_STATUS_ACCESS_DENIED.
 *
 * The setter copies count uids (at most VEK_IPC_TRUSTED_UIDS_MAX; uids may
 * be null when count is 0) and returns VEK_STATUS_SUCCESS, or
 * VEK_STATUS_INVALID_PARAM with the list unchanged.  The getter copies up
 * to capacity uids into uids and returns how many the list holds.
 * See set_vekc_ipc_trusted_uids(3).
 */
#define VEK_IPC_TRUSTED_UIDS_MAX 16u

VEK_API vek_status_t set_vekc_ipc_trusted_uids(const uint32_t *uids, size_t count);
VEK_API vek_status_t set_vekm_ipc_trusted_uids(const uint32_t *uids, size_t count);
VEK_API vek_status_t set_vekd_ipc_trusted_uids(const uint32_t *uids, size_t count);
VEK_API vek_status_t set_vekc_async_ipc_trusted_uids(const uint32_t *uids, size_t count);
VEK_API size_t get_vekc_ipc_trusted_uids(uint32_t *uids, size_t capacity);
VEK_API size_t get_vekm_ipc_trusted_uids(uint32_t *uids, size_t capacity);
VEK_API size_t get_vekd_ipc_trusted_uids(uint32_t *uids, size_t capacity);
VEK_API size_t get_vekc_async_ipc_trusted_uids(uint32_t *uids, size_t capacity);

/* ---- Channel lifecycle ------------------------------------------------- */

/* Clears *handle (when handle is not null) and logs; always succeeds.
 * Returns: VEK_STATUS_SUCCESS.  See vek_linux_ipc_init(3). */
VEK_API vek_status_t vek_linux_ipc_init(int32_t type, const char *name, ipc_ctx **handle);

/*
 * Connects a channel of the given type.  On success *handle holds a new
 * context; on failure *handle is left as it was.
 * Returns: VEK_STATUS_SUCCESS, VEK_STATUS_INVALID_PARAM, VEK_STATUS_FAILURE,
 * VEK_STATUS_IPC_NO_PEER, VEK_STATUS_ACCESS_DENIED (a listener the family's
 * trusted uids refuse).  See vek_linux_ipc_open(3).
 */
VEK_API vek_status_t vek_linux_ipc_open(int32_t type, const char *name, ipc_ctx **handle);

/* Frees the queue, closes the socket, frees the context, clears *handle.
 * Returns: VEK_STATUS_SUCCESS, VEK_STATUS_INVALID_PARAM.  See vek_linux_ipc_close(3). */
VEK_API vek_status_t vek_linux_ipc_close(ipc_ctx **handle);

/* Logs and clears *handle; releases nothing (close first).
 * Returns: VEK_STATUS_SUCCESS.  See vek_linux_ipc_cleanup(3). */
VEK_API vek_status_t vek_linux_ipc_cleanup(ipc_ctx **handle);

/* ---- Frames ------------------------------------------------------------ */

/*
 * Sends bytes 4 to msg_size - 1 of msg_buf as one frame; bytes 0 to 3 are a
 * reserved slot that is never read.
 * Returns: VEK_STATUS_SUCCESS, VEK_STATUS_INVALID_PARAM, VEK_STATUS_FAILURE,
 * VEK_STATUS_IPC_IO_ERROR.  See vek_linux_ipc_send(3).
 */
VEK_API vek_status_t vek_linux_ipc_send(ipc_ctx *ctx, const uint8_t *msg_buf, uint32_t msg_size);

/*
 * Reads one frame from a connected stream socket.  Returns the whole frame
 * (length field, payload, checksum, one extra zero byte) in a buffer that the
 * caller releases with vek_linux_mem_free, and sets *frame_len to L + 5; on
 * failure returns null with *frame_len 0.  A frame given up in the middle
 * leaves its rest to be thrown away by later calls, so the stream stays
 * aligned; a refused length field shuts the connection down.
 * Returns: the frame, or null.  See vek_ipc_read_message(3).
 */
VEK_API uint8_t *vek_ipc_read_message(int32_t sock_fd, int32_t *frame_len);

/*
 * Waits up to timeout_ms for a frame, queues it, and hands out the oldest
 * queued payload in a new buffer (released with vek_linux_mem_free).  A
 * message was handed out exactly when *msg_len_out is above 0, whatever the
 * status, which describes the socket step.
 * Returns: VEK_STATUS_SUCCESS, VEK_STATUS_INVALID_PARAM, VEK_STATUS_FAILURE,
 * VEK_STATUS_IPC_TIMEOUT, VEK_STATUS_IPC_BAD_FRAME, VEK_STATUS_IPC_NO_PEER,
 * VEK_STATUS_IPC_IO_ERROR.  See vek_linux_ipc_receive(3).
 */
VEK_API vek_status_t vek_linux_ipc_receive(ipc_ctx *ctx, int32_t timeout_ms, uint8_t **msg_out,
                                           int32_t *msg_len_out);

/* ---- Peer authorization ------------------------------------------------ */

/*
 * Accepts the peer of an accepted socket when its user and group resolve and
 * port is a known port identifier (1, 2 or 3).  Never reads, writes or closes
 * the socket.
 * Returns: VEK_STATUS_SUCCESS, VEK_STATUS_ACCESS_DENIED.
 * See vek_platform_authorize_connection(3).
 */
VEK_API vek_status_t vek_platform_authorize_connection(int32_t port, int32_t socket);

/* ---- Process services -------------------------------------------------- */

/* One zero-filled block; every buffer the library hands out comes from here.
 * Returns: the block, or null.  See vek_linux_mem_alloc(3). */
VEK_API void *vek_linux_mem_alloc(size_t size);
/* Releases a block from this library; null does nothing.  See vek_linux_mem_free(3). */
VEK_API void vek_linux_mem_free(void *block);
/* One nanosleep of 0 s and the given nanoseconds; logs on a nonzero result.
 * See vek_platform_nsleep_process(3). */
VEK_API void vek_platform_nsleep_process(int64_t nanoseconds);

VEK_API extern int32_t device_type;
VEK_API extern const char *device_name; /* the host's pointer, not a copy */

/* The device identity accessors: see set_device_type(3). */

VEK_API void set_device_type(int32_t type);
VEK_API int32_t get_device_type(void);
VEK_API void set_device_name(const char *name);
VEK_API const char *get_device_name(void);

#ifdef __cplusplus
}
#endif

#endif /* VEK_LINUX_COMMON_H */
