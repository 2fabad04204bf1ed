/*
 * A host process that brings its own seven base-library symbols and links
 * only libvek_linux_common (no stand-in).  Its codec is little-endian on
 * purpose, the opposite of the stand-in's, and it keeps its own mask and
 * level: the library must print with them and frame with them unchanged.
 * Exit 0 when everything held; the reasons otherwise on standard error.
 */
#define _GNU_SOURCE
#include <ctype.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "vek_linux_common.h"

/* ---- The seven symbols, as this host defines them ------------------------ */

uint32_t vek_debug_flags;
/* Tests set this before they call the library. The level text expected in the output (`VEKM:`)
   follows from it, so a line with another component's name shows that the library did not ask this
   host. */
static uint32_t host_level;
/* Running totals that are never reset: frame_round_trip relies on no earlier step having called
   put4bytes when it expects exactly one call. */
static int put_calls, get_calls, free_calls;

uint32_t vek_get_debug_level(void) {
    return host_level;
}

const char *vek_ipc_type_string(int32_t type) {
    return type == 1 ? "HOST_TYPE_ONE" : "HOST_TYPE_OTHER";
}

const char *vek_status_string(uint32_t status) {
    return status == 1 ? "HOST_OK" : "HOST_NOT_OK";
}

/* Both arguments are passed by address so that the caller's pointer and length are cleared
   together with the release. A null *buf is fine for free(), but buf and len themselves must be
   valid. */
void vek_free_z(uint8_t **buf, uint32_t *len) {
    ++free_calls;
    free(*buf);
    *buf = NULL;
    *len = 0;
}

/* Least significant byte first: 06 00 00 00 reads as 6. The caller must have four readable bytes
   at *cursor, which moves past them. */
uint32_t get4bytes(uint8_t **cursor) {
    const uint8_t *p = *cursor;
    ++get_calls;
    *cursor += 4;
    /* Each byte is widened to unsigned before the shift; a top byte of 0x80 or more shifted by 24
       as a plain int would overflow. */
    return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}

/* The inverse of get4bytes: 0x01020304 is stored as 04 03 02 01, and *cursor ends up four bytes
   further on. */
void put4bytes(uint8_t **cursor, uint32_t value) {
    uint8_t *p = *cursor;
    ++put_calls;
    p[0] = (uint8_t)value;
    p[1] = (uint8_t)(value >> 8);
    p[2] = (uint8_t)(value >> 16);
    p[3] = (uint8_t)(value >> 24);
    *cursor += 4;
}

/* ---- Checks ---------------------------------------------------------------- */

static int failures;

/* Counts a failure and carries on, so one run reports every broken check. The message arguments
   are evaluated only on failure, and the first must be a string literal because it is joined to
   the prefix. */
#define CHECK(condition, ...)                           \
    do {                                                \
        if (!(condition)) {                             \
            fprintf(stderr, "host_base: " __VA_ARGS__); \
            fputc('\n', stderr);                        \
            ++failures;                                 \
        }                                               \
    } while (0)

/* Standard output goes to a file while the library prints. */
static int saved_stdout = -1;
static FILE *capture_file;

/* Redirects descriptor 1 rather than the stream. The flush comes first, or text still buffered
   from before would land in the capture file. */
static void capture_start(void) {
    fflush(stdout);
    capture_file = tmpfile();
    saved_stdout = dup(STDOUT_FILENO);
    dup2(fileno(capture_file), STDOUT_FILENO);
}

