// What the subcommands of vek-ipc share: exit codes, usage errors, the
// channel families and types, payloads, and how output is printed.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "command_line.h"
#include "vek_base_standin.h"
#include "vek_linux_common.h"

namespace vek_ipc {

enum Exit : int { kExitOk = 0, kExitFailure = 1, kExitUsage = 2 };

// Thrown for a bad command line; main prints it as one line and exits 2.
struct UsageError {
    std::string what;
};

[[noreturn]] void usage_error(const std::string &what);

// Thrown when the command line is sound but the work cannot be done (a
// payload file that cannot be read); main prints it as one line and exits 1.
struct RuntimeFailure {
    std::string what;
};

[[noreturn]] void runtime_failure(const std::string &what);

// A family of channels as a listener sees it: the type an open of it uses,
// the port identifier its listener authorizes peers with, and the component
// tag of the process that listens for it.
struct Family {
    const char *name;
    int type;              // the first type number of the family
    std::int32_t port_id;  // for vek_platform_authorize_connection
    bool needs_name;       // the listener path ends in a name
    bool tcp;              // reachable over TCP at all
    std::uint32_t listener_component;
    const char *listener_role;
};

// "client", "management", "device", "async-client" (and a few aliases);
// a usage error otherwise.
const Family &family_by_name(const std::string &name);
const Family &family_of_type(int type);
const char *family_list();

// A type number 1 to 7, a type name as the base library prints it, or a
// family name (its first type); a usage error otherwise.
int parse_type(const std::string &text);

// The family's TCP port and address as the library holds them now.
std::uint16_t family_port(int type);
void set_family_port(int type, std::uint16_t port);
void set_family_addr(int type, std::uint32_t host_order_addr);
void set_family_protocol(int type, std::uint32_t protocol);
std::uint32_t family_addr(int type);

// --trust-uid UID (repeatable): the uids the type's family's listener may
// run as, set in the library before the open; none given leaves the check
// off.  A usage error for a bad uid or too many.  Returns the list set.
std::vector<std::uint32_t> apply_trust(const CommandLine &args, int type);
// "0, 1001" for a list of uids.
std::string uid_list(const std::vector<std::uint32_t> &uids);

// "uid U (NAME)", or "uid U" for a uid no account has.
std::string owner_text(std::uint32_t uid);
// Who listens at the other end of a connected socket: "listener pid P uid U
// (NAME)"; over TCP, that it shows no credentials.
std::string listener_text(int fd, bool tcp);

// The component a process that opens this type runs as, for its log tag.
std::uint32_t sender_component(int type);

// Library output: with trace every component and severity, tracing
// included; without it only the severities given.
void set_library_output(std::uint32_t component, bool trace, std::uint32_t severities);

// --read-wait ticks|poll: the library's read-wait mode for this process
// (default: ticks, the library's own default); a usage error otherwise.
// Returns the mode it set.
std::uint32_t apply_read_wait(const CommandLine &args);
const char *read_wait_text(std::uint32_t mode);

// The payload limits a reader on the other side accepts.
constexpr std::uint32_t kMinPayload = VEK_IPC_MSG_MIN_LEN;
constexpr std::uint32_t kMaxPayload = VEK_IPC_MSG_MAX_LEN;

// PAYLOAD as given: text, hex digits with --hex, or @FILE / @- for the
// contents of a file or of standard input.  Checks the limits.
std::vector<std::uint8_t> parse_payload(const std::string &text, bool hex);

// The socket id option: at most 19 characters, as the library stores it.
std::string parse_sock_id(const std::string &text);

// Text in quotes (\t, \n, \r, quote and backslash escaped) where every byte
// is printable or one of those, else hex; long messages
// are cut after limit bytes with a note of how many more there were.
std::string describe(const std::uint8_t *bytes, std::size_t len, std::size_t limit = 256);

std::string dotted(std::uint32_t host_order_addr);
// "1 message", "2 messages".
std::string count_of(long n, const char *noun);
std::string status_text(vek_status_t status);

double ms_since(std::chrono::steady_clock::time_point start);

// The tool's own lines go to standard output beside the library's debug
// lines; both are written a whole line at a time.
void say(const char *format, ...) __attribute__((format(printf, 1, 2)));
// One line on standard error: "vek-ipc <command>: <text>".
void complain(const char *command, const char *format, ...) __attribute__((format(printf, 2, 3)));

}  // namespace vek_ipc
