// Parsing the command line: the commands, their flags, and what ends the
// program at once (help, version, usage errors) with which status.

#include "cli/cli_options.h"

#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

// Hands argument lists to parse_cli_options and compares the command it returns, and the text it
// writes to each of two string streams, with what is expected. The tests go in through parse,
// which builds the argv and gathers the results in a Parsed. An accepted command line is reduced
// by text_of to one string, so that a table row can state the whole command. A refused one must
// come back as a ParseExit with status 2, its exact message on the error stream and nothing on the
// other.
struct Parsed {
    CliCommand command;
    std::string out;
    std::string err;
};

Parsed parse(std::vector<std::string> arguments) {
    // The program's name goes in as argv[0], so callers list only what is typed after it:
    // {"status", "--json"} gives an argc of 3.
    arguments.insert(arguments.begin(), "pelk-mic-updater-cli");
    std::vector<const char*> argv;
    // The pointers lead into the strings of arguments, so they are gathered after the insert,
    // which may move those strings. Changing arguments between here and the parse would leave them
    // dangling.
    for (const auto& a : arguments) argv.push_back(a.c_str());
    std::ostringstream out, err;
    CliCommand command = parse_cli_options(static_cast<int>(argv.size()), argv.data(), out, err);
    return {command, out.str(), err.str()};
}

// The command and its flags as one text: "status", "status --json", ...
std::string text_of(const CliCommand& command) {
    // get_if gives null when the variant holds another command, so a mismatch falls through to the
    // next test.
    if (const auto* status = std::get_if<StatusCommand>(&command)) return status->json ? "status --json" : "status";
    if (const auto* update = std::get_if<UpdateCommand>(&command)) {
        std::string text = "update";
        // The flags are added in a fixed order, not the order typed. This lets the
        // StationCountedJson row, typed with --repeat first and --allow-downgrade last, expect its
        // text to begin "update --allow-downgrade --wait".
        if (update->allow_downgrade) text += " --allow-downgrade";
        if (update->wait) text += " --wait";
        if (update->repeat) text += " --repeat";
        // This asks whether a count was given, not whether it is non-zero; without --count the
        // text has no number at all.
        if (update->count) text += " --count " + std::to_string(*update->count);
        if (update->json) text += " --json";
        return text;
    }
    // Only a ParseExit should get this far. If the variant gains another command that is not
    // handled above, std::get throws std::bad_variant_access and the test fails.
    return "exit " + std::to_string(std::get<ParseExit>(command).exit_status);
}

struct CommandCase {
    // Becomes the last part of the test's name, so GoogleTest needs it to be unique within the
    // suite and made of letters, digits and underscores.
    const char* name;
    std::vector<std::string> arguments;
    std::string command;  // as text_of gives it
};

class CliCommandTest : public testing::TestWithParam<CommandCase> {};

TEST_P(CliCommandTest, ParsesTheCommandAndItsFlag) {
    const auto parsed = parse(GetParam().arguments);
    EXPECT_EQ(text_of(parsed.command), GetParam().command);
    // An accepted command line must leave both streams empty: the parser prints only when it ends
    // the program.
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
    std::string message;  // the line above the hint to --help
};

class CliUsageErrorTest : public testing::TestWithParam<UsageErrorCase> {};

// Compares the whole error text, so a changed word, a missing line break or a second message fails
// the row.
TEST_P(CliUsageErrorTest, SaysWhatIsWrongAndEndsWithStatus2AndAHintOnStandardError) {
    const auto parsed = parse(GetParam().arguments);
    // An assertion that stops the test, because std::get on the next line would throw if the
    // command line had been accepted.
    ASSERT_TRUE(std::holds_alternative<ParseExit>(parsed.command));
    EXPECT_EQ(std::get<ParseExit>(parsed.command).exit_status, 2);
    EXPECT_EQ(parsed.err, GetParam().message + "\nRun with --help for more information.\n");
    EXPECT_EQ(parsed.out, "");
}

// These endings are shared by the rows below. A new subcommand or option has to be added here as
// well as in the parser, in the order in which the message lists them.
const std::string SUBCOMMANDS = "the subcommands are status and update.";
const std::string STATUS_OPTIONS = "its options are --help and --json.";
const std::string UPDATE_OPTIONS = "its options are --help, --allow-downgrade, --wait, --repeat, --count and --json.";