/* Everything printed since capture_start; the caller frees it. */
static char *capture_stop(void) {
    /* Must happen while descriptor 1 still refers to the file; flushed later, the captured text
       would go to the real standard output. */
    fflush(stdout);
    dup2(saved_stdout, STDOUT_FILENO);
    close(saved_stdout);
    const off_t size = lseek(fileno(capture_file), 0, SEEK_END);
    /* One zeroed byte more than the file holds, so the text is always terminated, even when
       nothing was printed. */
    char *text = calloc(1, size > 0 ? (size_t)size + 1 : 1);
    if (text == NULL) {
        fprintf(stderr, "host_base: no memory for the captured output\n");
        exit(1);
    }
    /* Reads from offset 0 regardless of the file position, which the seek left at the end. A short
       read yields an empty string. */
    if (size > 0 && pread(fileno(capture_file), text, (size_t)size, 0) != size) {
        text[0] = '\0';
    }
    fclose(capture_file);
    return text;
}

/* True when the output holds a line that is a timestamp followed by rest. */
static int has_stamped_line(const char *output, const char *rest) {
    static const char shape[] = "dddd-dd-dd dd:dd:dd ";
    for (const char *line = output; *line != '\0'; line = strchr(line, '\n') + 1) {
        int stamped = 1;
        /* Stops at the first mismatch, so a line shorter than the 20-character stamp is never read
           past its terminator. */
        for (size_t i = 0; i < sizeof shape - 1 && stamped; ++i) {
            stamped = shape[i] == 'd' ? isdigit((unsigned char)line[i]) : line[i] == shape[i];
        }
        if (stamped && strncmp(line + 20, rest, strlen(rest)) == 0 && line[20 + strlen(rest)] == '\n') {
            return 1;
        }
        /* Without a further newline the loop's step would add 1 to a null pointer. */
        if (strchr(line, '\n') == NULL) {
            break;
        }
    }
    return 0;
}

/* True when the output holds exactly this line (no timestamp). */
static int has_line(const char *output, const char *line) {
    const size_t n = strlen(line);
    for (const char *at = strstr(output, line); at != NULL; at = strstr(at + 1, line)) {
        /* A hit in the middle of a longer line does not count, so the search resumes one character
           further on. */
        if ((at == output || at[-1] == '\n') && at[n] == '\n') {
            return 1;
        }
    }
    return 0;
}

static void debug_output(void) {
    vek_debug_flags = VEK_DBG_VEKM | VEK_DBG_ERR;
    host_level = VEK_DBG_VEKM;
    capture_start();
    const int32_t passed = vek_platform_debug(VEK_DBG_VEKM | VEK_DBG_ERR, "host line %d\n", 1);
    const int32_t other_component = vek_platform_debug(VEK_DBG_VEKS | VEK_DBG_ERR, "not enabled here\n");
    /* Two partial messages must join into one line: the prefix appears once, before "a%s", no
       timestamp is printed, and "c\n" ends it as "abc". */
    const int32_t piece1 = vek_platform_debug(VEK_DBG_VEKM | VEK_DBG_ERR | VEK_DBG_PARTIAL, "a%s", "b");
    const int32_t piece2 = vek_platform_debug(VEK_DBG_VEKM | VEK_DBG_ERR | VEK_DBG_PARTIAL, "c\n");
    char *out = capture_stop();

    CHECK(passed == 1 && piece1 == 1 && piece2 == 1, "an enabled message did not pass the host's mask");
    CHECK(other_component == 0, "a component the host's mask disables passed");
    CHECK(has_stamped_line(out, "VEKM: [ERR] host line 1"), "no line 'host line 1' in:\n%s", out);
    CHECK(has_line(out, "VEKM: [ERR] abc"), "no line 'abc' built from pieces in:\n%s", out);
    CHECK(strstr(out, "not enabled") == NULL, "a filtered message was printed:\n%s", out);
    free(out);
}

