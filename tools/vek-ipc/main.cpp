// vek-ipc: talk to and listen for the channels of libvek_linux_common.
#include <dlfcn.h>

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
    "  tap FAMILY           relay a family's connections to its listener and print every frame\n"
    "\n"
    "Every command takes --help and --trace.  Exit codes: 0 success, 1 failure,\n"
    "2 usage error.  vek-ipc --version prints the tool's version and the\n"
    "library it runs with.\n";

// The tool's version, then the library the loader found: the file it opened
// is named by the library's SONAME, whose last number is the interface
// version.
int print_version() {
    std::printf("vek-ipc %s\n", VEK_IPC_VERSION);
    Dl_info info{};
    if (dladdr(reinterpret_cast<void *>(&vek_linux_ipc_open), &info) == 0 || info.dli_fname == nullptr) {
        std::printf("library: libvek_linux_common (SONAME version %s when built; not located)\n",
                    VEK_IPC_LIBRARY_SOVERSION);
        return vek_ipc::kExitOk;
    }
    const std::string path = info.dli_fname;
    const std::string file = path.substr(path.rfind('/') + 1);
    const std::size_t so = file.rfind(".so.");
    const std::string soversion = so == std::string::npos ? VEK_IPC_LIBRARY_SOVERSION : file.substr(so + 4);
    std::printf("library: %s, SONAME version %s, loaded from %s\n", file.c_str(), soversion.c_str(),
                path.c_str());
    return vek_ipc::kExitOk;
}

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
    if (command == "--version") return print_version();
    try {
        if (command == "listen") return cmd_listen(argc - 2, argv + 2);
        if (command == "send") return cmd_send(argc - 2, argv + 2);
        if (command == "demo") return cmd_demo(argc - 2, argv + 2);
        if (command == "tap") return cmd_tap(argc - 2, argv + 2);
    } catch (const UsageError &e) {
        complain(command.c_str(), "%s (see vek-ipc %s --help)", e.what.c_str(), command.c_str());
        return kExitUsage;
    } catch (const RuntimeFailure &e) {
        complain(command.c_str(), "%s", e.what.c_str());
        return kExitFailure;
    }
    if (command.empty()) {
        std::fprintf(stderr, "vek-ipc: no command given (see vek-ipc --help)\n");
    } else {
        std::fprintf(stderr, "vek-ipc: unknown command '%s' (see vek-ipc --help)\n", command.c_str());
    }
    return kExitUsage;
}
