/*
 * Checks the log line built from a list of arguments and the recognition of the --allow-downgrade
 * argument. The log tests compare whole strings, so prefix, quoting, separators and escapes are
 * all fixed together. The flag tests run one body over a table of argument lists, one named row at
 * a time.
 */
#include "ui/app_core/command_line_options.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

TEST(CommandLineLogMessage, ListsOnlyTheProgramPathWithoutArguments) {
    // The backslash is escaped twice, by the function under test and by the C++ literal: one in
    // the path is two in the log and four here.
    EXPECT_EQ(command_line_log_message({"C:\\Apps\\updater.exe"}),
              "Command line options: [\"C:\\\\Apps\\\\updater.exe\"]");
}

TEST(CommandLineLogMessage, EscapesBackslashAndDoubleQuoteAndKeepsBlanks) {
    const std::vector<std::string> arguments{"/opt/pelk updater/run", "say \"hi\"", "a\\b", "--allow-downgrade"};
    EXPECT_EQ(command_line_log_message(arguments),
              R"(Command line options: ["/opt/pelk updater/run", "say \"hi\"", "a\\b", "--allow-downgrade"])");
}

TEST(CommandLineLogMessage, ControlCharactersAreEscapedSoTheRecordStaysOneLine) {
    struct Case {
        // Not a C string, because one row holds a NUL byte that would end it early.
        std::string argument;
        std::string logged;
    };
    const std::vector<Case> cases = {
        {"a\nb\rc\td", R"("a\nb\rc\td")"},
        {"x\n2021-09-30 14:05:09 UTC - ERROR forged", R"("x\n2021-09-30 14:05:09 UTC - ERROR forged")"},
        {std::string("\0", 1), R"("\u{00}")"},
        {"\x01\x1b[31m\x1f", R"("\u{01}\u{1b}[31m\u{1f}")"},
        {"del\x7f", R"("del\u{7f}")"},
        {"\\\n\"", R"("\\\n\"")"},
        // Not control characters: blank, tilde and UTF-8 bytes stay as they are.
        {" ~ caf\xc3\xa9 \xe2\x80\xa8", "\" ~ caf\xc3\xa9 \xe2\x80\xa8\""},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.logged);
        const std::string message = command_line_log_message({"prog", row.argument});
        EXPECT_EQ(message, "Command line options: [\"prog\", " + row.logged + "]");
        EXPECT_EQ(message.find_first_of("\n\r"), std::string::npos);
    }
}

TEST(CommandLineLogMessage, EmptyListAndEmptyArgument) {
    // An empty argument still shows as a pair of quotes, which keeps it apart from an empty list.
    EXPECT_EQ(format_argument_list({}), "[]");
    EXPECT_EQ(format_argument_list({"prog", ""}), R"(["prog", ""])");
}

struct FlagCase {
    // Becomes the end of the test's name, so it must be unique in the table and made of letters
    // and digits.
    const char* name;
    std::vector<std::string> arguments;
    bool expected;
};

class AllowDowngradeFlag : public testing::TestWithParam<FlagCase> {};

// The flag counts at any position, the first included, and may be repeated.
TEST_P(AllowDowngradeFlag, MatchesOnlyTheExactSeventeenBytes) {
    EXPECT_EQ(has_allow_downgrade_flag(GetParam().arguments), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AllowDowngradeFlag,
    testing::Values(FlagCase{"NoArguments", {"prog"}, false},
                    FlagCase{"Exact", {"prog", "--allow-downgrade"}, true},
                    FlagCase{"AmongOthers", {"prog", "-v", "--allow-downgrade", "x"}, true},
                    FlagCase{"AsProgramPath", {"--allow-downgrade"}, true},
                    FlagCase{"Repeated", {"prog", "--allow-downgrade", "--allow-downgrade"}, true},
                    FlagCase{"UpperCase", {"prog", "--ALLOW-DOWNGRADE"}, false},
                    FlagCase{"MixedCase", {"prog", "--Allow-Downgrade"}, false},
                    FlagCase{"ValueAppended", {"prog", "--allow-downgrade=true"}, false},
                    FlagCase{"SingleHyphen", {"prog", "-allow-downgrade"}, false},
                    FlagCase{"TrailingBlank", {"prog", "--allow-downgrade "}, false},
                    FlagCase{"LeadingBlank", {"prog", " --allow-downgrade"}, false},
                    FlagCase{"InsideAnotherArgument", {"prog", "x--allow-downgrade"}, false}),
    [](const testing::TestParamInfo<FlagCase>& info) { return info.param.name; });

}  // namespace
