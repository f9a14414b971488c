/*
 * Declares the two subcommands to CLI11, lets it parse the arguments into local command structs,
 * and returns the struct of the chosen subcommand or the status to exit with. CLI11 calls back
 * into this code twice: check_count judges the text of --count during the parse, and
 * usage_error_message words a failure when app.exit prints it. The message helpers read the names
 * from the parser itself, so a new option or subcommand shows up in the error texts unaided.
 */
#include "cli/cli_options.h"

#include <algorithm>
#include <charconv>
#include <string_view>
#include <vector>

#include <CLI/CLI.hpp>

#include "build_config.h"
#include "constants.h"
#include "ui/app_core/status_text.h"

namespace {
constexpr const char* PROGRAM_NAME = "pelk-mic-updater-cli";
constexpr const char* COUNT_ACCEPTS = "a whole number of 1 or more";
constexpr const char* HELP_HINT = "Run with --help for more information.";

// "a", "a and b", "a, b and c" (or "a or b").
std::string spoken_list(const std::vector<std::string>& items, const char* last_joint = " and ") {
    std::string text;
    for (std::size_t i = 0; i < items.size(); ++i) {
        // With three items the joints are ", " and then last_joint; with two, last_joint alone.
        if (i > 0) text += i + 1 == items.size() ? last_joint : ", ";
        text += items[i];
    }
    return text;
}

std::vector<std::string> option_names(const CLI::App& app) {
    std::vector<std::string> names;
    for (const CLI::Option* option : app.get_options()) names.push_back(option->get_name());
    return names;
}

std::vector<std::string> subcommand_names(const CLI::App& app) {
    std::vector<std::string> names;
    // The filter that accepts everything asks for the declared subcommands; the overload without
    // one gives those the user typed.
    for (const CLI::App* subcommand : app.get_subcommands([](const CLI::App*) { return true; })) {
        names.push_back(subcommand->get_name());
    }
    return names;
}

// The whole argument must be a number of 1 or more that fits an int: CLI11's
// own range check speaks of floating-point limits, and would let "1.5" reach
// the conversion.
std::string check_count(const std::string& text) {
    int value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // from_chars stops at the first character that is no digit, so "1.5" yields 1 with end at the
    // point and fails the second test. Empty text and numbers too large for an int set error; "0"
    // and "-3" fail the last test.
    if (error != std::errc{} || end != text.data() + text.size() || value < 1) {
        return "\"" + text + "\" is not " + COUNT_ACCEPTS;
    }
    // CLI11 takes an empty string from a validator as success.
    return {};
}

// CLI11's messages say what the parser saw ("A subcommand is required", "The
// following argument was not expected: --jsno"); these say what the user can
// type instead. Every usage error still ends with the hint to --help.
std::string usage_error_message(const CLI::App* app, const CLI::Error& error) {
    const std::vector<CLI::App*> chosen = app->get_subcommands();
    // With true, the leftovers of the parsed subcommand follow the program's own, so the front one
    // was typed before the subcommand whenever such a leftover exists.
    const std::vector<std::string> stray = app->remaining(true);
    const auto quoted = [](const std::string& text) { return "\"" + text + "\""; };
    std::string message;
    // CLI11 checks for the required subcommand before it looks at leftovers, so a mistyped
    // subcommand also arrives here as a RequiredError; stray tells it from an empty command line.
    if (chosen.empty() && dynamic_cast<const CLI::RequiredError*>(&error) != nullptr) {
        const std::string subcommands = spoken_list(subcommand_names(*app));
        if (stray.empty()) {
            message = "A subcommand is required: " + spoken_list(subcommand_names(*app), " or ") + ".";
        } else if (stray.front().starts_with('-')) {
            message = "Unknown option " + quoted(stray.front()) + ": the options before a subcommand are " +
                      spoken_list(option_names(*app)) + ", and the subcommands are " + subcommands + ".";
        } else {
            message = "Unknown subcommand " + quoted(stray.front()) + ": the subcommands are " + subcommands + ".";
        }
    } else if (dynamic_cast<const CLI::ExtrasError*>(&error) != nullptr && !chosen.empty() && !stray.empty()) {
        const CLI::App& subcommand = *chosen.front();
        // With false, only what the program itself could not place, which is what came before the
        // subcommand.
        const std::vector<std::string> before_subcommand = app->remaining(false);
        const std::string& first = stray.front();
        const std::string kind = first.starts_with('-') ? "Unknown option " : "Unexpected argument ";
        if (!before_subcommand.empty()) {
            // "--allow-downgrade update": the option is right, its place is not.
            const std::vector<std::string> options = option_names(subcommand);
            const bool belongs_after = std::find(options.begin(), options.end(), first) != options.end();
            message = kind + quoted(first) + " before the subcommand: the options there are " +
                      spoken_list(option_names(*app)) + "." +
                      (belongs_after ? " It is an option of " + subcommand.get_name() + ": put it after " +
                                           subcommand.get_name() + "."
                                     : std::string());
        } else {
            message = kind + quoted(first) + " for " + subcommand.get_name() + ": its options are " +
                      spoken_list(option_names(subcommand)) + ".";
        }
    } else if (dynamic_cast<const CLI::ArgumentMismatch*>(&error) != nullptr) {
        // A value left out: the only option that takes one is --count.
        message = error.what();
        for (const CLI::App* subcommand : chosen) {
            for (const CLI::Option* option : subcommand->get_options()) {
                // CLI11 starts this message with the option's name and a colon, which is how the
                // option is found again. The replacement has no colon right after the name, so
                // later rounds leave it alone.
                if (option->get_type_size() != 0 && message.starts_with(option->get_name() + ":")) {
                    message = option->get_name() + " needs a value: " + COUNT_ACCEPTS + ".";
                }
            }
        }
    } else {
        // Errors that already name the option keep CLI11's wording, such as --repeat without
        // --wait, or a count refused by check_count.
        message = error.what();
    }
    return message + "\n" + HELP_HINT + "\n";
}

}  // namespace

