// vek-ipc: talk to and listen for the channels of libvek_linux_common.
#include <dlfcn.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "command_line.h"
#include "common.h"

namespace {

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
    // The library flushes every debug line; the tool's lines go out whole too.
    (void)std::setvbuf(stdout, nullptr, _IOLBF, 0);
    return vek_ipc::run_command_line(argc, argv, print_version);
}
