#include "pcap_writer.h"

#include <fcntl.h>
#include <pwd.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace vek_ipc {

namespace {

constexpr std::uint16_t kLinkTypeRawIpv4 = 101;
constexpr std::size_t kHeaders = 20 + 20;  // IPv4 and TCP, no options
constexpr std::uint32_t kLoopback = 0x7f000001;
constexpr long kPortsPerAddress = 50000;
// Blocks wait in memory up to this much before they go out in one write.
constexpr std::size_t kBufferTarget = std::size_t{64} * 1024;
// How long a block begun may take to finish after the writer gave up.
constexpr std::time_t kLastBlockSeconds = 30;

constexpr std::uint32_t kSectionHeader = 0x0a0d0d0a, kInterfaceDescription = 1, kEnhancedPacket = 6,
                        kInterfaceStatistics = 5;

void put16(std::uint8_t *p, std::uint32_t v) {
    p[0] = static_cast<std::uint8_t>(v >> 8);
    p[1] = static_cast<std::uint8_t>(v);
}

void put32(std::uint8_t *p, std::uint32_t v) {
    put16(p, v >> 16);
    put16(p + 2, v);
}

// The Internet checksum's running sum of big-endian 16-bit words.
std::uint32_t sum16(const std::uint8_t *p, std::size_t len, std::uint32_t sum = 0) {
    for (std::size_t i = 0; i + 1 < len; i += 2) sum += (std::uint32_t{p[i]} << 8) | p[i + 1];
    if (len % 2 != 0) sum += std::uint32_t{p[len - 1]} << 8;
    return sum;
}

std::uint16_t fold(std::uint32_t sum) {
    while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
    return static_cast<std::uint16_t>(~sum);
}

// pcapng blocks are in the writer's byte order, which readers detect from
// the section header's magic.
class Block {
public:
    explicit Block(std::uint32_t type) {
        u32(type);
        u32(0);  // the total length, filled in by finish
    }

    void raw(const void *p, std::size_t n) {
        const auto *b = static_cast<const std::uint8_t *>(p);
        bytes_.insert(bytes_.end(), b, b + n);
    }
    void u16(std::uint16_t v) { raw(&v, 2); }
    void u32(std::uint32_t v) { raw(&v, 4); }
    void u64(std::uint64_t v) {
        u32(static_cast<std::uint32_t>(v >> 32)), u32(static_cast<std::uint32_t>(v));
    }
    void pad() { bytes_.resize((bytes_.size() + 3) & ~std::size_t{3}, 0); }
    void option(std::uint16_t code, const void *p, std::size_t n) {
        u16(code);
        u16(static_cast<std::uint16_t>(n));
        raw(p, n);
        pad();
    }
    void end_of_options() { u32(0); }

    // Fills in the total length at both ends.
    std::vector<std::uint8_t> &finish() {
        pad();
        const auto total = static_cast<std::uint32_t>(bytes_.size() + 4);
        std::memcpy(bytes_.data() + 4, &total, 4);
        u32(total);
        return bytes_;
    }

private:
    std::vector<std::uint8_t> bytes_;
};

std::uint64_t micros(const timespec &t) {
    return static_cast<std::uint64_t>(t.tv_sec) * 1000000 + static_cast<std::uint64_t>(t.tv_nsec / 1000);
}

}  // namespace

CaptureClient capture_client_of(long conn) {
    const long n = conn > 0 ? conn - 1 : 0;
    return {kLoopback + static_cast<std::uint32_t>(n / kPortsPerAddress),
            static_cast<std::uint16_t>(10001 + n % kPortsPerAddress)};
}

namespace {

// O_NONBLOCK: a FIFO without a reader is refused rather than waited on;
// regular files ignore it.
constexpr int kCaptureFlags = O_WRONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK;

std::string owner_of(uid_t uid) {
    passwd pw{};
    passwd *found = nullptr;
    char buf[1024];
    std::string number = "uid " + std::to_string(uid);
    if (::getpwuid_r(uid, &pw, buf, sizeof buf, &found) != 0 || found == nullptr) return number;
    return number + " (" + found->pw_name + ")";
}

// A FIFO of the tap's own user, opened as it is: the descriptor must be the
// FIFO that was looked at, still ours.
int open_own_fifo(const std::string &path, const struct stat &seen, std::string &error) {
    const int fd = ::open(path.c_str(), kCaptureFlags);
    if (fd < 0) {
        error = errno == ENXIO ? "it is a FIFO that no process reads (start its reader first)"
                               : std::strerror(errno);
        return -1;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || st.st_dev != seen.st_dev || st.st_ino != seen.st_ino ||
        st.st_uid != ::geteuid()) {
        ::close(fd);
        error = "it changed while the tap opened it";
        return -1;
    }
    return fd;
}

}  // namespace

