// Other messaging libraries' request/reply round trips, as baselines (other_libraries.h).
#include "other_libraries.h"

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#if VEK_BENCH_HAVE_ZMQ
#include <zmq.h>
#endif
#if VEK_BENCH_HAVE_NNG
#include <nng/nng.h>
#include <nng/protocol/reqrep0/rep.h>
#include <nng/protocol/reqrep0/req.h>
#endif

namespace {

// Times one request and its echoed reply over ipc for libzmq and for nng, with client and echo
// server as two threads of one process. The socket path carries the process id, so benchmark
// processes running at once do not share an endpoint. Each benchmark binds its server before the
// client connects, times the loop, then closes the sockets or context to end the echo thread
// before joining it.
[[maybe_unused]] std::string ipc_path(const char *what) {
    return "/tmp/vek_bench_" + std::string(what) + "_" + std::to_string(static_cast<long>(::getpid()));
}

#if VEK_BENCH_HAVE_ZMQ
// A REP socket in a thread of its own sends every request back; the timed
// loop is the REQ side's send and receive.
void zmq_req_rep(benchmark::State &state, std::size_t size) {
    const std::string path = ipc_path("zmq");
    const std::string endpoint = "ipc://" + path;
    void *ctx = zmq_ctx_new();
    void *rep = zmq_socket(ctx, ZMQ_REP);
    if (zmq_bind(rep, endpoint.c_str()) != 0) {
        state.SkipWithError("zmq_bind failed");
        // zmq_ctx_term blocks while a socket of the context is open, so rep has to be closed
        // first.
        zmq_close(rep);
        zmq_ctx_term(ctx);
        return;
    }
    // From here only the echo thread uses rep, since a zmq socket must not be used from two
    // threads at once.
    std::thread echo([rep] {
        std::vector<char> buf(1 << 16);
        for (;;) {
            const int n = zmq_recv(rep, buf.data(), buf.size(), 0);
            if (n < 0 || zmq_send(rep, buf.data(), static_cast<std::size_t>(n), 0) < 0) break;
        }
        zmq_close(rep);  // after ETERM, on the thread that used it
    });
    void *req = zmq_socket(ctx, ZMQ_REQ);
    const std::vector<char> msg(size, 'x');
    std::vector<char> reply(size + 16);
    if (zmq_connect(req, endpoint.c_str()) != 0) state.SkipWithError("zmq_connect failed");
    for (auto _ : state) {
        if (zmq_send(req, msg.data(), msg.size(), 0) != static_cast<int>(size) ||
            zmq_recv(req, reply.data(), reply.size(), 0) != static_cast<int>(size)) {
            state.SkipWithError("zmq exchange failed");
            break;
        }
    }
    zmq_close(req);
    // Without this the join would wait on a thread still blocked in zmq_recv.
    zmq_ctx_shutdown(ctx);  // the echo thread's receive ends with ETERM
    echo.join();
    zmq_ctx_term(ctx);
    ::unlink(path.c_str());
}
#endif

#if VEK_BENCH_HAVE_NNG
void nng_req_rep(benchmark::State &state, std::size_t size) {
    const std::string endpoint = "ipc://" + ipc_path("nng");
    nng_socket rep;
    nng_socket req;
    if (nng_rep0_open(&rep) != 0) {
        state.SkipWithError("nng_rep0_open failed");
        return;
    }
    if (nng_listen(rep, endpoint.c_str(), nullptr, 0) != 0) {
        state.SkipWithError("nng_listen failed");
        nng_close(rep);
        return;
    }
    std::thread echo([rep] {
        for (;;) {
            void *buf = nullptr;
            std::size_t n = 0;
            // The library allocates buf and passes its ownership here; a successful send passes it
            // on, so only a failed send leaves it to be freed.
            if (nng_recv(rep, &buf, &n, NNG_FLAG_ALLOC) != 0) break;
            if (nng_send(rep, buf, n, NNG_FLAG_ALLOC) != 0) {  // frees buf on success
                nng_free(buf, n);
                break;
            }
        }
    });
    const std::vector<char> msg(size, 'x');
    std::vector<char> reply(size + 16);
    // With flags 0 the dial waits for its first connection attempt, so the listener must already
    // be up.
    if (nng_req0_open(&req) != 0 || nng_dial(req, endpoint.c_str(), nullptr, 0) != 0) {
        state.SkipWithError("nng req failed");
    } else {
        for (auto _ : state) {
            // nng_recv takes the buffer's room in n and leaves the reply's length there, so n is
            // set anew each time: for size 5 it goes in as 21 and comes back as 5.
            std::size_t n = reply.size();
            if (nng_send(req, const_cast<char *>(msg.data()), msg.size(), 0) != 0 ||
                nng_recv(req, reply.data(), &n, 0) != 0 || n != size) {
                state.SkipWithError("nng exchange failed");
                break;
            }
        }
    }
    nng_close(req);
    nng_close(rep);  // the echo thread's receive ends with NNG_ECLOSED
    echo.join();
}
#endif

}  // namespace

namespace vek_bench {

void register_other_libraries([[maybe_unused]] std::size_t size) {
    [[maybe_unused]] const std::string bytes = std::to_string(size) + "B";
#if VEK_BENCH_HAVE_ZMQ
    benchmark::RegisterBenchmark(("zmq/req_rep_ipc_" + bytes).c_str(), zmq_req_rep, size)
        ->Unit(benchmark::kMicrosecond)
        ->UseRealTime();
#endif
#if VEK_BENCH_HAVE_NNG
    benchmark::RegisterBenchmark(("nng/req_rep_ipc_" + bytes).c_str(), nng_req_rep, size)
        ->Unit(benchmark::kMicrosecond)
        ->UseRealTime();
#endif
}

}  // namespace vek_bench
