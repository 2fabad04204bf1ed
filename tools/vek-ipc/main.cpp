// vek-ipc: talk to and listen for the channels of libvek_linux_common.
#include <cstdio>
#include <cstring>
#include <string>

#include "common.h"

namespace {

const char kHelp[] =
    "usage: vek-ipc COMMAND [options]\n"
    "\n"
    "commands:\n"
    "  listen FAMILY        run a peer listener for a channel family and print what arrives\n"
    "  send TYPE PAYLOAD    open a channel, send one message, print the answer\n"
    "  demo                 a whole exchange between two processes, UNIX-domain and TCP\n"
    "\n"
    "Every command takes --help and --trace.  Exit codes: 0 success, 1 failure,\n"
    "2 usage error.\n";

}  // namespace

int main(int argc, char **argv) {
    using namespace vek_ipc;
    // The library flushes every debug line; the tool's lines go out whole too.
    (void)std::setvbuf(stdout, nullptr, _IOLBF, 0);
    const std::string command = argc > 1 ? argv[1] : "";
    if (command == "--help" || command == "-h" || command == "help") {
        std::fputs(kHelp, stdout);
        return kExitOk;
    }
    try {
        if (command == "listen") return cmd_listen(argc - 2, argv + 2);
        if (command == "send") return cmd_send(argc - 2, argv + 2);
        if (command == "demo") return cmd_demo(argc - 2, argv + 2);
    } catch (const UsageError &e) {
        complain(command.c_str(), "%s (see vek-ipc %s --help)", e.what.c_str(), command.c_str());
        return kExitUsage;
    }
    if (command.empty()) {
        std::fprintf(stderr, "vek-ipc: no command given (see vek-ipc --help)\n");
    } else {
        std::fprintf(stderr, "vek-ipc: unknown command '%s' (see vek-ipc --help)\n", command.c_str());
    }
    return kExitUsage;
}
