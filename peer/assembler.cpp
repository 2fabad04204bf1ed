// Frame assembly: length field, payload, checksum, in any pieces.

#include "assembler.h"

#include <cstring>

#include "base/base_library.h"
#include "ipc/frame.h"
#include "vek_linux_common.h"

namespace vek::peer {

namespace {

// Has to stay 4: head_ in the header is a plain 4-byte array, and length_of reads the field with
// get4bytes.
constexpr std::uint32_t kHead = VEK_IPC_MSG_LEN_FIELD;
constexpr std::uint32_t kMinLen = VEK_IPC_MSG_MIN_LEN;
constexpr std::uint32_t kMaxLen = VEK_IPC_MSG_MAX_LEN;

// The length field through the host's codec, which fixes its byte order.
std::uint32_t length_of(const std::uint8_t *field) noexcept {
    // get4bytes works through a cursor to writable bytes, so the const field is copied first.
    std::uint8_t copy[kHead];
    std::memcpy(copy, field, kHead);
    std::uint8_t *cursor = copy;
    return get4bytes(&cursor);
}

bool in_bounds(std::uint32_t len) noexcept {
    // A len below kMinLen wraps round to a huge value and fails too. With bounds of 10 and 100, a
    // len of 9 gives 4294967295, which is over 90. This needs kMinLen <= kMaxLen.
    return len - kMinLen <= kMaxLen - kMinLen;  // one unsigned test for both bounds
}

}  // namespace

Assembler::~Assembler() {
    drop_body();
}

void Assembler::drop_body() noexcept {
    vek_linux_mem_free(body_);
    // A null body_ is what sends feed back to reading a length field.
    body_ = nullptr;
    body_have_ = 0;
}

// Returns whether assembly may go on. A bad checksum does not stop it by itself: the length field
// already told where the frame ends, so the next one is still found.
bool Assembler::deliver(const std::uint8_t *payload, std::uint32_t len, std::uint8_t received,
                        FrameSink &sink) noexcept {
    const std::uint8_t computed = frame::checksum(payload, len);
    if (computed != received) {
        return sink.bad_checksum(len, received, computed);
    }
    return sink.frame(payload, len);
}

// The length field is whole in head_: a frame wholly in data goes to the
// sink from there, the start of a longer one into a buffer of its own.
Assembler::Result Assembler::start_body(const std::uint8_t *&data, std::size_t &n, FrameSink &sink) noexcept {
    const std::uint32_t len = length_of(head_);
    // Cleared before any return, so the next bytes are taken as a new length field, not added to
    // this one.
    head_have_ = 0;
    if (!in_bounds(len)) {
        refused_ = len;
        return Result::refused_length;
    }
    // One more byte for the checksum: a payload of 20 needs 21 bytes, and data[20] is the
    // checksum.
    const std::size_t need = static_cast<std::size_t>(len) + 1;
    if (n >= need) {
        const bool more = deliver(data, len, data[len], sink);
        // data and n are feed's own variables, by reference, so its loop goes on right behind this
        // frame.
        data += need;
        n -= need;
        return more ? Result::ok : Result::stopped;
    }
    // Also reached with n == 0, when the read ended just after the length field. The buffer then
    // records that a frame is under way.
    body_ = static_cast<std::uint8_t *>(vek_linux_mem_alloc(need));
    if (body_ == nullptr) {
        return Result::no_memory;
    }
    len_ = len;
    std::memcpy(body_, data, n);
    body_have_ = static_cast<std::uint32_t>(n);
    data += n;
    n = 0;
    return Result::ok;
}

Assembler::Result Assembler::feed(const std::uint8_t *data, std::size_t n, FrameSink &sink) noexcept {
    while (n > 0) {
        if (body_ != nullptr) {
            const std::size_t want = static_cast<std::size_t>(len_) + 1 - body_have_;
            const std::size_t take = n < want ? n : want;
            std::memcpy(body_ + body_have_, data, take);
            body_have_ += static_cast<std::uint32_t>(take);
            data += take;
            n -= take;
            if (take < want) {
                return Result::ok;
            }
            const bool more = deliver(body_, len_, body_[len_], sink);
            // Only after deliver, since the sink reads the payload out of body_, but before the
            // stop is returned, so a stopped assembler holds no buffer.
            drop_body();
            if (!more) {
                return Result::stopped;
            }
            continue;
        }
        if (head_have_ == 0 && n >= kHead) {
            std::memcpy(head_, data, kHead);
            data += kHead;
            n -= kHead;
        } else {
            // Collects a length field cut by a read's end: with 3 of 4 bytes held and 10 arriving,
            // it takes 1 and leaves 9 for the body.
            const std::size_t take = n < kHead - head_have_ ? n : kHead - head_have_;
            std::memcpy(head_ + head_have_, data, take);
            head_have_ += static_cast<std::uint32_t>(take);
            data += take;
            n -= take;
            if (head_have_ < kHead) {
                return Result::ok;
            }
        }
        const Result started = start_body(data, n, sink);
        if (started != Result::ok) {
            return started;
        }
    }
    return Result::ok;
}

}  // namespace vek::peer
