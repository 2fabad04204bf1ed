// Captures what the process writes to standard output, at the descriptor
// level, so lines printed by the library (and direct hex dumps) are seen
// byte for byte.
#pragma once

#include <string>
#include <vector>

namespace vek_test {

class StdoutCapture {
public:
    StdoutCapture();  // starts capturing
    ~StdoutCapture();
    StdoutCapture(const StdoutCapture &) = delete;
    StdoutCapture &operator=(const StdoutCapture &) = delete;

    // Everything written since the start (or the last take), and goes on capturing.
    std::string take();
    // Stops capturing and returns what was written since the last take.
    std::string stop();

private:
    int saved_fd_ = -1;
    int file_fd_ = -1;
    long offset_ = 0;
};

// Splits on line feeds; a text without a final line feed keeps its last piece.
std::vector<std::string> split_lines(const std::string &text);

// True when line starts with "YYYY-mm-dd HH:MM:SS ".
bool has_timestamp(const std::string &line);

// The line with a leading timestamp replaced by "<TS> ".
std::string mask_timestamp(const std::string &line);

// All lines of text, each with its timestamp masked.
std::vector<std::string> masked_lines(const std::string &text);

}  // namespace vek_test
