/*
 * Turns the words of a command line into checked values, applies them to the library's settings,
 * and formats what the commands print. Bad input leaves through usage_error and other failures
 * through runtime_failure; both throw, and run_chosen turns them into exit codes 2 and 1. The
 * channel type, 1 to 7, is the key to most of the settings: types 1-2, 3-4 and 5-6 each share one
 * family's values, and 7 is handled apart where it differs. Those settings live in the library and
 * are shared by the whole process, so they are applied before a channel is opened with them.
 */
#include "common.h"

#include <arpa/inet.h>
#include <pwd.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>

#include "vek_base_standin.h"

namespace vek_ipc {

void usage_error(const std::string &what) {
    throw UsageError{what};
}

void runtime_failure(const std::string &what) {
    throw RuntimeFailure{what};
}

namespace {

// family_of_type picks rows by position, so a new or moved row means changing its indexes too.
// parse_type returns a row's type when given its name.
const Family kFamilies[] = {
    {"client", VEK_IPC_TYPE_VEKC_SYNC, 1, false, true, VEK_DBG_VEKS, "services daemon"},
    {"management", VEK_IPC_TYPE_VEKM_SYNC, 2, false, true, VEK_DBG_VEKS, "services daemon"},
    {"device", VEK_IPC_TYPE_VEKD, 3, true, true, VEK_DBG_VEKD, "device daemon"},
    // The asynchronous channel runs from the services daemon to a client;
    // its listener is the client, which accepts the services daemon on the
    // client family's port identifier.
    {"async-client", VEK_IPC_TYPE_VEKS_ASYNC, 1, true, false, VEK_DBG_VEKC, "client"},
};

std::string lower(std::string s) {
    for (auto &c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

}  // namespace

const char *family_list() {
    return "client, management, device, async-client";
}

// Accepts the table's names and a few aliases in either case: "VEKM" is lowered to "vekm", mapped
// to "management" and found in the second row. The error quotes the word as it was typed.
const Family &family_by_name(const std::string &name) {
    const std::string n = lower(name);
    const char *canonical = n.c_str();
    if (n == "vekc") canonical = "client";
    if (n == "mgmt" || n == "vekm") canonical = "management";
    if (n == "vekd") canonical = "device";
    if (n == "async" || n == "async_client") canonical = "async-client";
    for (const auto &f : kFamilies) {
        if (std::strcmp(f.name, canonical) == 0) return f;
    }
    usage_error("unknown channel family '" + name + "' (one of " + family_list() + ")");
}

const Family &family_of_type(int type) {
    switch (type) {
        case 1:
        case 2: return kFamilies[0];
        case 3:
        case 4: return kFamilies[1];
        case 5:
        case 6: return kFamilies[2];
        // Type 7 lands here, and so would a number outside the range; parse_type keeps those out
        // for types it has read.
        default: return kFamilies[3];
    }
}

// Tries a number first, then a type name, then a family name. "5" gives 5 and "9" is refused at
// once, while "5x" is not wholly a number and goes on to the name searches. The aliases known to
// family_by_name are not looked up here.
int parse_type(const std::string &text) {
    char *end = nullptr;
    errno = 0;
    const long n = std::strtol(text.c_str(), &end, 10);
    if (!text.empty() && *end == '\0' && errno == 0) {
        if (n >= 1 && n <= 7) return static_cast<int>(n);
        usage_error("unknown type " + text + " (1 to 7, a type name or a family name)");
    }
    for (int t = 1; t <= 7; ++t) {
        if (lower(text) == lower(vek_ipc_type_string(t))) return t;
    }
    for (const auto &f : kFamilies) {
        if (lower(text) == f.name) return f.type;
    }
    usage_error("unknown type '" + text + "' (1 to 7, a type name or a family name)");
}

// Only types 1 to 4 are told apart; the others share the vekd value. The port and address setters
// below split the types in the same way, so what is set for a type is what is read back for it.
std::uint16_t family_port(int type) {
    if (type <= 2) return get_vek_ipc_vekc_port();
    if (type <= 4) return get_vek_ipc_vekm_port();
    return get_vek_ipc_vekd_port();
}

void set_family_port(int type, std::uint16_t port) {
    if (type <= 2)
        set_vek_ipc_vekc_port(port);
    else if (type <= 4)
        set_vek_ipc_vekm_port(port);
    else
        set_vek_ipc_vekd_port(port);
}

void set_family_addr(int type, std::uint32_t addr) {
    if (type <= 2)
        set_vek_ipc_vekc_addr(addr);
    else if (type <= 4)
        set_vek_ipc_vekm_addr(addr);
    else
        set_vek_ipc_vekd_addr(addr);
}

std::uint32_t family_addr(int type) {
    if (type <= 2) return get_vek_ipc_vekc_addr();
    if (type <= 4) return get_vek_ipc_vekm_addr();
    return get_vek_ipc_vekd_addr();
}

// Type 7 has no setter and is left alone without an error; protocol_of in channel.cpp reports it
// as UNIX-domain.
void set_family_protocol(int type, std::uint32_t protocol) {
    if (type <= 2)
        set_vekc_ipc_protocol(protocol);
    else if (type <= 4)
        set_vekm_ipc_protocol(protocol);
    else if (type <= 6)
        set_vekd_ipc_protocol(protocol);
}

// Checks every value and the count before the library is touched, so a usage error leaves its
// trusted uids as they were. The list is returned for the caller to show.
std::vector<std::uint32_t> apply_trust(const CommandLine &args, int type) {
    std::vector<std::uint32_t> uids;
    for (const std::string &text : args.values("trust-uid")) {
        errno = 0;
        char *end = nullptr;
        const unsigned long uid = std::strtoul(text.c_str(), &end, 10);
        // strtoul by itself would take leading blanks and signs and turn "-1" into a huge number
        // without an error, so the first character has to be a digit. The top value, 4294967295,
        // is excluded because as a uid it is -1, which system calls use for "no user".
        if (text.empty() || !std::isdigit(static_cast<unsigned char>(text[0])) || *end != '\0' ||
            errno != 0 || uid > 0xfffffffeUL) {
            usage_error("--trust-uid wants a uid from 0 to 4294967294, not '" + text + "'");
        }
        uids.push_back(static_cast<std::uint32_t>(uid));
    }
    if (uids.size() > VEK_IPC_TRUSTED_UIDS_MAX) {
        usage_error("at most " + std::to_string(VEK_IPC_TRUSTED_UIDS_MAX) + " --trust-uid options, not " +
                    std::to_string(uids.size()));
    }
    // Without the option the library keeps the setting it has; an empty list is not passed on.
    if (uids.empty()) return uids;
    // The asynchronous setter is the default and stays in place for type 7.
    vek_status_t (*set)(const uint32_t *, size_t) = set_vekc_async_ipc_trusted_uids;
    if (type <= 2)
        set = set_vekc_ipc_trusted_uids;
    else if (type <= 4)
        set = set_vekm_ipc_trusted_uids;
    else if (type <= 6)
        set = set_vekd_ipc_trusted_uids;
    if (set(uids.data(), uids.size()) != VEK_STATUS_SUCCESS)
        runtime_failure("the library refused the trusted uids");
    return uids;
}

std::string uid_list(const std::vector<std::uint32_t> &uids) {
    std::string text;
    for (const std::uint32_t uid : uids) text += (text.empty() ? "" : ", ") + std::to_string(uid);
    return text;
}

std::string owner_text(std::uint32_t uid) {
    passwd pw{};
    passwd *found = nullptr;
    char buf[1024];
    std::string number = "uid " + std::to_string(uid);
    // An error, an unknown uid or an entry too big for the buffer falls back to the bare number.
    // The name found points into buf, so it is copied into the result before returning.
    if (::getpwuid_r(uid, &pw, buf, sizeof buf, &found) != 0 || found == nullptr) return number;
    return number + " (" + found->pw_name + ")";
}

std::string listener_text(int fd, bool tcp) {
    if (tcp) return "a TCP listener, which shows no pid or uid";
    ucred cred{};
    socklen_t len = sizeof cred;
    // The kernel recorded these credentials when the peer began to listen, so they name the
    // process that did so, even if another one now serves the socket.
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
        return std::string("a listener without credentials (") + std::strerror(errno) + ")";
    }
    return "listener pid " + std::to_string(cred.pid) + " " + owner_text(cred.uid);
}

std::uint32_t sender_component(int type) {
    if (type <= 2) return VEK_DBG_VEKC;
    if (type <= 4) return VEK_DBG_VEKM;
    return VEK_DBG_VEKS;  // the services daemon talks to device daemons and to clients
}

void set_library_output(std::uint32_t component, bool trace, std::uint32_t severities) {
    const std::uint32_t all = VEK_DBG_ERR | VEK_DBG_WARN | VEK_DBG_INFO | VEK_DBG_ALL | VEK_DBG_HB;
    // Trace turns on every severity listed above, whatever the caller asked for.
    vek_debug_flags = VEK_DBG_COMPONENT_MASK | (trace ? all : severities);
    // With nothing to print, the component bits are dropped as well, leaving the flags at zero.
    if (!trace && severities == 0) vek_debug_flags = 0;
    vek_standin_set_debug_level(component);
}

// A missing option sets ticks explicitly. The result is read back from the library, so the caller
// reports the mode in force.
std::uint32_t apply_read_wait(const CommandLine &args) {
    const std::string *mode = args.value("read-wait");
    if (mode == nullptr || *mode == "ticks") {
        set_vek_ipc_read_wait(VEK_IPC_READ_WAIT_TICKS);
    } else if (*mode == "poll") {
        set_vek_ipc_read_wait(VEK_IPC_READ_WAIT_POLL);
    } else {
        usage_error("--read-wait wants ticks or poll, not '" + *mode + "'");
    }
    return get_vek_ipc_read_wait();
}

const char *read_wait_text(std::uint32_t mode) {
    return mode == VEK_IPC_READ_WAIT_POLL ? "poll" : "ticks";
}

namespace {

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // Letters are lowered first, so 'B' and 'b' both give 1 + 10 = 11.
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// Reads at most one byte past the limit, which is enough to refuse a source;
// the bytes beyond it are only counted, so that the refusal gives the size.
std::vector<std::uint8_t> read_source(const std::string &path, std::size_t &total) {
    // With this cap a source of exactly kMaxPayload bytes ends short of it and passes, while one
    // byte more fills it and is refused by parse_payload.
    const std::size_t cap = static_cast<std::size_t>(kMaxPayload) + 1;
    std::vector<std::uint8_t> bytes;
    std::FILE *f = path == "-" ? stdin : std::fopen(path.c_str(), "rb");
    if (f == nullptr) runtime_failure("cannot read payload file " + path + ": " + std::strerror(errno));
    bytes.resize(cap);
    const std::size_t n = std::fread(bytes.data(), 1, cap, f);
    total = n;
    if (n == cap) {
        char sink[65536];
        std::size_t more = 0;
        while ((more = std::fread(sink, 1, sizeof sink, f)) > 0) total += more;
    }
    // The error flag has to be read before fclose, after which the stream may no longer be used.
    const bool failed = std::ferror(f) != 0;
    if (f != stdin) (void)std::fclose(f);  // read to the end already
    if (failed) runtime_failure("cannot read payload file " + path);
    bytes.resize(n);
    return bytes;
}

}  // namespace

// "@file" reads a file and "@-" standard input, in both cases as raw bytes even when hex is set; a
// lone "@" is an ordinary one-byte text. The size limits at the end apply to all three forms.
std::vector<std::uint8_t> parse_payload(const std::string &text, bool hex) {
    std::vector<std::uint8_t> bytes;
    std::size_t total = 0;
    if (text.size() > 1 && text[0] == '@') {
        bytes = read_source(text.substr(1), total);
    } else if (hex) {
        // Holds the first digit of a pair, or -1 between pairs. "4f" gives 4 * 16 + 15 = 79, and
        // because separators are skipped anywhere, "4:f" gives the same byte.
        int high = -1;
        for (char c : text) {
            if (std::isspace(static_cast<unsigned char>(c)) || c == ':') continue;
            const int d = hex_digit(c);
            if (d < 0) usage_error(std::string("not a hex digit in payload: '") + c + "'");
            if (high < 0) {
                high = d;
            } else {
                bytes.push_back(static_cast<std::uint8_t>(high * 16 + d));
                high = -1;
            }
        }
        if (high >= 0) usage_error("hex payload has an odd number of digits");
    } else {
        bytes.assign(text.begin(), text.end());
    }
    // For text and hex total is still 0 and the real size takes its place; for a source it already
    // counts the bytes that were read but not kept.
    total = std::max(total, bytes.size());
    if (bytes.size() < kMinPayload) {
        usage_error("payload too short: " + std::to_string(bytes.size()) +
                    " bytes (a reader refuses frames of fewer than " + std::to_string(kMinPayload) + ")");
    }
    if (bytes.size() > kMaxPayload) {
        usage_error("payload too large: " + std::to_string(total) + " bytes (a reader refuses more than " +
                    std::to_string(kMaxPayload) + ")");
    }
    return bytes;
}

std::string parse_sock_id(const std::string &text) {
    if (text.size() > 19) {
        usage_error("socket id '" + text + "' is longer than 19 characters");
    }
    // The id becomes part of a socket path, where a slash would lead into another directory.
    if (text.find('/') != std::string::npos) usage_error("socket id '" + text + "' contains a '/'");
    return text;
}

std::string describe(const std::uint8_t *bytes, std::size_t len, std::size_t limit) {
    const std::size_t shown = std::min(len, limit);
    const auto is_text = [](std::uint8_t b) {
        return (b >= 0x20 && b < 0x7f) || b == '\t' || b == '\n' || b == '\r';
    };
    std::string out;
    // All bytes are tested, not just those shown, so a binary byte beyond the limit still turns
    // the output to hex. Empty input passes the test and prints as a pair of quotes.
    if (std::all_of(bytes, bytes + len, is_text)) {
        out = "\"";
        for (std::size_t i = 0; i < shown; ++i) {
            switch (bytes[i]) {
                case '\t': out += "\\t"; break;
                case '\n': out += "\\n"; break;
                case '\r': out += "\\r"; break;
                case '"': out += "\\\""; break;
                case '\\': out += "\\\\"; break;
                default: out += static_cast<char>(bytes[i]);
            }
        }
        out += "\"";
    } else {
        out = "hex";
        char pair[4];
        for (std::size_t i = 0; i < shown; ++i) {
            (void)std::snprintf(pair, sizeof pair, " %02x", bytes[i]);
            out += pair;
        }
    }
    // The limit counts input bytes, not printed characters: bytes 00 ff 10 with a limit of 2 give
    // "hex 00 ff ... (1 more bytes)".
    if (shown < len) out += " ... (" + std::to_string(len - shown) + " more bytes)";
    return out;
}

std::string dotted(std::uint32_t addr) {
    in_addr a{};
    // The address comes in host byte order and inet_ntop wants network order: 0x7f000001 prints as
    // 127.0.0.1.
    a.s_addr = htonl(addr);
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &a, text, sizeof text);
    return text;
}

std::string count_of(long n, const char *noun) {
    return std::to_string(n) + " " + noun + (n == 1 ? "" : "s");
}

std::string status_text(vek_status_t status) {
    return vek_status_string(status);
}

// The steady clock keeps the figure right when the system time is changed, and fractions of a
// millisecond are kept.
double ms_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

void say(const char *format, ...) {
    char line[1024];
    va_list args;
    va_start(args, format);
    // A longer line is cut, and always ends in its line feed: one write of
    // the whole line, which lines from other threads do not break into.
    const int n = std::vsnprintf(line, sizeof line - 1, format, args);
    va_end(args);
    // vsnprintf returns the length the full text would have had, so it is capped at 1022: the line
    // feed then goes to index 1022 and the terminator to 1023, the last one. A formatting error
    // prints an empty line.
    const std::size_t end = n < 0 ? 0 : std::min(static_cast<std::size_t>(n), sizeof line - 2);
    line[end] = '\n';
    line[end + 1] = '\0';
    std::fputs(line, stdout);
    // Shows each line at once even when stdout is a pipe or file, which is otherwise buffered in
    // blocks.
    std::fflush(stdout);
}

void complain(const char *command, const char *format, ...) {
    char line[1024];
    va_list args;
    va_start(args, format);
    (void)std::vsnprintf(line, sizeof line, format, args);  // a longer line is cut
    va_end(args);
    // Puts earlier output ahead of the message when both streams go to the same place.
    std::fflush(stdout);
    std::fprintf(stderr, "vek-ipc %s: %s\n", command, line);
    std::fflush(stderr);
}

}  // namespace vek_ipc
