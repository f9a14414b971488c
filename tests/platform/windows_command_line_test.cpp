// Windows command lines: split by the shell's rules into UTF-8 arguments,
// logged in list form, and searched for --allow-downgrade.

#include "platform/process/windows_command_line.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ui/app_core/command_line_options.h"

namespace {

// Runs a table of raw command lines through three functions in turn: the splitter, the builder of
// the log message and the search for the flag. A row holds one wide-character command line and
// what each function must make of it. The message and the search work on the splitter's actual
// result, not on the row's expected arguments, so one splitting error can fail all three checks.
// Rows share no state; each becomes a test case of its own, named after the row.
struct CommandLineCase {
    // GoogleTest builds the case's name from this, so it must be unique in the table and hold only
    // letters, digits or underscores.
    const char* name;
    // How many units a character takes depends on the width of wchar_t: U+1F3A4 is a surrogate
    // pair where it has 16 bits and a single unit where it has 32. The expected UTF-8 is the same
    // four bytes, f0 9f 8e a4, either way.
    std::wstring command_line;
    std::vector<std::string> arguments;
    // The list alone; the test puts the fixed opening words before it. A quote or backslash inside
    // an argument gets a backslash in front, so e"f is logged as "e\"f", while UTF-8 bytes stay as
    // they are.
    std::string logged;
    // True only when an argument equals the flag exactly once its quotes are gone. Other case, a
    // single dash, a =1 suffix or a blank kept inside the quotes makes it false.
    bool allow_downgrade;
};

class WindowsCommandLineTest : public testing::TestWithParam<CommandLineCase> {};

TEST_P(WindowsCommandLineTest, SplitsLogsAndFindsTheFlag) {
    const CommandLineCase& c = GetParam();
    // Only a blank outside quotes ends an argument, and a quote may open in mid-word: c" "d gives
    // the single argument c d. A bare pair of quotes still gives an argument, the empty one.
    const std::vector<std::string> arguments = platform::split_windows_command_line(c.command_line);
    EXPECT_EQ(arguments, c.arguments);
    EXPECT_EQ(command_line_log_message(arguments), "Command line options: " + c.logged);
    EXPECT_EQ(has_allow_downgrade_flag(arguments), c.allow_downgrade);
}

// Raw literals show a command line just as typed; in the ordinary ones an escape becomes a real
// tab or character. The expected UTF-8 of the Unicode row is cut before its letter e, because a
// hex escape takes in every hex digit after it and would swallow the e.
INSTANTIATE_TEST_SUITE_P(
    Rules, WindowsCommandLineTest,
    testing::Values(CommandLineCase{"ProgramOnly", L"updater.exe", {"updater.exe"}, R"(["updater.exe"])", false},
                    // The program path keeps its backslashes; quotes around it only group.
                    CommandLineCase{"QuotedProgramPathWithBlanks",
                                    LR"("C:\Program Files\Pelk\updater.exe" --allow-downgrade)",
                                    {R"(C:\Program Files\Pelk\updater.exe)", "--allow-downgrade"},
                                    R"(["C:\\Program Files\\Pelk\\updater.exe", "--allow-downgrade"])",
                                    true},
                    CommandLineCase{"BlanksAndTabsSeparate",
                                    L"updater.exe \t  one   \ttwo  ",
                                    {"updater.exe", "one", "two"},
                                    R"(["updater.exe", "one", "two"])",
                                    false},
                    CommandLineCase{"QuotesGroupBlanks",
                                    LR"(updater.exe "a b" c" "d)",
                                    {"updater.exe", "a b", "c d"},
                                    R"(["updater.exe", "a b", "c d"])",
                                    false},
                    // Backslashes are literal unless a quote follows them.
                    CommandLineCase{"BackslashesBeforeOtherCharacters",
                                    LR"(updater.exe C:\temp\ \\server\share)",
                                    {"updater.exe", R"(C:\temp\)", R"(\\server\share)"},
                                    R"(["updater.exe", "C:\\temp\\", "\\\\server\\share"])",
                                    false},
                    CommandLineCase{"BackslashEscapesAQuote",
                                    LR"(updater.exe e\"f)",
                                    {"updater.exe", R"(e"f)"},
                                    R"(["updater.exe", "e\"f"])",
                                    false},
                    // 2n backslashes + quote: n backslashes, and the quote groups.
                    CommandLineCase{"EvenBackslashesThenQuote",
                                    LR"(updater.exe g\\"h i")",
                                    {"updater.exe", R"(g\h i)"},
                                    R"(["updater.exe", "g\\h i"])",
                                    false},
                    // 2n+1 backslashes + quote: n backslashes and a literal quote.
                    CommandLineCase{"OddBackslashesThenQuote",
                                    LR"(updater.exe a\\\"b)",
                                    {"updater.exe", R"(a\"b)"},
                                    R"(["updater.exe", "a\\\"b"])",
                                    false},
                    CommandLineCase{"EmptyQuotedArgument",
                                    LR"(updater.exe "" x)",
                                    {"updater.exe", "", "x"},
                                    R"(["updater.exe", "", "x"])",
                                    false},
                    CommandLineCase{"QuotedFlagIsTheFlag",
                                    LR"(updater.exe "--allow-downgrade")",
                                    {"updater.exe", "--allow-downgrade"},
                                    R"(["updater.exe", "--allow-downgrade"])",
                                    true},
                    CommandLineCase{"FlagAnywhereAndRepeated",
                                    L"updater.exe x --allow-downgrade y --allow-downgrade",
                                    {"updater.exe", "x", "--allow-downgrade", "y", "--allow-downgrade"},
                                    R"(["updater.exe", "x", "--allow-downgrade", "y", "--allow-downgrade"])",
                                    true},
                    CommandLineCase{
                        "LookalikesAreNotTheFlag",
                        L"updater.exe --Allow-Downgrade --allow-downgrade=1 -allow-downgrade \"--allow-downgrade \"",
                        {"updater.exe", "--Allow-Downgrade", "--allow-downgrade=1", "-allow-downgrade",
                         "--allow-downgrade "},
                        R"(["updater.exe", "--Allow-Downgrade", "--allow-downgrade=1", "-allow-downgrade", )"
                        R"("--allow-downgrade "])",
                        false},
                    CommandLineCase{"UnicodeBecomesUtf8",
                                    L"updater.exe \"Gr\u00fc\u00dfe \u2603\" \U0001F3A4",
                                    {"updater.exe",
                                     "Gr\xc3\xbc\xc3\x9f"
                                     "e \xe2\x98\x83",
                                     "\xf0\x9f\x8e\xa4"},
                                    "[\"updater.exe\", \"Gr\xc3\xbc\xc3\x9f"
                                    "e \xe2\x98\x83\", \"\xf0\x9f\x8e\xa4\"]",
                                    false}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
