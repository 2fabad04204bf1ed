/*
 * One round trip through an installed libvek_linux_common, in one process:
 * this program plays the services daemon (a UNIX-domain listener at the path
 * a client-family channel connects to) and the client (init, open, send,
 * receive, close, cleanup).  Exit 0 when the answer came back intact.
 */
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <vek_base_standin.h>
#include <vek_linux_common.h>

static int fail(const char *what, vek_status_t status) {
    fprintf(stderr, "consumer: %s: %s\n", what, vek_status_string(status));
    return 1;
}

int main(void) {
    char id[20];
    char path[108];
    snprintf(id, sizeof id, "cons%d", (int)getpid());
    set_sock_id(id);
    snprintf(path, sizeof path, "/tmp/veks_client_listener_%s", get_sock_id());

    /* The listener belongs to the peer, not to the library. */
    int listener = socket(AF_UNIX, SOCK_STREAM, 0);
    struct sockaddr_un addr;
    memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    memcpy(addr.sun_path, path, strlen(path) + 1);
    unlink(path);
    if (listener < 0 || bind(listener, (struct sockaddr *)&addr, sizeof addr) != 0 ||
        listen(listener, 4) != 0) {
        perror("consumer: listener");
        return 1;
    }

    int rc = 1;
    int peer = -1;
    ipc_ctx *channel = NULL;
    vek_linux_ipc_init(VEK_IPC_TYPE_VEKC_SYNC, "consumer", &channel);
    vek_status_t status = vek_linux_ipc_open(VEK_IPC_TYPE_VEKC_SYNC, "consumer", &channel);
    if (status != VEK_STATUS_SUCCESS) {
        rc = fail(path, status);
        goto done;
    }

    /* The first four bytes of a message buffer are a reserved slot. */
    static const char text[] = "hello from an installed package";
    uint8_t msg[4 + sizeof text - 1];
    memcpy(msg + 4, text, sizeof text - 1);
    status = vek_linux_ipc_send(channel, msg, sizeof msg);
    if (status != VEK_STATUS_SUCCESS) {
        rc = fail("send", status);
        goto done;
    }

    /* Peer side: accept, authorize, read the frame, answer with the same payload. */
    peer = accept(listener, NULL, NULL);
    if (peer < 0 || vek_platform_authorize_connection(1, peer) != VEK_STATUS_SUCCESS) {
        fprintf(stderr, "consumer: peer not accepted\n");
        goto done;
    }
    int32_t frame_len = 0;
    uint8_t *frame = NULL;
    for (int tries = 0; frame == NULL && tries < 100; ++tries) {
        frame = vek_ipc_read_message(peer, &frame_len);
        if (frame == NULL) vek_platform_nsleep_process(10 * 1000 * 1000);
    }
    if (frame == NULL || frame_len != (int32_t)(sizeof text - 1 + 5)) {
        fprintf(stderr, "consumer: no frame at the peer\n");
        goto done;
    }
    ipc_ctx answer = {peer, VEK_IPC_TYPE_VEKC_SYNC, NULL};
    /* The frame's length field takes the place of the answer's reserved slot. */
    status = vek_linux_ipc_send(&answer, frame, (uint32_t)frame_len - 1);
    vek_linux_mem_free(frame);
    if (status != VEK_STATUS_SUCCESS) {
        rc = fail("answer", status);
        goto done;
    }

    /* Client side: a message was handed out exactly when its length is above 0. */
    uint8_t *reply = NULL;
    int32_t reply_len = 0;
    vek_linux_ipc_receive(channel, 5000, &reply, &reply_len);
    if (reply_len == (int32_t)(sizeof text - 1) && memcmp(reply, text, sizeof text - 1) == 0) {
        printf("consumer: round trip of %d bytes through %s intact\n", (int)reply_len, path);
        rc = 0;
    } else {
        fprintf(stderr, "consumer: reply of %d bytes differs\n", (int)reply_len);
    }
    vek_linux_mem_free(reply);

done:
    if (peer >= 0) close(peer);
    vek_linux_ipc_close(&channel);
    vek_linux_ipc_cleanup(&channel);
    close(listener);
    unlink(path);
    return rc;
}
