/*
 * services_daemon.c - the listening side of a services daemon, on the peer
 * kit (libvek_peer, see vek_peer(7)).
 *
 * It listens for the client family (channel type 1) and the management
 * family (type 3), each at its UNIX-domain path and on its TCP port, and
 * answers every request with one message:
 *
 *   "echo ..."  the request itself
 *   "whoami"    the caller as the daemon sees it: "pid P uid U gid G" over a
 *               UNIX-domain socket, "tcp A.B.C.D:PORT" over TCP
 *   "stats"     management family only: "requests N connections C open O"
 *   anything else: "error: unknown request"
 *
 * The kit accepts, authorizes (vek_platform_authorize_connection with the
 * family's port identifier; TCP from loopback only), reads and frames; this
 * file only decides what to answer.  SIGTERM or SIGINT stops it: the
 * listeners close, their socket files go, and it exits 0.
 *
 * usage: services_daemon [-i SOCKET_ID] [-c CLIENT_PORT] [-m MGMT_PORT]
 *                        [-t THREADS] [-v]
 * A port of 0 lets the system pick one; the "listening" lines name it.
 */
#define _POSIX_C_SOURCE 200809L

#include <signal.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <vek_base_standin.h>
#include <vek_linux_common.h>
#include <vek_peer.h>

/* Lines go through the platform layer, tagged with this process's component. */
#define LOG(severity, ...) \
    vek_platform_debug((vek_get_debug_level() & VEK_DBG_COMPONENT_MASK) | (severity), __VA_ARGS__)

static vek_peer *g_kit;         /* for the signal handler */
static atomic_ulong g_requests; /* callbacks may run on several threads */

static void on_stop_signal(int signo) {
    (void)signo;
    vek_peer_stop(g_kit); /* async-signal-safe */
}

/* The request is exactly word. */
static int is_request(const uint8_t *payload, uint32_t len, const char *word) {
    return len == strlen(word) && memcmp(payload, word, len) == 0;
}

static void answer(vek_peer *kit, vek_peer_conn_t conn, const void *bytes, size_t len) {
    vek_status_t st = vek_peer_send(kit, conn, bytes, (uint32_t)len);
    if (st != VEK_STATUS_SUCCESS)
        LOG(VEK_DBG_ERR, "conn %llu: answer not sent: %s", (unsigned long long)conn, vek_status_string(st));
}

static void on_message(vek_peer *kit, vek_peer_conn_t conn, const uint8_t *payload, uint32_t len,
                       void *user) {
    vek_peer_info peer;
    char text[128];
    (void)user;
    atomic_fetch_add(&g_requests, 1);
    if (vek_peer_conn_info(kit, conn, &peer) != VEK_STATUS_SUCCESS) return; /* it ended meanwhile */

    if (len > 5 && memcmp(payload, "echo ", 5) == 0) {
        answer(kit, conn, payload, len);
    } else if (is_request(payload, len, "whoami")) {
        if (peer.tcp)
            snprintf(text, sizeof text, "tcp %u.%u.%u.%u:%u", (unsigned)(peer.addr >> 24),
                     (unsigned)(peer.addr >> 16) & 255u, (unsigned)(peer.addr >> 8) & 255u,
                     (unsigned)peer.addr & 255u, (unsigned)peer.port);
        else
            snprintf(text, sizeof text, "pid %d uid %lld gid %lld", (int)peer.pid, (long long)peer.uid,
                     (long long)peer.gid);
        answer(kit, conn, text, strlen(text));
    } else if (is_request(payload, len, "stats") && peer.type == VEK_IPC_TYPE_VEKM_SYNC) {
        vek_peer_stats all;
        if (vek_peer_listener_stats(kit, 0, &all) != VEK_STATUS_SUCCESS) memset(&all, 0, sizeof all);
        snprintf(text, sizeof text, "requests %lu connections %llu open %llu", atomic_load(&g_requests),
                 (unsigned long long)all.accepted, (unsigned long long)all.open);
        answer(kit, conn, text, strlen(text));
    } else {
        static const char unknown[] = "error: unknown request";
        answer(kit, conn, unknown, sizeof unknown - 1);
    }
}

