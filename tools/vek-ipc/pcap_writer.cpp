#include "pcap_writer.h"

#include <cerrno>
#include <cstring>
#include <vector>

namespace vek_ipc {

namespace {

constexpr std::uint32_t kLinkTypeRawIpv4 = 101;
constexpr std::size_t kHeaders = 20 + 20;              // IPv4 and TCP, no options
constexpr std::size_t kMaxSegment = 65535 - kHeaders;  // what an IPv4 total length allows
constexpr std::uint32_t kLoopback = 0x7f000001;

constexpr std::uint8_t kFin = 0x01, kSyn = 0x02, kRst = 0x04, kPsh = 0x08, kAck = 0x10;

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

std::uint16_t client_port(long conn) {
    return static_cast<std::uint16_t>(10000 + conn % 50000);
}

}  // namespace

PcapWriter::~PcapWriter() {
    std::string ignored;
    close(ignored);
}

bool PcapWriter::open(const std::string &path, std::uint16_t listener_port, std::string &error) {
    file_ = std::fopen(path.c_str(), "wb");
    if (file_ == nullptr) {
        error = std::strerror(errno);
        return false;
    }
    path_ = path;
    listener_port_ = listener_port;
    // Microsecond pcap in the byte order of this host, which readers detect
    // from the magic number.
    struct {
        std::uint32_t magic = 0xa1b2c3d4;
        std::uint16_t major = 2, minor = 4;
        std::int32_t zone = 0;
        std::uint32_t sigfigs = 0, snaplen = 65535, linktype = kLinkTypeRawIpv4;
    } header;
    if (std::fwrite(&header, sizeof header, 1, file_) != 1 || std::fflush(file_) != 0) {
        error = std::strerror(errno);
        (void)std::fclose(file_);  // the capture is given up already
        file_ = nullptr;
        return false;
    }
    return true;
}

void PcapWriter::segment(long conn, bool from_client, std::uint8_t flags, const std::uint8_t *bytes,
                         std::size_t len, const timespec &when) {
    if (file_ == nullptr || failed_) return;
    Stream &s = streams_[conn];
    std::uint32_t &seq = from_client ? s.client_seq : s.listener_seq;
    const std::uint32_t ack = from_client ? s.listener_seq : s.client_seq;
    std::uint8_t head[kHeaders] = {};
    // IPv4: version 4, 5 words, don't fragment, TTL 64, TCP.
    head[0] = 0x45;
    put16(head + 2, static_cast<std::uint32_t>(kHeaders + len));
    put16(head + 4, ip_id_++);
    put16(head + 6, 0x4000);
    head[8] = 64;
    head[9] = 6;
    put32(head + 12, kLoopback);
    put32(head + 16, kLoopback);
    put16(head + 10, fold(sum16(head, 20)));
    std::uint8_t *tcp = head + 20;
    put16(tcp, from_client ? client_port(conn) : listener_port_);
    put16(tcp + 2, from_client ? listener_port_ : client_port(conn));
    put32(tcp + 4, seq);
    put32(tcp + 8, (flags & kSyn) != 0 && (flags & kAck) == 0 ? 0 : ack);
    tcp[12] = 5 << 4;
    tcp[13] = flags;
    put16(tcp + 14, 65535);
    // The pseudo-header: addresses, protocol, TCP length.
    std::uint32_t sum = sum16(head + 12, 8);
    sum += 6 + static_cast<std::uint32_t>(20 + len);
    sum = sum16(tcp, 20, sum);
    sum = sum16(bytes, len, sum);
    put16(tcp + 16, fold(sum));

    const std::uint32_t caplen = static_cast<std::uint32_t>(kHeaders + len);
    const std::uint32_t record[4] = {static_cast<std::uint32_t>(when.tv_sec),
                                     static_cast<std::uint32_t>(when.tv_nsec / 1000), caplen, caplen};
    bool ok = std::fwrite(record, sizeof record, 1, file_) == 1 && std::fwrite(head, kHeaders, 1, file_) == 1;
    if (ok && len > 0) ok = std::fwrite(bytes, len, 1, file_) == 1;
    if (!ok) {
        failed_ = true;
        error_ = std::strerror(errno);
        return;
    }
    ++packets_;
    seq += static_cast<std::uint32_t>(len) + ((flags & (kSyn | kFin)) != 0 ? 1 : 0);
}

void PcapWriter::connected(long conn, const timespec &when) {
    streams_[conn] = Stream{};
    segment(conn, true, kSyn, nullptr, 0, when);
    segment(conn, false, kSyn | kAck, nullptr, 0, when);
    segment(conn, true, kAck, nullptr, 0, when);
}

void PcapWriter::data(long conn, bool to_listener, const std::uint8_t *bytes, std::size_t len,
                      const timespec &when) {
    while (len > 0) {
        const std::size_t n = len < kMaxSegment ? len : kMaxSegment;
        segment(conn, to_listener, kPsh | kAck, bytes, n, when);
        bytes += n;
        len -= n;
    }
}

void PcapWriter::finished(long conn, bool from_client, const timespec &when) {
    segment(conn, from_client, kFin | kAck, nullptr, 0, when);
}

void PcapWriter::reset(long conn, bool from_client, const timespec &when) {
    segment(conn, from_client, kRst | kAck, nullptr, 0, when);
}

bool PcapWriter::flush(std::string &error) {
    if (file_ == nullptr) return true;
    if (!failed_ && std::fflush(file_) != 0) {
        failed_ = true;
        error_ = std::strerror(errno);
    }
    if (failed_ && !error_.empty()) {
        error = error_;
        error_.clear();  // reported once
    }
    return !failed_;
}

bool PcapWriter::close(std::string &error) {
    if (file_ == nullptr) return true;
    bool ok = flush(error);
    if (std::fclose(file_) != 0 && ok) {
        error = std::strerror(errno);
        ok = false;
    }
    file_ = nullptr;
    return ok;
}

}  // namespace vek_ipc