static void frame_round_trip(void) {
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) {
        CHECK(0, "socketpair failed");
        return;
    }
    ipc_ctx sender = {sv[0], VEK_IPC_TYPE_VEKC_SYNC, NULL};
    ipc_ctx receiver = {sv[1], VEK_IPC_TYPE_VEKC_SYNC, NULL};
    /* Bytes 0 to 3 are the reserved slot, the rest is the payload. */
    const uint8_t message[] = {0xAA, 0xBB, 0xCC, 0xDD, 1, 2, 3, 4, 5, 6};

    /* Tracing on: the library's own messages carry the host's level. */
    vek_debug_flags = VEK_DBG_COMPONENT_MASK | VEK_DBG_ERR | VEK_DBG_ALL;
    host_level = VEK_DBG_VEKM;
    capture_start();
    /* Sending and then reading in one thread works because the small frame fits in the socket's
       buffer. */
    const vek_status_t sent = vek_linux_ipc_send(&sender, message, sizeof message);
    int32_t frame_len = -1;
    uint8_t *frame = vek_ipc_read_message(sv[1], &frame_len);
    char *out = capture_stop();

    CHECK(sent == VEK_STATUS_SUCCESS, "send gave 0x%x", (unsigned)sent);
    CHECK(put_calls == 1, "the length field was not written with the host's put4bytes (%d calls)", put_calls);
    CHECK(free_calls >= 1, "the frame buffer was not released with the host's vek_free_z");
    CHECK(get_calls >= 1, "the length field was not read with the host's get4bytes");
    CHECK(frame != NULL && frame_len == 11, "read gave %d bytes", frame_len);
    if (frame != NULL && frame_len == 11) {
        /* The length 6 counts the payload alone, without the reserved slot or the checksum. The
           checksum is the complement of the payload sum: 1+2+3+4+5+6 = 21 = 0x15, inverted 0xEA.
           In all 4 + 6 + 1 = 11 bytes. */
        const uint8_t expected[] = {6, 0, 0, 0, 1, 2, 3, 4, 5, 6, 0xEA};
        CHECK(memcmp(frame, expected, sizeof expected) == 0,
              "frame %02X %02X %02X %02X ... %02X, expected the length 6 little-endian and checksum EA",
              frame[0], frame[1], frame[2], frame[3], frame[10]);
    }
    char trace[128];
    /* The 10-byte buffer less its 4 reserved bytes gives the 6 in the trace. The message must
       start with the host's level, though the mask enables every component. */
    snprintf(trace, sizeof trace, "VEKM: [ALL] Sending 6 bytes on ipc_ctx %p", (void *)&sender);
    CHECK(has_stamped_line(out, trace), "no line '%s' in:\n%s", trace, out);
    CHECK(has_line(out, "01 02 03 04 05 06 "), "no hex dump of the payload in:\n%s", out);
    vek_linux_mem_free(frame);
    free(out);

    /* A frame this host writes itself, little-endian, is received whole. */
    const uint8_t own[] = {5, 0, 0, 0, 9, 8, 7, 6, 5, (uint8_t) ~(9 + 8 + 7 + 6 + 5)};
    CHECK(write(sv[0], own, sizeof own) == (ssize_t)sizeof own, "writing the host's frame failed");
    vek_debug_flags = 0;
    uint8_t *payload = NULL;
    int32_t payload_len = 0;
    const vek_status_t received = vek_linux_ipc_receive(&receiver, 5000, &payload, &payload_len);
    CHECK(received == VEK_STATUS_SUCCESS, "receive gave 0x%x", (unsigned)received);
    /* Unlike vek_ipc_read_message, which returned the whole frame, receive hands out only the
       payload, hence the comparison from own + 4. */
    CHECK(payload != NULL && payload_len == 5 && memcmp(payload, own + 4, 5) == 0,
          "receive handed out %d bytes, expected 09 08 07 06 05", payload_len);
    CHECK(receiver.msg_queue == NULL, "a message stayed queued");
    vek_linux_mem_free(payload);

    close(sv[0]);
    close(sv[1]);
}

int main(void) {
    debug_output();
    frame_round_trip();
    if (failures != 0) {
        fprintf(stderr, "host_base: %d check(s) failed\n", failures);
        return 1;
    }
    printf("host_base: the library works with the host's own base symbols\n");
    return 0;
}
