// The text of an errno value for a log line.  std::strerror may share one
// buffer between threads; the host logs from several, so each line formats
// into a buffer of its own (the GNU strerror_r, which never fails).
#pragma once

#include <cstring>

namespace vek {

class ErrorText {
public:
    explicit ErrorText(int err) noexcept : text_(::strerror_r(err, buf_, sizeof buf_)) {}
    ErrorText(const ErrorText &) = delete;
    ErrorText &operator=(const ErrorText &) = delete;
    ~ErrorText() = default;

    // Valid until the end of the full expression that made a temporary one.
    const char *c_str() const noexcept { return text_; }

private:
    char buf_[128] = {};
    const char *text_;
};

}  // namespace vek
