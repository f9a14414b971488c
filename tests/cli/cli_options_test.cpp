// Parsing the command line: the commands, their flags, and what ends the
// program at once (help, version, usage errors) with which status.

#include "cli/cli_options.h"

#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "build_config.h"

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

TEST(CliOptionsTest, CommandsAndTheirFlags) {
    const auto status = parse({"status"});
    ASSERT_TRUE(std::holds_alternative<StatusCommand>(status.command));
    EXPECT_FALSE(std::get<StatusCommand>(status.command).json);

    const auto json = parse({"status", "--json"});
    ASSERT_TRUE(std::holds_alternative<StatusCommand>(json.command));
    EXPECT_TRUE(std::get<StatusCommand>(json.command).json);

    const auto update = parse({"update"});
    ASSERT_TRUE(std::holds_alternative<UpdateCommand>(update.command));
    EXPECT_FALSE(std::get<UpdateCommand>(update.command).allow_downgrade);

    const auto downgrade = parse({"update", "--allow-downgrade"});
    ASSERT_TRUE(std::holds_alternative<UpdateCommand>(downgrade.command));
    EXPECT_TRUE(std::get<UpdateCommand>(downgrade.command).allow_downgrade);
}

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
    EXPECT_EQ(version.out, version_line() + "\n");
    EXPECT_EQ(version_line(), std::string("pelk-mic-updater-cli ") + build_config::PROGRAM_VERSION + " (carries firmware v1.07)");
}

}  // namespace
