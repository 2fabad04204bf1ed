// Every test program must run on the tree's libraries, never on a copy that
// the packages installed: the loader's choice is checked once at start, and
// a program that got the wrong library stops before it tests anything.
#include <dlfcn.h>
#include <limits.h>
#include <link.h>
#include <stdlib.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

std::string real_path(const char *path) {
    char resolved[PATH_MAX];
    return ::realpath(path, resolved) == nullptr ? std::string() : std::string(resolved);
}

std::string real_dir_of(const char *file) {
    const std::string path = real_path(file);
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

// Stops the program unless the loaded SONAME, if it is loaded at all, is the
// file in dir.  A program that compiles in what it tests loads none.
void require_from(const char *soname, const char *dir) {
    // The loaded object itself: the address of one of its functions may be
    // the program's own PLT entry.
    void *lib = ::dlopen(soname, RTLD_LAZY | RTLD_NOLOAD);
    if (lib == nullptr) return;
    link_map *map = nullptr;
    if (::dlinfo(lib, RTLD_DI_LINKMAP, &map) != 0 || map == nullptr) {
        std::fprintf(stderr, "FAIL: cannot tell which %s this program loaded\n", soname);
        std::_Exit(1);
    }
    const std::string want = real_path(dir);
    const std::string got = real_dir_of(map->l_name);
    if (got.empty() || got != want) {
        std::fprintf(stderr, "FAIL: this test program loaded %s, not the tree's %s in %s\n", map->l_name,
                     soname, want.c_str());
        std::_Exit(1);
    }
    ::dlclose(lib);
}

struct TreeLibraryOnly {
    TreeLibraryOnly() {
        require_from("libvek_linux_common.so.11", VEK_TREE_LIBDIR);
        require_from("libvek_peer.so.1", VEK_TREE_PEER_LIBDIR);
    }
};

const TreeLibraryOnly tree_library_only;

}  // namespace
