#include "ui/app_core/command_line_options.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

TEST(CommandLineLogMessage, ListsOnlyTheProgramPathWithoutArguments) {
    EXPECT_EQ(command_line_log_message({"C:\\Apps\\updater.exe"}),
              "Command line options: [\"C:\\\\Apps\\\\updater.exe\"]");
}

TEST(CommandLineLogMessage, EscapesBackslashAndDoubleQuoteAndKeepsBlanks) {
    const std::vector<std::string> arguments{"/opt/pelk updater/run", "say \"hi\"", "a\\b", "--allow-downgrade"};
    EXPECT_EQ(command_line_log_message(arguments),
              R"(Command line options: ["/opt/pelk updater/run", "say \"hi\"", "a\\b", "--allow-downgrade"])");
}

TEST(CommandLineLogMessage, EmptyListAndEmptyArgument) {
    EXPECT_EQ(format_argument_list({}), "[]");
    EXPECT_EQ(format_argument_list({"prog", ""}), R"(["prog", ""])");
}

struct FlagCase {
    const char* name;
    std::vector<std::string> arguments;
    bool expected;
};

class AllowDowngradeFlag : public testing::TestWithParam<FlagCase> {};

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
