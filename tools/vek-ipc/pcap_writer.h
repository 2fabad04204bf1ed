// A capture file of what the tap relays, as IPv4/TCP streams that packet
// tools reassemble and the dissector decodes without further options:
// pcap format, link type raw IPv4 (101); connection N runs from
// 127.0.0.1:(10000 + N % 50000) to 127.0.0.1 on the family's default port
// (client and async-client 7000, management 7001, device 7002), so the side
// on that port is the listener.  Each piece of bytes the tap reads becomes
// one segment (or several, above 65495 bytes) stamped with the time it was
// read; each connection opens with a handshake and ends with FIN or RST.
#pragma once

#include <cstdint>
#include <cstdio>
#include <ctime>
#include <map>
#include <string>

namespace vek_ipc {

class PcapWriter {
public:
    PcapWriter() = default;
    PcapWriter(const PcapWriter &) = delete;
    PcapWriter &operator=(const PcapWriter &) = delete;
    ~PcapWriter();

    // Creates the file and writes its header; false with error set otherwise.
    bool open(const std::string &path, std::uint16_t listener_port, std::string &error);
    bool is_open() const { return file_ != nullptr; }

    void connected(long conn, const timespec &when);
    void data(long conn, bool to_listener, const std::uint8_t *bytes, std::size_t len, const timespec &when);
    // One side has finished sending (FIN), or the connection broke (RST).
    void finished(long conn, bool from_client, const timespec &when);
    void reset(long conn, bool from_client, const timespec &when);
    void forget(long conn) { streams_.erase(conn); }

    // Pushes what is written to the file; false once a write has failed,
    // with error set (the first failure only).
    bool flush(std::string &error);
    // Flushes and closes; the file is complete afterwards.
    bool close(std::string &error);
    long packets() const { return packets_; }
    const std::string &path() const { return path_; }

private:
    struct Stream {
        std::uint32_t client_seq = 0;  // next sequence number of each side
        std::uint32_t listener_seq = 0;
    };
    void segment(long conn, bool from_client, std::uint8_t flags, const std::uint8_t *bytes, std::size_t len,
                 const timespec &when);

    std::FILE *file_ = nullptr;
    std::string path_;
    std::uint16_t listener_port_ = 0;
    std::map<long, Stream> streams_;
    std::uint16_t ip_id_ = 0;
    long packets_ = 0;
    bool failed_ = false;
    std::string error_;
};

}  // namespace vek_ipc
