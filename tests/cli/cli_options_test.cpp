// Parsing the command line: the commands, their flags, and what ends the
// program at once (help, version, usage errors) with which status.

#include "cli/cli_options.h"

#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

struct Parsed {
    CliCommand command;
    std::string out;
    std::string err;
};

Parsed parse(std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), "pelk-mic-updater-cli");
    std::vector<const char*> argv;
    for (const auto& a : arguments) argv.push_back(a.c_str());
    std::ostringstream out, err;
    CliCommand command = parse_cli_options(static_cast<int>(argv.size()), argv.data(), out, err);
    return {command, out.str(), err.str()};
}

// The command and its flags as one text: "status", "status --json", ...
std::string text_of(const CliCommand& command) {
    if (const auto* status = std::get_if<StatusCommand>(&command)) return status->json ? "status --json" : "status";
    if (const auto* update = std::get_if<UpdateCommand>(&command)) {
        std::string text = "update";
        if (update->allow_downgrade) text += " --allow-downgrade";
        if (update->wait) text += " --wait";
        if (update->repeat) text += " --repeat";
        if (update->count) text += " --count " + std::to_string(*update->count);
        if (update->json) text += " --json";
        return text;
    }
    return "exit " + std::to_string(std::get<ParseExit>(command).exit_status);
}

struct CommandCase {
    const char* name;
    std::vector<std::string> arguments;
    std::string command;  // as text_of gives it
};

class CliCommandTest : public testing::TestWithParam<CommandCase> {};

TEST_P(CliCommandTest, ParsesTheCommandAndItsFlag) {
    const auto parsed = parse(GetParam().arguments);
    EXPECT_EQ(text_of(parsed.command), GetParam().command);
    EXPECT_EQ(parsed.out, "");
    EXPECT_EQ(parsed.err, "");
}

INSTANTIATE_TEST_SUITE_P(Arguments, CliCommandTest,
                         testing::Values(CommandCase{"Status", {"status"}, "status"},
                                         CommandCase{"StatusJson", {"status", "--json"}, "status --json"},
                                         CommandCase{"Update", {"update"}, "update"},
                                         CommandCase{"UpdateAllowDowngrade", {"update", "--allow-downgrade"},
                                                     "update --allow-downgrade"},
                                         CommandCase{"UpdateWait", {"update", "--wait"}, "update --wait"},
                                         CommandCase{"Station", {"update", "--wait", "--repeat"},
                                                     "update --wait --repeat"},
                                         CommandCase{"StationCountedJson",
                                                     {"update", "--repeat", "--json", "--count", "3", "--wait",
                                                      "--allow-downgrade"},
                                                     "update --allow-downgrade --wait --repeat --count 3 --json"}),
                         [](const auto& info) { return std::string(info.param.name); });

struct UsageErrorCase {
    const char* name;
    std::vector<std::string> arguments;
};

class CliUsageErrorTest : public testing::TestWithParam<UsageErrorCase> {};

TEST_P(CliUsageErrorTest, EndsWithStatus2AndAHintOnStandardError) {
    const auto parsed = parse(GetParam().arguments);
    ASSERT_TRUE(std::holds_alternative<ParseExit>(parsed.command));
    EXPECT_EQ(std::get<ParseExit>(parsed.command).exit_status, 2);
    EXPECT_NE(parsed.err.find("Run with --help for more information."), std::string::npos) << parsed.err;
    EXPECT_EQ(parsed.out, "");
}

INSTANTIATE_TEST_SUITE_P(
    Arguments, CliUsageErrorTest,
    testing::Values(UsageErrorCase{"NoCommand", {}}, UsageErrorCase{"UnknownCommand", {"install"}},
                    UsageErrorCase{"TwoCommands", {"status", "update"}},
                    UsageErrorCase{"FlagOfTheOtherCommand", {"status", "--allow-downgrade"}},
                    UsageErrorCase{"JsonOnUpdate", {"update", "--json"}},
                    UsageErrorCase{"JsonWithoutRepeat", {"update", "--wait", "--json"}},
                    UsageErrorCase{"RepeatWithoutWait", {"update", "--repeat"}},
                    UsageErrorCase{"CountWithoutRepeat", {"update", "--wait", "--count", "2"}},
                    UsageErrorCase{"CountZero", {"update", "--wait", "--repeat", "--count", "0"}},
                    UsageErrorCase{"CountNotANumber", {"update", "--wait", "--repeat", "--count", "many"}},
                    UsageErrorCase{"WaitOnStatus", {"status", "--wait"}},
                    UsageErrorCase{"FlagBeforeTheCommand", {"--allow-downgrade", "update"}},
                    UsageErrorCase{"FlagWithAValue", {"status", "--json=maybe"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(CliOptionsTest, HelpAndVersionGoToStandardOutputWithStatus0) {
    const auto help = parse({"--help"});
    ASSERT_TRUE(std::holds_alternative<ParseExit>(help.command));
    EXPECT_EQ(std::get<ParseExit>(help.command).exit_status, 0);
    EXPECT_NE(help.out.find("Usage: pelk-mic-updater-cli"), std::string::npos) << help.out;
    EXPECT_EQ(help.err, "");

    const auto version = parse({"--version"});
    ASSERT_TRUE(std::holds_alternative<ParseExit>(version.command));
    EXPECT_EQ(std::get<ParseExit>(version.command).exit_status, 0);
    EXPECT_EQ(version.out, "pelk-mic-updater-cli " EXPECTED_PROGRAM_VERSION " (carries firmware v1.07)\n");
}

}  // namespace
