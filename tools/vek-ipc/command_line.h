// The command line of vek-ipc, read by CLI11: what a subcommand declares
// (its usage line, its prose and its options), how its help is laid out,
// and what it reads back once the words are parsed.  CLI11 itself is seen
// only by command_line.cpp.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace CLI {
class App;
class Option;
}  // namespace CLI

namespace vek_ipc {

class CommandLine;

struct OptionDef {
    const char *name;   // without the dashes: "max-conns"
    const char *value;  // what its value is called in the help; nullptr for a flag
    const char *help;   // may hold line feeds; the help indents every line
    const char *group = "options";
};

struct CommandDef {
    const char *name;         // "listen"
    const char *usage;        // the help's first line after "usage: vek-ipc "
    const char *summary;      // its line in vek-ipc --help
    const char *description;  // the prose between the usage line and the options
    std::vector<OptionDef> options;
    const char *footer;  // after the options; may be empty
    int (*run)(const CommandLine &);
};

// The four subcommands, in the order vek-ipc --help lists them.
const CommandDef &listen_command();
const CommandDef &send_command();
const CommandDef &demo_command();
const CommandDef &tap_command();

// One subcommand's options and positional words.  Every option may be given
// more than once: value() is the last one, values() all in order.
class CommandLine {
public:
    // Declares the subcommand and its options on the tool's command line.
    CommandLine(CLI::App &tool, const CommandDef &def);

    const CommandDef &def() const { return def_; }
    // Whether CLI11 chose this subcommand.
    bool chosen() const;

    bool has(const std::string &name) const;
    const std::string *value(const std::string &name) const;
    std::vector<std::string> values(const std::string &name) const;
    // Every word that is not an option, and every word after "--".
    const std::vector<std::string> &positional() const { return positional_; }

    // A whole number in [lo, hi]; a usage error names the option otherwise.
    long number(const std::string &name, long fallback, long lo, long hi) const;

    // A usage error for the first option that CLI11 left over as unknown.
    void refuse_unknown() const;

private:
    const CLI::Option &option(const std::string &name) const;

    const CommandDef &def_;
    CLI::App *app_ = nullptr;
    std::map<std::string, CLI::Option *> options_;
    std::vector<std::string> positional_;
    std::string never_filled_;
};

// Parses argv with CLI11 and runs the subcommand it names, or print_version
// for --version; prints help and the one-line errors, and returns the exit
// code.
int run_command_line(int argc, char **argv, int (*print_version)());

}  // namespace vek_ipc