// An unknown option before the subcommand has three wordings: "-v" with no subcommand after it, a
// flag that belongs to update, and one that belongs to nothing. Where several rules are broken the
// row fixes which is reported: "update --json" lacks --repeat and --wait, and the message is about
// --repeat. The counts 0, -3, many, 2.5 and 99999999999 share one message, the last because it
// does not fit an int.
INSTANTIATE_TEST_SUITE_P(
    Arguments, CliUsageErrorTest,
    testing::Values(
        UsageErrorCase{"NoCommand", {}, "A subcommand is required: status or update."},
        UsageErrorCase{"UnknownCommand", {"install"}, "Unknown subcommand \"install\": " + SUBCOMMANDS},
        UsageErrorCase{"CommandInOtherLetterCase", {"Update"}, "Unknown subcommand \"Update\": " + SUBCOMMANDS},
        UsageErrorCase{"UnknownOptionBeforeTheCommand", {"-v"},
                       "Unknown option \"-v\": the options before a subcommand are --help and --version, and " +
                           SUBCOMMANDS},
        UsageErrorCase{"FlagBeforeTheCommand", {"--allow-downgrade", "update"},
                       "Unknown option \"--allow-downgrade\" before the subcommand: the options there are --help and "
                       "--version. It is an option of update: put it after update."},
        UsageErrorCase{"UnknownOptionBeforeACommand", {"--jsno", "status"},
                       "Unknown option \"--jsno\" before the subcommand: the options there are --help and --version."},
        UsageErrorCase{"TwoCommands", {"status", "update"},
                       "Unexpected argument \"update\" for status: " + STATUS_OPTIONS},
        UsageErrorCase{"FlagOfTheOtherCommand", {"status", "--allow-downgrade"},
                       "Unknown option \"--allow-downgrade\" for status: " + STATUS_OPTIONS},
        UsageErrorCase{"MisspeltOption", {"update", "--alow-downgrade"},
                       "Unknown option \"--alow-downgrade\" for update: " + UPDATE_OPTIONS},
        UsageErrorCase{"WaitOnStatus", {"status", "--wait"}, "Unknown option \"--wait\" for status: " + STATUS_OPTIONS},
        UsageErrorCase{"JsonOnUpdate", {"update", "--json"}, "--json requires --repeat"},
        UsageErrorCase{"JsonWithoutRepeat", {"update", "--wait", "--json"}, "--json requires --repeat"},
        UsageErrorCase{"RepeatWithoutWait", {"update", "--repeat"}, "--repeat requires --wait"},
        UsageErrorCase{"CountWithoutRepeat", {"update", "--wait", "--count", "2"}, "--count requires --repeat"},
        UsageErrorCase{"CountZero", {"update", "--wait", "--repeat", "--count", "0"},
                       "--count: \"0\" is not a whole number of 1 or more"},
        UsageErrorCase{"CountNegative", {"update", "--wait", "--repeat", "--count", "-3"},
                       "--count: \"-3\" is not a whole number of 1 or more"},
        UsageErrorCase{"CountNotANumber", {"update", "--wait", "--repeat", "--count", "many"},
                       "--count: \"many\" is not a whole number of 1 or more"},
        UsageErrorCase{"CountNotWhole", {"update", "--wait", "--repeat", "--count", "2.5"},
                       "--count: \"2.5\" is not a whole number of 1 or more"},
        UsageErrorCase{"CountBeyondAnInt", {"update", "--wait", "--repeat", "--count", "99999999999"},
                       "--count: \"99999999999\" is not a whole number of 1 or more"},
        UsageErrorCase{"CountWithoutItsValue", {"update", "--wait", "--repeat", "--count"},
                       "--count needs a value: a whole number of 1 or more."},
        // CLI11's own words, which name the option and the value.
        UsageErrorCase{"FlagWithAValue", {"status", "--json=maybe"}, "Could not convert: --json = maybe"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(CliOptionsTest, HelpAndVersionGoToStandardOutputWithStatus0) {
    const auto help = parse({"--help"});
    ASSERT_TRUE(std::holds_alternative<ParseExit>(help.command));
    EXPECT_EQ(std::get<ParseExit>(help.command).exit_status, 0);
    // Only the start of the usage line is looked for, so rewording the rest of the help does not
    // break this test.
    EXPECT_NE(help.out.find("Usage: pelk-mic-updater-cli"), std::string::npos) << help.out;
    EXPECT_EQ(help.err, "");

    const auto version = parse({"--version"});
    ASSERT_TRUE(std::holds_alternative<ParseExit>(version.command));
    EXPECT_EQ(std::get<ParseExit>(version.command).exit_status, 0);
    // EXPECTED_PROGRAM_VERSION must be a macro for a string literal, as it is joined to its
    // neighbours at compile time. The firmware version is written out, so it has to change along
    // with the firmware carried.
    EXPECT_EQ(version.out, "pelk-mic-updater-cli " EXPECTED_PROGRAM_VERSION " (carries firmware v1.07)\n");
}

}  // namespace
