// Both ends of one channel with a fixed set of frames in each direction, for
// the capture and tap checks (tests/vek_ipc/traffic.sh):
//
//   vek_ipc_traffic listen (--unix PATH | --tcp) --out DIR [--silent]
//       accepts one connection, sends the listener's frames as one stream
//       (none with --silent) while it records every byte that arrives until
//       the client's end closes; DIR/at_listener.bin: the bytes received.
//   vek_ipc_traffic client (--id ID | --tcp-port PORT) --out DIR
//       opens type 1 with the library and sends the client's frames, mostly
//       through vek_linux_ipc_send, the rest (two frames in one write, a bad
//       checksum) written on the channel's socket by hand; records what the
//       listener sends until it closes; DIR/at_client.bin.
//   vek_ipc_traffic frames DIR
//       DIR/sent_up.bin, DIR/sent_down.bin: the bytes each side sends;
//       DIR/frames.txt: one line per frame, "DIR L STATUS CHECKSUM HEX",
//       DIR "up" (to the listener) or "down", STATUS 1 good or 0 bad.
//   vek_ipc_traffic raw (--unix PATH | --tcp-port PORT) --out FILE HEX...
//       connects, writes each HEX argument in a write of its own, half-closes
//       and records what comes back in FILE until the other end closes.
//   vek_ipc_traffic drain FIFO OUT CHUNK EVERY_MS
//       a slow reader of a capture: opens FIFO, reads at most CHUNK bytes
//       every EVERY_MS into OUT until the writer closes; after SIGUSR1 it
//       reads as fast as bytes come.
//   vek_ipc_traffic hold PATH
//       a listener that accepts every connection and never reads or closes.
//   vek_ipc_traffic burst PATH COUNT HOLD_MS
//       COUNT connections one after the other, each writing one byte; each
//       is closed at once (HOLD_MS 0), or all are held open HOLD_MS first.
//   vek_ipc_traffic trickle PATH EVERY_MS HEX
//       writes the 4-byte length field of the frame HEX, then one byte every
//       EVERY_MS, and waits up to 10 s for the same frame back.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "peer_listener.h"
#include "vek_base_standin.h"
#include "vek_linux_common.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

enum class How { kLibrary, kRaw };

struct Frame {
    Bytes payload;
    bool bad_checksum = false;
    How how = How::kLibrary;
    bool joined_with_next = false;  // goes out in one write with the next frame
};

Bytes text(const char *s) {
    return Bytes(s, s + std::strlen(s));
}

Bytes pattern(std::size_t n, unsigned mul, unsigned add) {
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * mul + (i >> 8) + add);
    return b;
}

// To the listener: the three sizes, two frames in one segment, a bad
// checksum, lengths below and above what a reader accepts, and one good frame
// after them to show that the stream stays in step.
std::vector<Frame> up_frames() {
    std::vector<Frame> f;
    f.push_back({text("hello"), false, How::kLibrary, false});
    f.push_back({pattern(64 * 1024, 7, 3), false, How::kLibrary, false});
    f.push_back({pattern(1024 * 1024, 131, 1), false, How::kLibrary, false});
    f.push_back({text("first of two"), false, How::kRaw, true});
    f.push_back({text("second of two"), false, How::kRaw, false});
    f.push_back({text("bad checksum"), true, How::kRaw, false});
    f.push_back({text("four"), false, How::kLibrary, false});
    f.push_back({pattern(VEK_IPC_MSG_MAX_LEN + 1, 3, 5), false, How::kLibrary, false});
    f.push_back({text("goodbye"), false, How::kLibrary, false});
    return f;
}

// To the client: text, binary, two in one write, a bad checksum, an empty
// payload, and a frame of many segments.
std::vector<Frame> down_frames() {
    std::vector<Frame> f;
    f.push_back({text("welcome, client"), false, How::kRaw, false});
    f.push_back({pattern(300, 1, 0), false, How::kRaw, false});
    f.push_back({Bytes{1, 2, 3, 4, 5}, false, How::kRaw, true});
    f.push_back({text("second\tline\n"), false, How::kRaw, false});
    f.push_back({text("corrupted answer"), true, How::kRaw, false});
    f.push_back({Bytes{}, false, How::kRaw, false});
    f.push_back({pattern(200 * 1024, 13, 7), false, How::kRaw, false});
    return f;
}

Bytes frame_bytes(const Frame &f) {
    Bytes b = test_peer::make_frame(f.payload);
    if (f.bad_checksum) b.back() = static_cast<std::uint8_t>(b.back() ^ 0x5a);
    return b;
}

