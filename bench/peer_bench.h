// The listening kit's benchmark: its daemons (each a process of its own,
// this program started again with --serve) and the clients that load them.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "exchange.h"
#include "peer_listener.h"

namespace vek_peer_bench {

using vek_bench::Bytes;
using vek_bench::Transport;

// What a daemon serves with.
enum class Server {
    kit,     // the kit, echoing every message with vek_peer_send
    reader,  // a thread per connection reading with vek_ipc_read_message
    echo,    // a thread per connection: blocking reads, the frame written back as it came
    epoll,   // one thread, epoll, the bytes written back as they came
    zmq,     // a libzmq ROUTER echo over ipc, 4 I/O threads
    nng,     // an nng rep0 socket over ipc, answering on 32 contexts
};

const char *server_name(Server s);

struct DaemonSetup {
    Server server = Server::kit;
    Transport transport = Transport::unix_domain;
    std::uint32_t threads = 1;      // the kit's vek_peer_set_threads
    std::uint32_t read_wait = 0;    // the reader's VEK_IPC_READ_WAIT_*
    std::uint32_t queue_limit = 0;  // the kit's vek_peer_set_queue_limit; 0: its default
};

// Where a client reaches a daemon.
struct Endpoint {
    Transport transport = Transport::unix_domain;
    std::string sock_id;  // type 1's UNIX-domain path is made from it
    std::uint16_t port = 0;
    std::string unix_path() const;         // the path vek_linux_ipc_open(1, ...) connects to
    std::string ipc_path(Server s) const;  // libzmq's and nng's ipc:// socket file
    void apply() const;                    // the platform layer's settings that reach it
};

// A daemon process: started with the setup, stopped (its standard input
// closed) when it goes.  Its figures come from /proc.
class Daemon {
public:
    explicit Daemon(const DaemonSetup &setup);
    ~Daemon();
    Daemon(const Daemon &) = delete;
    Daemon &operator=(const Daemon &) = delete;

    bool ready() const { return ready_; }
    const Endpoint &endpoint() const { return endpoint_; }
    pid_t pid() const { return pid_; }
    // VmRSS of the daemon in KiB, or -1.
    long rss_kib() const;
    // Stops it and returns what it printed after "ready" (the kit's counters).
    std::string stop();

private:
    Endpoint endpoint_;
    pid_t pid_ = -1;
    int to_child_ = -1;
    int from_child_ = -1;
    bool ready_ = false;
};

// The child's side: serves as the arguments after --serve say, until its
// standard input closes.  Returns the exit status.
int serve_main(int argc, char **argv);

// ---- Clients --------------------------------------------------------------

// One client that makes one round trip per call, checking the answer.
class Requester {
public:
    virtual ~Requester() = default;
    virtual bool round_trip() = 0;
    virtual int fd() const { return -1; }  // the socket whose reads are counted
};

// A raw socket connected to the daemon; invalid when the connect fails.
test_peer::Fd connect_raw(const Endpoint &ep);

// The platform layer's client: vek_linux_ipc_send, then vek_linux_ipc_receive
// in the process's read-wait mode.
std::unique_ptr<Requester> platform_client(const Endpoint &ep, std::size_t size);
// A raw socket: the frame written, its echo read back with blocking reads.
std::unique_ptr<Requester> raw_client(const Endpoint &ep, std::size_t size);
// A raw socket read the way the ticks reader waits (one 1 ms tick and a
// FIONREAD query per chunk), with the zero-filled allocations and copies
// every message of the platform layer makes: the floor of its round trip.
std::unique_ptr<Requester> floor_client(const Endpoint &ep, std::size_t size);
// libzmq REQ; with a null context it makes one of its own.
std::unique_ptr<Requester> zmq_client(const Endpoint &ep, void *shared_context, std::size_t size);
std::unique_ptr<Requester> nng_client(const Endpoint &ep, std::size_t size);
bool have_zmq();
bool have_nng();
void *zmq_shared_context(int io_threads);  // null without libzmq
void zmq_context_end(void *context);

// Clients on threads of their own, each making round trips back to back
// until the pool goes.
class Pool {
public:
    explicit Pool(std::vector<std::unique_ptr<Requester>> clients);
    ~Pool();
    Pool(const Pool &) = delete;
    Pool &operator=(const Pool &) = delete;

    std::uint64_t completed() const;
    bool failed() const { return failed_.load(); }
    // Round trip times in microseconds are kept while recording.
    void record(bool on) { recording_.store(on); }
    // Stops the clients; the recorded times of all of them.
    std::vector<float> stop();

private:
    struct alignas(64) Slot {
        std::atomic<std::uint64_t> done{0};
        std::vector<float> micros;
    };
    void run(std::size_t i);

    std::vector<std::unique_ptr<Requester>> clients_;
    std::vector<Slot> slots_;
    std::vector<std::thread> threads_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> failed_{false};
    std::atomic<bool> recording_{false};
};

// The payload of n bytes every client sends.
Bytes payload_of(std::size_t n);

}  // namespace vek_peer_bench