/* One listener where vek_linux_ipc_open(type, ...) connects over protocol. */
static int listen_on(vek_peer *kit, int32_t type, uint32_t protocol) {
    uint32_t id = 0;
    if (type == VEK_IPC_TYPE_VEKC_SYNC)
        set_vekc_ipc_protocol(protocol);
    else
        set_vekm_ipc_protocol(protocol);
    vek_status_t st = vek_peer_listen(kit, type, NULL, NULL, &id);
    if (st != VEK_STATUS_SUCCESS) {
        LOG(VEK_DBG_ERR, "cannot listen for %s over %s: %s", vek_ipc_type_string(type),
            protocol == VEK_IPC_PROTOCOL_TCP ? "TCP" : "UNIX-domain", vek_status_string(st));
        return -1;
    }
    if (protocol == VEK_IPC_PROTOCOL_TCP)
        LOG(VEK_DBG_INFO, "listening for %s on TCP port %u", vek_ipc_type_string(type),
            (unsigned)vek_peer_listener_port(kit, id));
    else
        LOG(VEK_DBG_INFO, "listening for %s on %s", vek_ipc_type_string(type),
            vek_peer_listener_path(kit, id));
    return 0;
}

static long number(const char *text, long lo, long hi) {
    char *end = NULL;
    long n = strtol(text, &end, 10);
    if (*text == '\0' || *end != '\0' || n < lo || n > hi) {
        fprintf(stderr, "services_daemon: '%s' is not a number from %ld to %ld\n", text, lo, hi);
        exit(2);
    }
    return n;
}

int main(int argc, char **argv) {
    uint32_t threads = 1;
    uint32_t severities = VEK_DBG_ERR | VEK_DBG_WARN | VEK_DBG_INFO;
    int opt;
    while ((opt = getopt(argc, argv, "i:c:m:t:v")) != -1) {
        switch (opt) {
            case 'i': set_sock_id(optarg); break;
            case 'c': set_vek_ipc_vekc_port((uint16_t)number(optarg, 0, 65535)); break;
            case 'm': set_vek_ipc_vekm_port((uint16_t)number(optarg, 0, 65535)); break;
            case 't': threads = (uint32_t)number(optarg, 1, 64); break;
            case 'v': severities |= VEK_DBG_ALL; break;
            default:
                fprintf(stderr,
                        "usage: services_daemon [-i SOCKET_ID] [-c CLIENT_PORT] [-m MGMT_PORT] "
                        "[-t THREADS] [-v]\n");
                return 2;
        }
    }
    /* With the stand-in base library the process sets its own level and
     * mask; the product's base library takes them from its configuration. */
    vek_standin_set_debug_level(VEK_DBG_VEKS);
    vek_debug_flags = VEK_DBG_COMPONENT_MASK | severities;

    vek_peer *kit = NULL;
    if (vek_peer_new(&kit, NULL) != VEK_STATUS_SUCCESS ||
        vek_peer_set_threads(kit, threads) != VEK_STATUS_SUCCESS ||
        vek_peer_on_message(kit, on_message) != VEK_STATUS_SUCCESS) {
        LOG(VEK_DBG_ERR, "cannot set up the peer kit");
        vek_peer_free(kit);
        return 1;
    }
    if (listen_on(kit, VEK_IPC_TYPE_VEKC_SYNC, VEK_IPC_PROTOCOL_UNIX) != 0 ||
        listen_on(kit, VEK_IPC_TYPE_VEKC_SYNC, VEK_IPC_PROTOCOL_TCP) != 0 ||
        listen_on(kit, VEK_IPC_TYPE_VEKM_SYNC, VEK_IPC_PROTOCOL_UNIX) != 0 ||
        listen_on(kit, VEK_IPC_TYPE_VEKM_SYNC, VEK_IPC_PROTOCOL_TCP) != 0) {
        vek_peer_free(kit); /* removes the socket files made so far */
        return 1;
    }

    g_kit = kit;
    struct sigaction stop;
    memset(&stop, 0, sizeof stop);
    stop.sa_handler = on_stop_signal;
    sigemptyset(&stop.sa_mask);
    sigaction(SIGTERM, &stop, NULL);
    sigaction(SIGINT, &stop, NULL);

    LOG(VEK_DBG_INFO, "services daemon %d ready", (int)getpid());
    vek_status_t st = vek_peer_run(kit);

    vek_peer_stats all;
    if (vek_peer_listener_stats(kit, 0, &all) == VEK_STATUS_SUCCESS)
        LOG(VEK_DBG_INFO, "stopped: %lu requests on %llu connections (%llu refused)",
            atomic_load(&g_requests), (unsigned long long)all.accepted, (unsigned long long)all.refused);
    vek_peer_free(kit); /* closes the connections and removes the socket files */
    return st == VEK_STATUS_SUCCESS ? 0 : 1;
}
