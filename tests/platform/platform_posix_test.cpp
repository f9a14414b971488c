// The POSIX platform layer: temp directory from TMPDIR, argv as given, and
// opening an address with xdg-open (here a stand-in script on PATH).

#include "platform/platform.h"

#include <gtest/gtest.h>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

namespace {

// Sets or clears an environment variable for one test and restores it after.
class ScopedEnvironment {
public:
    ScopedEnvironment(const char* name, std::optional<std::string> value) : name_(name) {
        if (const char* old = std::getenv(name)) {
            old_ = old;
        }
        apply(value);
    }
    ~ScopedEnvironment() { apply(old_); }
    ScopedEnvironment(const ScopedEnvironment&) = delete;
    ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

private:
    void apply(const std::optional<std::string>& value) {
        if (value) {
            setenv(name_.c_str(), value->c_str(), 1);
        } else {
            unsetenv(name_.c_str());
        }
    }
    std::string name_;
    std::optional<std::string> old_;
};

struct TempDirectoryCase {
    const char* name;
    std::optional<std::string> tmpdir;
    std::string expected;
};

class TempDirectoryTest : public testing::TestWithParam<TempDirectoryCase> {};

TEST_P(TempDirectoryTest, FollowsTmpdirElseTmp) {
    ScopedEnvironment tmpdir("TMPDIR", GetParam().tmpdir);
    const auto directory = platform::temp_directory();
    ASSERT_TRUE(directory.has_value());
    EXPECT_EQ(directory->string(), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Environment, TempDirectoryTest,
                         testing::Values(TempDirectoryCase{"Unset", std::nullopt, "/tmp"},
                                         TempDirectoryCase{"Empty", std::string(), "/tmp"},
                                         TempDirectoryCase{"Set", std::string("/var/tmp/user 1"), "/var/tmp/user 1"}),
                         [](const auto& info) { return std::string(info.param.name); });

struct LogDirectoryCase {
    const char* name;
    std::optional<std::string> state_home;
    std::optional<std::string> home;
    std::string expected;  // empty: the user database's home folder
};

class LogDirectoryTest : public testing::TestWithParam<LogDirectoryCase> {};

TEST_P(LogDirectoryTest, IsPerUserUnderTheStateHome) {
    ScopedEnvironment state_home("XDG_STATE_HOME", GetParam().state_home);
    ScopedEnvironment home("HOME", GetParam().home);
    ScopedEnvironment tmpdir("TMPDIR", std::string("/var/tmp"));
    const auto directory = platform::log_directory();
    ASSERT_TRUE(directory.has_value());
    std::string expected = GetParam().expected;
    if (expected.empty()) {
        const passwd* entry = getpwuid(geteuid());
        ASSERT_NE(entry, nullptr);
        expected = std::string(entry->pw_dir) + "/.local/state/pelk-mic-updater";
    }
    EXPECT_EQ(directory->string(), expected);
}

INSTANTIATE_TEST_SUITE_P(
    Environment, LogDirectoryTest,
    testing::Values(
        LogDirectoryCase{"StateHomeSet", "/srv/state", "/home/ann", "/srv/state/pelk-mic-updater"},
        LogDirectoryCase{"StateHomeUnset", std::nullopt, "/home/ann", "/home/ann/.local/state/pelk-mic-updater"},
        LogDirectoryCase{"StateHomeEmpty", std::string(), "/home/ann", "/home/ann/.local/state/pelk-mic-updater"},
        // Relative values are not to be used.
        LogDirectoryCase{"StateHomeRelative", std::string("state"), "/home/ann",
                         "/home/ann/.local/state/pelk-mic-updater"},
        LogDirectoryCase{"HomeUnset", std::nullopt, std::nullopt, ""},
        LogDirectoryCase{"HomeRelative", std::nullopt, std::string("ann"), ""}),
    [](const auto& info) { return std::string(info.param.name); });

class PrivateDirectoriesTest : public testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/private_directories_XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        root = pattern;
    }
    void TearDown() override { std::filesystem::remove_all(root); }
    static unsigned mode_of(const std::filesystem::path& path) {
        struct stat status {};
        return ::stat(path.c_str(), &status) == 0 ? status.st_mode & 07777 : 0xFFFFFFFF;
    }
    std::filesystem::path root;
};