// A file at the path already.  The tap never writes into a file of another
// user, which may hold it open to read what comes: refused with or without
// force.  With force, a regular file of its own is unlinked and created anew
// (a descriptor held on the old one sees nothing of the capture), and a FIFO
// of its own is written as it is, for the reader it was made for.
int PcapWriter::open_existing(const std::string &path, bool force, std::string &error) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
        error = std::strerror(errno);
        return -1;
    }
    if (S_ISLNK(st.st_mode)) {
        error = "it is a symbolic link, which the tap never follows";
        return -1;
    }
    if (st.st_uid != ::geteuid()) {
        error = "it belongs to " + owner_of(st.st_uid) + ", not to the tap's " + owner_of(::geteuid()) +
                ": the tap never writes into another user's file";
        return -1;
    }
    if (!force) {
        error = "it exists already (--force replaces it)";
        return -1;
    }
    if (S_ISFIFO(st.st_mode)) return open_own_fifo(path, st, error);
    if (!S_ISREG(st.st_mode)) {
        error = "it is neither a regular file nor a FIFO";
        return -1;
    }
    if (::unlink(path.c_str()) != 0) {
        error = std::string("cannot remove it: ") + std::strerror(errno);
        return -1;
    }
    const int fd = ::open(path.c_str(), kCaptureFlags | O_CREAT | O_EXCL, 0600);
    if (fd < 0) {
        error = errno == EEXIST ? std::string("another process put a file there while the tap replaced it")
                                : std::strerror(errno);
    }
    return fd;
}

PcapWriter::~PcapWriter() {
    if (fd_ >= 0) ::close(fd_);
}

bool PcapWriter::open(const std::string &path, bool force, int stdout_fd, std::uint16_t listener_port,
                      std::string &error) {
    if (path == "-") {
        fd_ = stdout_fd;
    } else {
        // O_NONBLOCK: a FIFO without a reader is refused rather than waited
        // on; regular files ignore it.
        fd_ = ::open(path.c_str(), kCaptureFlags | O_CREAT | O_EXCL, 0600);
        if (fd_ < 0 && errno == EEXIST) {
            fd_ = open_existing(path, force, error);
            if (fd_ < 0) return false;
        }
        if (fd_ < 0) {
            error = errno == ENXIO ? "it is a FIFO that no process reads (start its reader first)"
                                   : std::strerror(errno);
            return false;
        }
        struct stat st {};
        regular_ = ::fstat(fd_, &st) == 0 && S_ISREG(st.st_mode);
        // A replaced file is no more readable than a new one.
        if (regular_ && (::ftruncate(fd_, 0) != 0 || ::fchmod(fd_, 0600) != 0)) {
            error = std::strerror(errno);
            ::close(fd_);
            fd_ = -1;
            return false;
        }
    }
    path_ = path;
    listener_port_ = listener_port;

    Block section(kSectionHeader);
    section.u32(0x1a2b3c4d);
    section.u16(1);
    section.u16(0);
    const std::int64_t unknown_length = -1;
    section.raw(&unknown_length, 8);
    const char app[] = "vek-ipc tap";
    section.option(4, app, sizeof app - 1);  // shb_userappl
    section.end_of_options();
    const auto &s = section.finish();
    buffer_.insert(buffer_.end(), s.begin(), s.end());
    block_done();

    Block iface(kInterfaceDescription);
    iface.u16(kLinkTypeRawIpv4);
    iface.u16(0);
    iface.u32(0);  // no snapshot limit
    const char name[] = "vek-ipc relay";
    iface.option(2, name, sizeof name - 1);  // if_name
    iface.end_of_options();
    const auto &i = iface.finish();
    buffer_.insert(buffer_.end(), i.begin(), i.end());
    block_done();
    if (!write_out(error)) {
        if (fd_ != stdout_fd) ::close(fd_);
        fd_ = -1;
        return false;
    }
    reported_ = false;
    return true;
}

void PcapWriter::block_done() {
    block_ends_.push_back(buffer_.size());
}

bool PcapWriter::fail(const std::string &why, std::string &error) {
    failed_ = true;
    if (!reported_) {
        error = why;
        reported_ = true;
    }
    buffer_.clear();
    block_ends_.clear();
    return false;
}