// The frames grouped into the writes they go out in.
std::vector<std::pair<How, Bytes>> writes_of(const std::vector<Frame> &frames) {
    std::vector<std::pair<How, Bytes>> writes;
    bool join = false;
    for (const auto &f : frames) {
        const Bytes b = frame_bytes(f);
        if (join) {
            writes.back().second.insert(writes.back().second.end(), b.begin(), b.end());
        } else {
            writes.emplace_back(f.how, b);
        }
        join = f.joined_with_next;
    }
    return writes;
}

[[noreturn]] void die(const std::string &what) {
    std::fprintf(stderr, "vek_ipc_traffic: %s\n", what.c_str());
    std::exit(1);
}

void save(const std::string &path, const Bytes &bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    if (!out) die("cannot write " + path);
}

// Everything that arrives until the other end closes (or 30 s of silence).
Bytes read_to_end(int fd) {
    Bytes all;
    std::uint8_t chunk[65536];
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        const int r = ::poll(&p, 1, 30000);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) die("nothing more arrived for 30 s after " + std::to_string(all.size()) + " bytes");
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) die(std::string("read: ") + std::strerror(errno));
        if (n == 0) return all;
        all.insert(all.end(), chunk, chunk + n);
    }
}

void write_or_die(int fd, const Bytes &b) {
    if (!test_peer::write_all(fd, b.data(), b.size())) die(std::string("write: ") + std::strerror(errno));
}

std::string arg_after(int argc, char **argv, const char *name) {
    for (int i = 0; i + 1 < argc; ++i) {
        if (std::strcmp(argv[i], name) == 0) return argv[i + 1];
    }
    return {};
}

bool has_arg(int argc, char **argv, const char *name) {
    for (int i = 0; i < argc; ++i) {
        if (std::strcmp(argv[i], name) == 0) return true;
    }
    return false;
}

// Sends the listener's frames while it reads, in one thread: a peer under
// user-mode emulation may have none to spare.
int run_listen(int argc, char **argv) {
    const std::string out = arg_after(argc, argv, "--out");
    const std::string path = arg_after(argc, argv, "--unix");
    if (out.empty() || (path.empty() && !has_arg(argc, argv, "--tcp")))
        die("listen wants --unix PATH or --tcp, and --out");
    test_peer::Listener l =
        path.empty() ? test_peer::Listener::tcp_loopback(0) : test_peer::Listener::unix_at(path);
    if (path.empty()) {
        std::printf("listening on port %u\n", static_cast<unsigned>(l.port()));
    } else {
        std::printf("listening on %s\n", path.c_str());
    }
    std::fflush(stdout);
    test_peer::Fd fd = l.accept(60000);
    if (!fd.valid()) die("no connection within 60 s");
    Bytes to_send;
    if (!has_arg(argc, argv, "--silent")) {
        // As one stream: several frames to a segment, and frames split
        // across segments, whatever the socket takes at a time.
        for (const auto &w : writes_of(down_frames()))
            to_send.insert(to_send.end(), w.second.begin(), w.second.end());
    }
    std::size_t sent = 0;
    Bytes got;
    bool eof = false;
    std::uint8_t chunk[65536];
    while (!eof || sent < to_send.size()) {
        pollfd p{fd.get(), static_cast<short>((eof ? 0 : POLLIN) | (sent < to_send.size() ? POLLOUT : 0)), 0};
        const int r = ::poll(&p, 1, 30000);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) die("nothing happened for 30 s after " + std::to_string(got.size()) + " bytes");
        if (p.revents & POLLOUT) {
            const ssize_t n =
                ::send(fd.get(), to_send.data() + sent, to_send.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n < 0 && errno != EAGAIN && errno != EINTR) die(std::string("send: ") + std::strerror(errno));
            if (n > 0) sent += static_cast<std::size_t>(n);
        }
        if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
            const ssize_t n = ::recv(fd.get(), chunk, sizeof chunk, MSG_DONTWAIT);
            if (n < 0 && errno != EAGAIN && errno != EINTR) die(std::string("recv: ") + std::strerror(errno));
            if (n == 0) eof = true;
            if (n > 0) got.insert(got.end(), chunk, chunk + n);
        }
    }
    save(out + "/at_listener.bin", got);
    return 0;
}

