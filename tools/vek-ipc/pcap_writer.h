// A capture file of what the tap relays, as IPv4/TCP streams that packet
// tools reassemble and the dissector decodes without further options:
// pcapng, link type raw IPv4 (101).  Connection N runs from a client address
// and port of its own (capture_client_of) to 127.0.0.1 on the family's
// default port (client and async-client 7000, management 7001, device
// 7002), so the side on that port is the listener.  Each piece of bytes the
// tap reads becomes one segment (or several, above 65495 bytes) stamped with
// the time it was read; each connection opens with a handshake and ends with
// FIN or RST.  The file is written a whole block at a time, so that it ends
// at a packet boundary whatever stops it; its last block counts the packets
// that never reached it.
#pragma once

#include <atomic>
#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

namespace vek_ipc {

// Where connection N (from 1) appears in the capture: 127.0.0.1 port 10001
// to 60000 for the first 50000 connections, then 127.0.0.2 with the same
// ports, and so on; no two connections share an address and port until
// 127.255.255.255 is used up, after 838,860,750,000 connections.
struct CaptureClient {
    std::uint32_t addr;  // host order
    std::uint16_t port;
};
CaptureClient capture_client_of(long conn);

// One TCP segment of the capture.  The relay numbers the bytes of each side
// itself, so a segment that never reaches the file leaves a gap in the
// sequence numbers rather than shifting the rest of the stream.
struct CaptureSegment {
    long conn = 0;
    bool from_client = false;
    std::uint8_t flags = 0;
    std::uint32_t seq = 0;
    std::uint32_t ack = 0;
    timespec when{};
    std::vector<std::uint8_t> bytes;
};

// TCP flags of a segment.
constexpr std::uint8_t kTcpFin = 0x01, kTcpSyn = 0x02, kTcpRst = 0x04, kTcpPsh = 0x08, kTcpAck = 0x10;
// The most payload an IPv4 packet with 40 bytes of headers carries.
constexpr std::size_t kCaptureMaxSegment = 65535 - 40;

class PcapWriter {
public:
    PcapWriter() = default;
    PcapWriter(const PcapWriter &) = delete;
    PcapWriter &operator=(const PcapWriter &) = delete;
    ~PcapWriter();

    // Creates the file, mode 0600, never through a symbolic link, and writes
    // its header.  An existing file is refused unless force is set, which
    // replaces a regular file (unlinked, then created anew) and writes into
    // a FIFO as it is; a symbolic link, and a file or FIFO of another user,
    // are refused even then.  "-" is a descriptor of standard output
    // that the caller passes as stdout_fd.  False with error set otherwise.
    bool open(const std::string &path, bool force, int stdout_fd, std::uint16_t listener_port,
              std::string &error);
    bool is_open() const { return fd_ >= 0; }
    const std::string &path() const { return path_; }

    // Adds one segment; whole blocks go to the file as the buffer fills.
    // False once writing has failed: error holds the cause the first time.
    bool add(const CaptureSegment &segment, std::string &error);
    // Writes what is buffered.
    bool flush(std::string &error);
    // Ends the capture with a block that counts the packets seen and those
    // that never reached the file, with a comment saying so, and closes it.
    bool close(long dropped_packets, const std::string &comment, std::string &error);

    long packets() const { return packets_; }
    bool failed() const { return failed_; }
    // A write that cannot go on (a FIFO nobody reads any more) is given up at
    // this time; a regular file is unaffected.  Set by the thread that ends
    // the tap while the writer's thread may be in a write.
    void give_up_at(std::time_t when) { give_up_at_.store(when); }

private:
    static int open_existing(const std::string &path, bool force, std::string &error);
    bool write_out(std::string &error);
    void block_done();
    bool fail(const std::string &why, std::string &error);

    int fd_ = -1;
    bool regular_ = false;
    std::string path_;
    std::uint16_t listener_port_ = 0;
    std::uint16_t ip_id_ = 0;
    long packets_ = 0;
    bool failed_ = false;
    bool reported_ = false;
    std::atomic<std::time_t> give_up_at_{0};
    std::uint64_t written_ = 0;            // bytes in the file, all whole blocks
    std::vector<std::uint8_t> buffer_;     // blocks not yet written
    std::vector<std::size_t> block_ends_;  // where each block in the buffer ends
    timespec first_{};
    timespec last_{};
};

}  // namespace vek_ipc
