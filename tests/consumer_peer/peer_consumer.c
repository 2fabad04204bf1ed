/*
 * One round trip through an installed peer kit, in one process and on one
 * thread: the kit, embedded through vek_peer_fd and vek_peer_dispatch, plays
 * the services daemon (it listens where a client-family channel connects and
 * echoes), and the platform layer plays the client (init, open, send,
 * receive, close).  Exit 0 when the answer came back intact, the kit saw
 * the client close, and its socket file went with the kit.
 */
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <vek_linux_common.h>
#include <vek_peer.h>

struct seen {
    int answered;
    int closed;
    vek_peer_end why;
};

static void echo(vek_peer *kit, vek_peer_conn_t conn, const uint8_t *payload, uint32_t len, void *user) {
    struct seen *seen = user;
    if (vek_peer_send(kit, conn, payload, len) == VEK_STATUS_SUCCESS) seen->answered++;
}

static void closed(vek_peer *kit, vek_peer_conn_t conn, vek_peer_end why, void *user) {
    struct seen *seen = user;
    (void)kit;
    (void)conn;
    seen->closed++;
    seen->why = why;
}

/* The host's loop, until *flag is set or about five seconds have passed. */
static int serve_until(vek_peer *kit, const int *flag) {
    struct pollfd readable = {.fd = vek_peer_fd(kit), .events = POLLIN};
    for (int round = 0; *flag == 0 && round < 500; ++round) {
        if (poll(&readable, 1, 10) > 0 && vek_peer_dispatch(kit, 0) == VEK_STATUS_FAILURE) return 0;
    }
    return *flag != 0;
}

int main(void) {
    char id[20];
    snprintf(id, sizeof id, "kcons%d", (int)getpid());
    set_sock_id(id);

    struct seen seen = {0, 0, (vek_peer_end)0};
    vek_peer *kit = NULL;
    uint32_t listener = 0;
    if (vek_peer_new(&kit, &seen) != VEK_STATUS_SUCCESS ||
        vek_peer_on_message(kit, echo) != VEK_STATUS_SUCCESS ||
        vek_peer_on_closed(kit, closed) != VEK_STATUS_SUCCESS ||
        vek_peer_listen(kit, VEK_IPC_TYPE_VEKC_SYNC, NULL, NULL, &listener) != VEK_STATUS_SUCCESS) {
        fprintf(stderr, "peer consumer: the kit does not listen\n");
        vek_peer_free(kit);
        return 1;
    }
    char path[108];
    snprintf(path, sizeof path, "%s", vek_peer_listener_path(kit, listener));

    int rc = 1;
    ipc_ctx *channel = NULL;
    static const char text[] = "hello from an installed kit";
    uint8_t msg[4 + sizeof text - 1]; /* 4-byte reserved slot, then the payload */
    memcpy(msg + 4, text, sizeof text - 1);
    vek_linux_ipc_init(VEK_IPC_TYPE_VEKC_SYNC, "peer consumer", &channel);
    if (vek_linux_ipc_open(VEK_IPC_TYPE_VEKC_SYNC, "peer consumer", &channel) != VEK_STATUS_SUCCESS ||
        vek_linux_ipc_send(channel, msg, sizeof msg) != VEK_STATUS_SUCCESS) {
        fprintf(stderr, "peer consumer: the client cannot reach %s\n", path);
        goto done;
    }
    if (!serve_until(kit, &seen.answered)) {
        fprintf(stderr, "peer consumer: the kit did not answer\n");
        goto done;
    }

    uint8_t *reply = NULL;
    int32_t reply_len = 0;
    vek_linux_ipc_receive(channel, 5000, &reply, &reply_len);
    int intact = reply_len == (int32_t)(sizeof text - 1) && memcmp(reply, text, sizeof text - 1) == 0;
    vek_linux_mem_free(reply);
    if (!intact) {
        fprintf(stderr, "peer consumer: the answer of %d bytes differs\n", (int)reply_len);
        goto done;
    }

    vek_linux_ipc_close(&channel);
    if (!serve_until(kit, &seen.closed) || seen.why != VEK_PEER_END_CLOSED) {
        fprintf(stderr, "peer consumer: the kit did not see the client close\n");
        goto done;
    }
    printf("peer consumer: round trip of %u bytes through %s intact, connection %s\n",
           (unsigned)(sizeof text - 1), path, vek_peer_end_string(seen.why));
    rc = 0;

done:
    vek_linux_ipc_close(&channel);
    vek_linux_ipc_cleanup(&channel);
    vek_peer_free(kit);
    if (access(path, F_OK) == 0) {
        fprintf(stderr, "peer consumer: %s is left after the kit was freed\n", path);
        rc = 1;
    }
    return rc;
}
