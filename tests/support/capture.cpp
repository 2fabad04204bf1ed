/*
 * Points descriptor 1 at an unlinked temporary file and reads that file back through a separate
 * offset, so output that bypasses stdio is caught too. Draining comes before restoring, since it
 * needs the file still open. The text helpers then split what was captured and mask timestamps, so
 * lines can be compared exactly.
 */
#include "capture.h"

#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>

namespace vek_test {

StdoutCapture::StdoutCapture() {
    // Text buffered before the capture must go to the old output, not into the file.
    std::fflush(stdout);
    char name[] = "/tmp/vek_capture_XXXXXX";
    file_fd_ = ::mkstemp(name);
    if (file_fd_ < 0) {
        throw std::runtime_error("mkstemp failed");
    }
    ::unlink(name);
    saved_fd_ = ::dup(STDOUT_FILENO);
    ::dup2(file_fd_, STDOUT_FILENO);
}

StdoutCapture::~StdoutCapture() {
    if (saved_fd_ >= 0) {
        stop();
    }
}

std::string StdoutCapture::take() {
    std::fflush(stdout);
    std::string out;
    char buf[65536];
    for (;;) {
        // After dup2 both descriptors share one file position; pread leaves it alone, where read
        // would move the place of the next output.
        const ssize_t n = ::pread(file_fd_, buf, sizeof buf, offset_);
        if (n <= 0) {
            break;
        }
        out.append(buf, static_cast<std::size_t>(n));
        offset_ += n;
    }
    return out;
}

std::string StdoutCapture::stop() {
    std::string out = take();
    if (saved_fd_ >= 0) {
        ::dup2(saved_fd_, STDOUT_FILENO);
        ::close(saved_fd_);
        saved_fd_ = -1;
    }
    if (file_fd_ >= 0) {
        ::close(file_fd_);
        file_fd_ = -1;
    }
    return out;
}

std::vector<std::string> split_lines(const std::string &text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        // "a\n\nb" gives "a", "" and "b"; "a\n" gives only "a".
        const std::size_t end = text.find('\n', start);
        if (end == std::string::npos) {
            lines.push_back(text.substr(start));
            break;
        }
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

bool has_timestamp(const std::string &line) {
    static const char shape[] = "dddd-dd-dd dd:dd:dd ";
    if (line.size() < sizeof shape - 1) {
        return false;
    }
    for (std::size_t i = 0; i < sizeof shape - 1; ++i) {
        const unsigned char c = static_cast<unsigned char>(line[i]);
        if (shape[i] == 'd' ? !std::isdigit(c) : c != static_cast<unsigned char>(shape[i])) {
            return false;
        }
    }
    return true;
}

std::string mask_timestamp(const std::string &line) {
    // The timestamp shape is 20 characters long, its trailing space included.
    return has_timestamp(line) ? "<TS> " + line.substr(20) : line;
}

std::vector<std::string> masked_lines(const std::string &text) {
    std::vector<std::string> lines = split_lines(text);
    for (auto &line : lines) {
        line = mask_timestamp(line);
    }
    return lines;
}

}  // namespace vek_test