TEST_F(PrivateDirectoriesTest, MakesMissingFoldersOwnerOnlyAndLeavesExistingOnes) {
    ASSERT_EQ(chmod(root.c_str(), 0755), 0);
    const auto target = root / "a" / "b" / "c";
    ASSERT_FALSE(platform::create_private_directories(target));
    EXPECT_EQ(mode_of(root), 0755u);
    EXPECT_EQ(mode_of(root / "a"), 0700u);
    EXPECT_EQ(mode_of(root / "a" / "b"), 0700u);
    EXPECT_EQ(mode_of(target), 0700u);
    // Again: nothing to do, no error.
    EXPECT_FALSE(platform::create_private_directories(target));
}

TEST_F(PrivateDirectoriesTest, AFileInTheWayIsAnError) {
    std::ofstream(root / "a") << "not a folder";
    const auto error = platform::create_private_directories(root / "a" / "b");
    EXPECT_TRUE(error);
    EXPECT_FALSE(std::filesystem::exists(root / "a" / "b"));
}

TEST(CommandLineArgumentsTest, ReturnsArgvAsGivenProgramFirst) {
    char program[] = "/opt/pelk/updater";
    char flag[] = "--allow-downgrade";
    char blank[] = "a b \"c\" \\d";
    char* argv[] = {program, flag, blank, nullptr};
    EXPECT_EQ(platform::command_line_arguments(3, argv),
              (std::vector<std::string>{"/opt/pelk/updater", "--allow-downgrade", "a b \"c\" \\d"}));
}

TEST(CommandLineArgumentsTest, NoArgumentsGivesAnEmptyList) {
    char* argv[] = {nullptr};
    EXPECT_TRUE(platform::command_line_arguments(0, argv).empty());
}

// A folder on PATH holding a stand-in xdg-open that records its arguments.
class OpenUrlTest : public testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/open_url_test_XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        folder_ = pattern;
        path_.emplace("PATH", folder_.string());
    }
    void TearDown() override {
        path_.reset();
        std::filesystem::remove_all(folder_);
    }

    // The script writes its argument count and each argument on its own line.
    void install_opener(const std::string& ending) {
        const auto script = folder_ / "xdg-open";
        std::ofstream(script) << "#!/bin/sh\n"
                              << "printf '%s\\n' \"$#\" \"$@\" > '" << record().string() << "'\n"
                              << ending << "\n";
        ASSERT_EQ(chmod(script.c_str(), 0700), 0);
    }
    std::filesystem::path record() const { return folder_ / "arguments"; }
    std::string recorded() const {
        std::ifstream in(record());
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

    std::filesystem::path folder_;
    std::optional<ScopedEnvironment> path_;
};

TEST_F(OpenUrlTest, HandsTheAddressOverAsOneArgument) {
    install_opener("exit 0");
    // Characters a shell would act on must reach the opener untouched.
    const std::string url = "https://support.example.com/a b?x=1&y=$(touch pwned);`id`|'q'";
    EXPECT_TRUE(platform::open_url(url));
    EXPECT_EQ(recorded(), "1\n" + url + "\n");
    EXPECT_FALSE(std::filesystem::exists(folder_ / "pwned"));
}

TEST_F(OpenUrlTest, OpenerFailureIsReported) {
    install_opener("exit 3");
    EXPECT_FALSE(platform::open_url("https://support.example.com"));
    EXPECT_EQ(recorded(), "1\nhttps://support.example.com\n");
}

TEST_F(OpenUrlTest, MissingOpenerIsReported) {
    EXPECT_FALSE(platform::open_url("https://support.example.com"));
}

TEST_F(OpenUrlTest, OpenerThatKeepsRunningDoesNotHoldTheCaller) {
    install_opener("exec /bin/sleep 10 </dev/null >/dev/null 2>&1");
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(platform::open_url("https://support.example.com"));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(9));
}

}  // namespace