int run_client(int argc, char **argv) {
    const std::string out = arg_after(argc, argv, "--out");
    const std::string id = arg_after(argc, argv, "--id");
    const std::string port = arg_after(argc, argv, "--tcp-port");
    if (out.empty() || (id.empty() == port.empty()))
        die("client wants --id ID or --tcp-port PORT, and --out");
    if (!id.empty()) {
        set_sock_id(id.c_str());
    } else {
        set_vekc_ipc_protocol(VEK_IPC_PROTOCOL_TCP);
        set_vek_ipc_vekc_port(static_cast<std::uint16_t>(std::atoi(port.c_str())));
    }
    ipc_ctx *ctx = nullptr;
    vek_linux_ipc_init(VEK_IPC_TYPE_VEKC_SYNC, nullptr, &ctx);
    const vek_status_t opened = vek_linux_ipc_open(VEK_IPC_TYPE_VEKC_SYNC, nullptr, &ctx);
    if (opened != VEK_STATUS_SUCCESS) die(std::string("open: ") + vek_status_string(opened));
    // All is sent before anything is read: the listener reads as it writes,
    // and what it sends waits in the sockets (and the tap) meanwhile.
    for (const auto &w : writes_of(up_frames())) {
        if (w.first == How::kRaw) {
            write_or_die(ctx->fd, w.second);
            continue;
        }
        // The library's buffer: a 4-byte slot, then the payload.
        Bytes buffer(4, 0);
        buffer.insert(buffer.end(), w.second.begin() + 4, w.second.end() - 1);
        const vek_status_t sent =
            vek_linux_ipc_send(ctx, buffer.data(), static_cast<std::uint32_t>(buffer.size()));
        if (sent != VEK_STATUS_SUCCESS) die(std::string("send: ") + vek_status_string(sent));
    }
    // The listener records until this end closes for writing.
    ::shutdown(ctx->fd, SHUT_WR);
    const Bytes got = read_to_end(ctx->fd);
    vek_linux_ipc_close(&ctx);
    vek_linux_ipc_cleanup(&ctx);
    save(out + "/at_client.bin", got);
    return 0;
}

std::string hex(const Bytes &b) {
    static const char digits[] = "0123456789abcdef";
    std::string s;
    s.reserve(b.size() * 2);
    for (std::uint8_t c : b) {
        s += digits[c >> 4];
        s += digits[c & 15];
    }
    return s;
}

int run_frames(int argc, char **argv) {
    if (argc < 1) die("frames wants DIR");
    const std::string dir = argv[0];
    std::ofstream table(dir + "/frames.txt");
    for (const char *direction : {"up", "down"}) {
        const bool up = std::strcmp(direction, "up") == 0;
        Bytes all;
        for (const auto &f : up ? up_frames() : down_frames()) {
            const Bytes b = frame_bytes(f);
            all.insert(all.end(), b.begin(), b.end());
            char sum[8];
            std::snprintf(sum, sizeof sum, "0x%02x", b.back());
            table << direction << ' ' << f.payload.size() << ' ' << (f.bad_checksum ? 0 : 1) << ' ' << sum
                  << ' ' << hex(f.payload) << '\n';
        }
        save(dir + (up ? "/sent_up.bin" : "/sent_down.bin"), all);
    }
    if (!table) die("cannot write " + dir + "/frames.txt");
    return 0;
}

Bytes parse_hex(const std::string &s) {
    Bytes b;
    for (std::size_t i = 0; i + 1 < s.size(); i += 2) {
        b.push_back(static_cast<std::uint8_t>(std::stoul(s.substr(i, 2), nullptr, 16)));
    }
    return b;
}