std::string version_line() {
    return std::string(PROGRAM_NAME) + " " + build_config::PROGRAM_VERSION + " (carries firmware " +
           version_text(FIRMWARE_IMAGE_VERSION) + ")";
}

CliCommand parse_cli_options(int argc, const char* const* argv, std::ostream& out, std::ostream& err) {
    CLI::App app{"Updates the firmware of a PELK USB microphone.", PROGRAM_NAME};
    app.set_version_flag("--version", version_line(), "Show the program's version and exit");
    // Exactly one: with none the parse fails, and a second name, as in "status update", is left
    // over as an unexpected argument.
    app.require_subcommand(1);
    app.failure_message(usage_error_message);

    // CLI11 holds references to the fields of this struct and of update below and writes them
    // during the parse, so both must outlive app.parse.
    StatusCommand status;
    auto* status_command =
        app.add_subcommand("status", "Show the firmware this program carries and what is connected");
    status_command->add_flag("--json", status.json, "Print one JSON object instead of text");

    UpdateCommand update;
    auto* update_command =
        app.add_subcommand("update", "Write the carried firmware to the connected microphone");
    update_command->add_flag("--allow-downgrade", update.allow_downgrade,
                             "Also write it over the same or a newer version");
    auto* wait = update_command->add_flag("--wait", update.wait,
                                          "Wait for a microphone to be plugged in when none is connected");
    auto* repeat = update_command->add_flag(
        "--repeat", update.repeat,
        "With --wait: after each microphone, wait for it to be unplugged and for the next one, until Ctrl-C");
    // The requirements form a chain: --count and --json are refused without --repeat, and --repeat
    // without --wait.
    repeat->needs(wait);
    update_command->add_option("--count", update.count, "With --repeat: stop after this many microphones")
        ->type_name("N")
        ->check(CLI::Validator(check_count, ""))
        ->needs(repeat);
    update_command->add_flag("--json", update.json, "With --repeat: one JSON object per microphone")->needs(repeat);

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& error) {
        // Help and version are thrown as ParseErrors too, with status 0. CLI11 has a different
        // nonzero status for each kind of usage error; the return below folds them into
        // USAGE_EXIT_STATUS.
        const int status = app.exit(error, out, err);
        return ParseExit{status == 0 ? 0 : USAGE_EXIT_STATUS};
    }
    // A parse that succeeded had one of the two subcommands, so if it was not status it was
    // update.
    if (status_command->parsed()) {
        return status;
    }
    return update;
}
