// The manual pages and --help say the same: each program's options, its
// environment variables and its exit codes, in the same order, as the
// program's --help prints them and as the manual page built from docs/man
// lists them.
#include "tests/support/TestHome.h"

#include <QProcess>
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>

namespace {

struct TLists {
    std::vector<std::string> Options, Environment, ExitCodes;
};

std::string Trimmed(const std::string& text) {
    const size_t first = text.find_first_not_of(' ');
    if (first == std::string::npos)
        return {};
    return text.substr(first, text.find_last_not_of(' ') - first + 1);
}

// --help: the entries of "Options:", "Environment:" and "Exit codes:".
// An entry's line is indented by two blanks, and its name ends where two
// blanks part it from its description; deeper lines carry on the one
// before. A section ends at a line that is not indented.
TLists HelpLists(const std::string& help) {
    TLists lists;
    std::vector<std::string>* section = nullptr;
    std::istringstream in(help);
    for (std::string line; std::getline(in, line);) {
        if (line == "Options:")
            section = &lists.Options;
        else if (line == "Environment:")
            section = &lists.Environment;
        else if (line == "Exit codes:")
            section = &lists.ExitCodes;
        else if (line.empty() || line[0] != ' ')
            section = nullptr;
        else if (section && line.size() > 2 && line.compare(0, 2, "  ") == 0 && line[2] != ' ')
            section->push_back(Trimmed(line.substr(2, line.find("  ", 2) - 2)));
    }
    return lists;
}

// The roff text of a line without its font changes and escapes.
std::string PlainRoff(const std::string& line) {
    std::string text;
    for (size_t i = 0; i < line.size(); ++i) {
        if (line[i] != '\\' || i + 1 >= line.size()) {
            text += line[i];
            continue;
        }
        const char next = line[++i];
        if (next == 'f' && i + 1 < line.size())
            ++i; // \fB, \fI, \fR
        else if (next == '-' || next == '\\')
            text += next;
        // "\&" and the like stand for nothing.
    }
    return Trimmed(text);
}

// The manual page: the entries of OPTIONS, ENVIRONMENT and EXIT STATUS,
// each the line before the indented block (".RS 4") that describes it.
TLists ManualLists(const std::string& roff) {
    TLists lists;
    std::vector<std::string>* section = nullptr;
    std::string previous;
    std::istringstream in(roff);
    for (std::string line; std::getline(in, line); previous = line) {
        if (line.rfind(".SH ", 0) == 0) {
            const std::string name = PlainRoff(line.substr(4));
            section = name == "OPTIONS"       ? &lists.Options
                      : name == "ENVIRONMENT" ? &lists.Environment
                      : name == "EXIT STATUS" ? &lists.ExitCodes
                                              : nullptr;
        } else if (section && line == ".RS 4" && !previous.empty() && previous[0] != '.') {
            section->push_back(PlainRoff(previous));
        }
    }
    return lists;
}

std::string ReadText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

TEST(ManualPages, SayWhatHelpSays) {
    const std::string manuals = TestBinDir() + "/../man/";
    ASSERT_TRUE(std::filesystem::is_directory(manuals))
        << "no manual pages in " << manuals << ": scdoc was missing when the build was configured";
    for (const char* program :
         {"CorvessaClient", "Configure", "UpdateCorvessa", "corvessa-central"}) {
        SCOPED_TRACE(program);
        QProcess process;
        process.start(QString::fromStdString(TestBinDir() + "/" + program), {"--help"});
        ASSERT_TRUE(process.waitForFinished(60000));
        EXPECT_EQ(process.exitCode(), 0);
        const TLists help = HelpLists(process.readAllStandardOutput().toStdString());
        const std::string roff = ReadText(manuals + program + ".1");
        ASSERT_FALSE(roff.empty());
        const TLists manual = ManualLists(roff);

        EXPECT_GE(help.Options.size(), 3u); // --help, --version and the program's own
        EXPECT_FALSE(help.ExitCodes.empty());
        EXPECT_EQ(manual.Options, help.Options);
        EXPECT_EQ(manual.Environment, help.Environment);
        EXPECT_EQ(manual.ExitCodes, help.ExitCodes);
        for (const char* option : {"--help", "--version"}) {
            const bool listed =
                std::any_of(help.Options.begin(), help.Options.end(), [&](const std::string& o) {
                    return o == option || o.ends_with(std::string(", ") + option);
                });
            EXPECT_TRUE(listed) << option;
        }
    }
}

} // namespace