int run_raw(int argc, char **argv) {
    const std::string out = arg_after(argc, argv, "--out");
    const std::string path = arg_after(argc, argv, "--unix");
    const std::string port = arg_after(argc, argv, "--tcp-port");
    if (out.empty() || path.empty() == port.empty())
        die("raw wants --unix PATH or --tcp-port PORT, and --out");
    test_peer::Fd fd(::socket(path.empty() ? AF_INET : AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    int r;
    if (!path.empty()) {
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
        r = ::connect(fd.get(), reinterpret_cast<sockaddr *>(&addr), sizeof addr);
    } else {
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<std::uint16_t>(std::atoi(port.c_str())));
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        r = ::connect(fd.get(), reinterpret_cast<sockaddr *>(&addr), sizeof addr);
    }
    if (r != 0) die(std::string("connect: ") + std::strerror(errno));
    for (int i = 0; i < argc; ++i) {
        if (std::strcmp(argv[i], "--out") == 0 || std::strcmp(argv[i], "--unix") == 0 ||
            std::strcmp(argv[i], "--tcp-port") == 0) {
            ++i;
            continue;
        }
        write_or_die(fd.get(), parse_hex(argv[i]));
        // Apart, so that each write reaches the other side on its own.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ::shutdown(fd.get(), SHUT_WR);
    save(out, read_to_end(fd.get()));
    return 0;
}

test_peer::Fd connect_unix(const std::string &path) {
    test_peer::Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    if (::connect(fd.get(), reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) fd.reset();
    return fd;
}

std::atomic<bool> g_fast{false};
extern "C" void on_usr1(int) {
    g_fast = true;
}

int run_drain(int argc, char **argv) {
    if (argc < 4) die("drain wants FIFO OUT CHUNK EVERY_MS");
    struct sigaction sa {};
    sa.sa_handler = on_usr1;
    ::sigaction(SIGUSR1, &sa, nullptr);
    std::printf("draining %s\n", argv[0]);
    std::fflush(stdout);
    test_peer::Fd in(::open(argv[0], O_RDONLY | O_CLOEXEC));
    if (!in.valid()) die(std::string("open: ") + std::strerror(errno));
    const std::size_t chunk = std::strtoul(argv[2], nullptr, 10);
    const long every = std::strtol(argv[3], nullptr, 10);
    std::ofstream out(argv[1], std::ios::binary);
    std::vector<char> buf(65536);
    for (;;) {
        const ssize_t n = ::read(in.get(), buf.data(), g_fast ? buf.size() : std::min(chunk, buf.size()));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) die(std::string("read: ") + std::strerror(errno));
        if (n == 0) break;
        out.write(buf.data(), n);
        if (!g_fast) std::this_thread::sleep_for(std::chrono::milliseconds(every));
    }
    out.close();
    if (!out) die(std::string("cannot write ") + argv[1]);
    return 0;
}

void raise_descriptor_limit() {
    rlimit lim{};
    if (::getrlimit(RLIMIT_NOFILE, &lim) == 0) {
        lim.rlim_cur = lim.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &lim);
    }
}

int run_hold(int argc, char **argv) {
    if (argc < 1) die("hold wants PATH");
    raise_descriptor_limit();
    test_peer::Listener l = test_peer::Listener::unix_at(argv[0]);
    // Queue room for every connection a check makes (the system caps it at
    // somaxconn): a peer that the scheduler starves for a while must not
    // turn a connection away with a full queue, which the tap reports as an
    // unreachable listener.
    if (::listen(l.fd(), 4096) != 0) die(std::string("listen ") + argv[0] + ": " + std::strerror(errno));
    std::printf("holding on %s\n", argv[0]);
    std::fflush(stdout);
    std::vector<test_peer::Fd> held;
    for (;;) {
        test_peer::Fd fd = l.accept(-1);
        if (fd.valid()) held.push_back(std::move(fd));
    }
}

int run_burst(int argc, char **argv) {
    if (argc < 3) die("burst wants PATH COUNT HOLD_MS");
    raise_descriptor_limit();
    const long count = std::strtol(argv[1], nullptr, 10);
    const long hold_ms = std::strtol(argv[2], nullptr, 10);
    std::vector<test_peer::Fd> open;
    const std::uint8_t byte = 0;
    for (long i = 0; i < count; ++i) {
        test_peer::Fd fd = connect_unix(argv[0]);
        if (!fd.valid()) die("connection " + std::to_string(i + 1) + ": " + std::strerror(errno));
        // A refused connection may be closed already: that is no failure here.
        (void)::send(fd.get(), &byte, 1, MSG_NOSIGNAL);
        if (hold_ms > 0) open.push_back(std::move(fd));
    }
    std::printf("opened %ld\n", count);
    std::fflush(stdout);
    std::this_thread::sleep_for(std::chrono::milliseconds(hold_ms));
    return 0;
}

int run_trickle(int argc, char **argv) {
    if (argc < 3) die("trickle wants PATH EVERY_MS HEX");
    const long every = std::strtol(argv[1], nullptr, 10);
    const Bytes frame = parse_hex(argv[2]);
    test_peer::Fd fd = connect_unix(argv[0]);
    if (!fd.valid()) die(std::string("connect: ") + std::strerror(errno));
    write_or_die(fd.get(), Bytes(frame.begin(), frame.begin() + 4));
    std::printf("length field sent\n");
    std::fflush(stdout);
    for (std::size_t i = 4; i < frame.size(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(every));
        write_or_die(fd.get(), Bytes{frame[i]});
    }
    Bytes back(frame.size());
    if (!test_peer::read_exact(fd.get(), back.data(), back.size(), 10000)) die("no answer within 10 s");
    if (back != frame) die("the answer differs from the frame");
    std::printf("answered\n");
    return 0;
}

}  // namespace

int main(int argc, char **argv) {
    vek_debug_flags = 0;  // the library stays quiet
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "listen") return run_listen(argc - 2, argv + 2);
    if (mode == "client") return run_client(argc - 2, argv + 2);
    if (mode == "frames") return run_frames(argc - 2, argv + 2);
    if (mode == "raw") return run_raw(argc - 2, argv + 2);
    if (mode == "drain") return run_drain(argc - 2, argv + 2);
    if (mode == "hold") return run_hold(argc - 2, argv + 2);
    if (mode == "burst") return run_burst(argc - 2, argv + 2);
    if (mode == "trickle") return run_trickle(argc - 2, argv + 2);
    die("usage: vek_ipc_traffic listen|client|frames|raw|drain|hold|burst|trickle ...");
}
