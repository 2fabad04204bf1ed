#include "command_line.h"

#include <CLI/CLI.hpp>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <utility>

#include "common.h"

namespace vek_ipc {

namespace {

// CLI11's help, led by the tool's usage line and closed by the footer.
class HelpLayout : public CLI::Formatter {
public:
    HelpLayout(std::string usage, std::string prose) : usage_(std::move(usage)), prose_(std::move(prose)) {
        column_width(24);
    }

    std::string make_help(const CLI::App *app, std::string /*name*/, CLI::AppFormatMode mode) const override {
        std::string out = "usage: " + usage_ + "\n";
        if (!prose_.empty()) out += "\n" + prose_;
        out += make_groups(app, mode);
        out += make_subcommands(app, mode);
        if (!app->get_footer().empty()) out += "\n" + app->get_footer();
        // CLI11 ends each group with a blank line and opens the next with one.
        for (std::string::size_type at; (at = out.find("\n\n\n")) != std::string::npos;) out.erase(at, 1);
        return out;
    }

private:
    std::string usage_;
    std::string prose_;  // the summary stays CLI11's description, for the list of commands
};

const char kToolFooter[] =
    "Every command takes --help and --trace.  Exit codes: 0 success, 1 failure,\n"
    "2 usage error.  vek-ipc --version prints the tool's version and the\n"
    "library it runs with.\n";

// What CLI11 says of a word it cannot take, in the tool's words.  CLI11
// names the option first ("--wait: 1 required ... missing", "tcp was given
// a disallowed flag override").
std::string usage_text(const CLI::ParseError &e) {
    std::string what = e.what();
    if (dynamic_cast<const CLI::ArgumentMismatch *>(&e) != nullptr) {
        const std::string::size_type override_at = what.find(" was given a disallowed flag override");
        if (override_at != std::string::npos)
            return "option --" + what.substr(0, override_at) + " takes no value";
        const std::string::size_type colon = what.find(": ");
        if (colon != std::string::npos && what.find(" missing", colon) != std::string::npos) {
            return "option " + what.substr(0, colon) + " needs a value";
        }
    }
    return what;
}

int run_chosen(const CommandLine &line) {
    const char *command = line.def().name;
    try {
        line.refuse_unknown();
        return line.def().run(line);
    } catch (const UsageError &e) {
        complain(command, "%s (see vek-ipc %s --help)", e.what.c_str(), command);
        return kExitUsage;
    } catch (const RuntimeFailure &e) {
        complain(command, "%s", e.what.c_str());
        return kExitFailure;
    }
}

// Neither a subcommand nor --version nor --help: what was there instead.
int no_command(const CLI::App &tool) {
    const std::vector<std::string> words = tool.remaining();
    if (words.empty()) {
        std::fprintf(stderr, "vek-ipc: no command given (see vek-ipc --help)\n");
    } else if (words[0] == "help") {
        std::fputs(tool.help().c_str(), stdout);
        return kExitOk;
    } else {
        std::fprintf(stderr, "vek-ipc: unknown command '%s' (see vek-ipc --help)\n", words[0].c_str());
    }
    return kExitUsage;
}

}  // namespace

CommandLine::CommandLine(CLI::App &tool, const CommandDef &def) : def_(def) {
    app_ = tool.add_subcommand(def.name, def.summary);
    app_->group("commands");
    app_->formatter(std::make_shared<HelpLayout>(std::string("vek-ipc ") + def.usage, def.description));
    app_->footer(def.footer);
    // An unknown option is the tool's own usage error, said by refuse_unknown.
    app_->allow_extras();
    app_->add_option("words", positional_)->group("");
    // CLI11 hands the words after "--" back to the tool's own level once
    // every positional option has its least number of values; this one
    // never gets any, since "words" takes them all, so they stay here.
    app_->add_option("after-words", never_filled_)->expected(1)->group("");
    for (const OptionDef &o : def.options) {
        const std::string name = std::string("--") + o.name;
        CLI::Option *opt = nullptr;
        if (o.value == nullptr) {
            opt = app_->add_flag(name, o.help)->disable_flag_override();
        } else {
            opt = app_->add_option(name, o.help)->type_name(o.value);
        }
        opt->group(o.group)->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
        options_[o.name] = opt;
    }
    app_->set_help_flag("--help", "this text")->group("options");
}

bool CommandLine::chosen() const {
    return app_->parsed();
}

const CLI::Option &CommandLine::option(const std::string &name) const {
    return *options_.at(name);  // a name the command did not declare is the tool's own fault
}

bool CommandLine::has(const std::string &name) const {
    return option(name).count() > 0;
}

const std::string *CommandLine::value(const std::string &name) const {
    const std::vector<std::string> &all = option(name).results();
    return all.empty() ? nullptr : &all.back();
}

std::vector<std::string> CommandLine::values(const std::string &name) const {
    return option(name).results();
}

long CommandLine::number(const std::string &name, long fallback, long lo, long hi) const {
    const std::string *text = value(name);
    if (text == nullptr) return fallback;
    errno = 0;
    char *end = nullptr;
    const long n = std::strtol(text->c_str(), &end, 10);
    if (text->empty() || *end != '\0' || errno != 0 || n < lo || n > hi) {
        usage_error("--" + name + " wants a whole number from " + std::to_string(lo) + " to " +
                    std::to_string(hi) + ", not '" + *text + "'");
    }
    return n;
}

void CommandLine::refuse_unknown() const {
    // CLI11 leaves "--" among the words it did not take, though it read
    // every word after it as positional.
    for (const std::string &word : app_->remaining()) {
        if (word != "--") usage_error("unknown option " + word);
    }
}

int run_command_line(int argc, char **argv, int (*print_version)()) {
    CLI::App tool("", "vek-ipc");
    tool.formatter(std::make_shared<HelpLayout>("vek-ipc COMMAND [options]", ""));
    tool.footer(kToolFooter);
    CLI::Option *version =
        tool.add_flag("--version", "the tool's version and the library it runs with")->group("options");
    tool.set_help_flag("-h,--help", "this text")->group("options");
    tool.allow_extras();
    tool.require_subcommand(0, 1);
    std::vector<std::unique_ptr<CommandLine>> lines;
    for (const CommandDef *def : {&listen_command(), &send_command(), &demo_command(), &tap_command()}) {
        lines.push_back(std::make_unique<CommandLine>(tool, *def));
    }
    try {
        tool.parse(argc, argv);
    } catch (const CLI::CallForHelp &) {
        std::fputs(tool.help().c_str(), stdout);  // the chosen subcommand's, if any
        return kExitOk;
    } catch (const CLI::ParseError &e) {
        const std::vector<CLI::App *> chosen = tool.get_subcommands();
        if (chosen.empty()) {
            std::fprintf(stderr, "vek-ipc: %s (see vek-ipc --help)\n", usage_text(e).c_str());
        } else {
            const std::string command = chosen[0]->get_name();
            complain(command.c_str(), "%s (see vek-ipc %s --help)", usage_text(e).c_str(), command.c_str());
        }
        return kExitUsage;
    }
    for (const auto &line : lines) {
        if (line->chosen()) return run_chosen(*line);
    }
    if (version->count() > 0) return print_version();
    return no_command(tool);
}

}  // namespace vek_ipc