bool PcapWriter::write_out(std::string &error) {
    if (failed_) return false;
    std::size_t done = 0;
    int error_number = 0;
    while (done < buffer_.size()) {
        const ssize_t n = ::write(fd_, buffer_.data() + done, buffer_.size() - done);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == EAGAIN) {
            // A stalled reader is given up on between two blocks; one begun
            // is written to its end, unless that too takes a long while.
            const std::time_t now = std::time(nullptr);
            const bool at_boundary =
                done == 0 || std::find(block_ends_.begin(), block_ends_.end(), done) != block_ends_.end();
            const std::time_t give_up = give_up_at_.load();
            if (give_up != 0 && now >= give_up && (at_boundary || now >= give_up + kLastBlockSeconds)) {
                error_number = ETIMEDOUT;
                break;
            }
            pollfd p{fd_, POLLOUT, 0};
            (void)::poll(&p, 1, 100);
            continue;
        }
        error_number = n < 0 ? errno : ENOSPC;
        break;
    }
    if (error_number == 0) {
        written_ += buffer_.size();
        buffer_.clear();
        block_ends_.clear();
        return true;
    }
    // Back to the last whole block, where a file allows it.
    std::size_t whole = 0;
    for (std::size_t end : block_ends_) {
        if (end <= done) whole = end;
    }
    std::string why =
        error_number == ETIMEDOUT ? "its reader took nothing for too long" : std::strerror(error_number);
    const bool cut_back = regular_ && ::ftruncate(fd_, static_cast<off_t>(written_ + whole)) == 0;
    why += cut_back || done == whole ? "; it ends at its last whole packet"
                                     : "; it ends cut in the middle of a packet";
    return fail(why, error);
}

bool PcapWriter::add(const CaptureSegment &seg, std::string &error) {
    if (fd_ < 0 || failed_) return false;
    const std::size_t len = seg.bytes.size();
    const CaptureClient client = capture_client_of(seg.conn);
    std::uint8_t head[kHeaders] = {};
    // IPv4: version 4, 5 words, don't fragment, TTL 64, TCP.
    head[0] = 0x45;
    put16(head + 2, static_cast<std::uint32_t>(kHeaders + len));
    put16(head + 4, ip_id_++);
    put16(head + 6, 0x4000);
    head[8] = 64;
    head[9] = 6;
    put32(head + 12, seg.from_client ? client.addr : kLoopback);
    put32(head + 16, seg.from_client ? kLoopback : client.addr);
    put16(head + 10, fold(sum16(head, 20)));
    std::uint8_t *tcp = head + 20;
    put16(tcp, seg.from_client ? client.port : listener_port_);
    put16(tcp + 2, seg.from_client ? listener_port_ : client.port);
    put32(tcp + 4, seg.seq);
    put32(tcp + 8, seg.ack);
    tcp[12] = 5 << 4;
    tcp[13] = seg.flags;
    put16(tcp + 14, 65535);
    // The pseudo-header: addresses, protocol, TCP length.
    std::uint32_t sum = sum16(head + 12, 8);
    sum += 6 + static_cast<std::uint32_t>(20 + len);
    sum = sum16(tcp, 20, sum);
    sum = sum16(seg.bytes.data(), len, sum);
    put16(tcp + 16, fold(sum));

    Block packet(kEnhancedPacket);
    packet.u32(0);  // interface
    packet.u64(micros(seg.when));
    const auto caplen = static_cast<std::uint32_t>(kHeaders + len);
    packet.u32(caplen);
    packet.u32(caplen);
    packet.raw(head, kHeaders);
    if (len > 0) packet.raw(seg.bytes.data(), len);
    packet.pad();
    const auto &b = packet.finish();
    buffer_.insert(buffer_.end(), b.begin(), b.end());
    block_done();
    if (packets_ == 0) first_ = seg.when;
    last_ = seg.when;
    ++packets_;
    return buffer_.size() < kBufferTarget || write_out(error);
}

bool PcapWriter::flush(std::string &error) {
    if (fd_ < 0) return true;
    return write_out(error);
}

bool PcapWriter::close(long dropped_packets, const std::string &comment, std::string &error) {
    if (fd_ < 0) return true;
    bool ok = false;
    if (!failed_) {
        Block stats(kInterfaceStatistics);
        stats.u32(0);
        stats.u64(micros(last_));
        stats.option(1, comment.data(), comment.size());  // opt_comment
        std::uint64_t v = micros(first_);
        const std::uint32_t start[2] = {static_cast<std::uint32_t>(v >> 32), static_cast<std::uint32_t>(v)};
        stats.option(2, start, 8);  // isb_starttime
        v = micros(last_);
        const std::uint32_t end[2] = {static_cast<std::uint32_t>(v >> 32), static_cast<std::uint32_t>(v)};
        stats.option(3, end, 8);  // isb_endtime
        const std::uint64_t received = static_cast<std::uint64_t>(packets_ + dropped_packets);
        const std::uint64_t dropped = static_cast<std::uint64_t>(dropped_packets);
        stats.option(4, &received, 8);  // isb_ifrecv
        stats.option(5, &dropped, 8);   // isb_ifdrop
        stats.end_of_options();
        const auto &s = stats.finish();
        buffer_.insert(buffer_.end(), s.begin(), s.end());
        block_done();
        ok = write_out(error);
    }
    if (path_ != "-" || fd_ > 2) ::close(fd_);
    fd_ = -1;
    return ok;
}

}  // namespace vek_ipc
