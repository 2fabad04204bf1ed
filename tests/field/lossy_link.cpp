/*
 * Prepares a loopback that loses TCP packets. loopback_up sets lo's MTU and raises it in the
 * calling process's network namespace, while the nft helpers each pass one command to run_command.
 * A table must exist before its chain, and a chain before its rule.
 */
#include "lossy_link.h"

#include <net/if.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

extern char **environ;

namespace vek_field::lossy {

bool run_command(std::vector<std::string> args) {
    std::vector<char *> argv;
    for (std::string &a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (::posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return false;
    int wstatus = 0;
    return ::waitpid(pid, &wstatus, 0) == pid && WIFEXITED(wstatus) && WEXITSTATUS(wstatus) == 0;
}

bool loopback_up() {
    const int s = ::socket(AF_INET, SOCK_DGRAM, 0);
    if (s < 0) return false;
    ifreq req{};
    std::strncpy(req.ifr_name, "lo", IFNAMSIZ - 1);
    req.ifr_mtu = 1500;
    bool ok = ::ioctl(s, SIOCSIFMTU, &req) == 0;
    // ifr_mtu and ifr_flags share a union in ifreq, so this read replaces the MTU, which must be
    // set by now, and gives the flags to which IFF_UP is added.
    ok = ok && ::ioctl(s, SIOCGIFFLAGS, &req) == 0;
    req.ifr_flags = static_cast<short>(req.ifr_flags | IFF_UP);
    ok = ok && ::ioctl(s, SIOCSIFFLAGS, &req) == 0;
    ::close(s);
    return ok;
}

bool add_table(const std::string &table) {
    return run_command({"nft", "add table inet " + table});
}

bool add_chain(const std::string &table, const std::string &chain, const std::string &hook) {
    return run_command(
        {"nft", "add chain inet " + table + " " + chain + " { type filter hook " + hook + " priority 0 ; }"});
}

bool drop_tcp(const std::string &table, const std::string &chain, int percent) {
    // numgen yields 0 to 99, so with percent 10 the values 0 to 9 match, dropping 10 packets in
    // 100 on average.
    return run_command({"nft", "add rule inet " + table + " " + chain +
                                   " meta l4proto tcp numgen random mod 100 < " + std::to_string(percent) +
                                   " drop"});
}

}  // namespace vek_field::lossy
