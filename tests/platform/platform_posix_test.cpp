// The POSIX platform layer: temp directory from TMPDIR, argv as given, and
// opening an address with xdg-open (here a stand-in script on PATH).

#include "platform/process/platform.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>

namespace {

using namespace std::chrono_literals;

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
        // The user database's home folder: known in advance only for root.
        if (geteuid() != 0) GTEST_SKIP() << "the home folder in the user database is known only for root (/root)";
        expected = "/root/.local/state/pelk-mic-updater";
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

// Root with a user's environment kept (sudo -E): folders in that user's home
// would become root's and lock the user out of the log.
class RootLogDirectoryTest : public testing::Test {
protected:
    void SetUp() override {
        if (geteuid() != 0) {
            GTEST_SKIP() << "needs root to own folders for another user";
        }
        char pattern[] = "/tmp/root_log_directory_XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        root_owned = pattern;
        user_home = root_owned / "home";
        std::filesystem::create_directory(user_home);
        ASSERT_EQ(::chown(user_home.c_str(), OTHER_USER, OTHER_USER), 0);
        // Root's home as Debian's password database has it.
        roots_own = "/root/.local/state/pelk-mic-updater";
    }
    void TearDown() override {
        if (!root_owned.empty()) {
            std::filesystem::remove_all(root_owned);
        }
    }
    static constexpr uid_t OTHER_USER = 61003;
    std::filesystem::path root_owned;
    std::filesystem::path user_home;
    std::filesystem::path roots_own;
};

TEST_F(RootLogDirectoryTest, AnotherUsersFoldersGiveWayToRootsOwnHome) {
    struct Case {
        const char* name;
        std::optional<std::string> state_home;
        std::optional<std::string> home;
        std::filesystem::path expected;
    };
    const Case cases[] = {
        {"another user's HOME", std::nullopt, user_home.string(), roots_own},
        {"a state folder not made yet in another user's home", (user_home / ".local/state").string(),
         user_home.string(), roots_own},
        // Root's own folders from the environment are kept (tests, services).
        {"a state folder of root's", (root_owned / "state").string(), user_home.string(),
         root_owned / "state/pelk-mic-updater"},
        {"a HOME of root's", std::nullopt, root_owned.string(), root_owned / ".local/state/pelk-mic-updater"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScopedEnvironment state_home("XDG_STATE_HOME", c.state_home);
        ScopedEnvironment home("HOME", c.home);
        const auto directory = platform::log_directory();
        ASSERT_TRUE(directory.has_value());
        EXPECT_EQ(*directory, c.expected);
    }
}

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

// A folder on PATH holding a stand-in xdg-open that records its process ID
// and its arguments. The opener runs on its own: the tests wait for it.
class OpenUrlTest : public testing::Test {
protected:
    void SetUp() override {
        // Under the build tree: the stand-in is run, and /tmp may be noexec.
        std::filesystem::create_directories(SCRATCH_DIR);
        std::string pattern = SCRATCH_DIR "/open_url_test_XXXXXX";
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        folder_ = pattern;
        path_.emplace("PATH", folder_.string());
    }
    void TearDown() override {
        path_.reset();
        std::filesystem::remove_all(folder_);
    }

    // The script writes its process ID, then its argument count and each
    // argument on its own line (renamed into place whole), then runs `ending`.
    void install_opener(const std::string& ending) {
        const auto script = folder_ / "xdg-open";
        std::ofstream(script) << "#!/bin/sh\n"
                              << "echo $$ > '" << folder_.string() << "/pid.part'\n"
                              << "/bin/mv '" << folder_.string() << "/pid.part' '" << pid_file().string() << "'\n"
                              << "printf '%s\\n' \"$#\" \"$@\" > '" << record().string() << ".part'\n"
                              << "/bin/mv '" << record().string() << ".part' '" << record().string() << "'\n"
                              << ending << "\n";
        ASSERT_EQ(chmod(script.c_str(), 0700), 0);
    }
    std::filesystem::path record() const { return folder_ / "arguments"; }
    std::filesystem::path pid_file() const { return folder_ / "pid"; }
    std::string recorded() const {
        std::ifstream in(record());
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

    // Waits (bounded) until the file exists.
    static bool appears(const std::filesystem::path& file) {
        for (auto waited = 0ms; waited < WAIT_BOUND; waited += POLL) {
            if (std::filesystem::exists(file)) {
                return true;
            }
            std::this_thread::sleep_for(POLL);
        }
        return false;
    }
    // The opener's process ID, once it has written it (bounded wait); 0 if never.
    pid_t opener_pid() const {
        if (!appears(pid_file())) {
            return 0;
        }
        pid_t pid = 0;
        std::ifstream(pid_file()) >> pid;
        return pid;
    }
    // Whether the process is still in the process table: running, or ended
    // and not yet reaped (a zombie still takes signals of number 0).
    static bool listed(pid_t pid) { return kill(pid, 0) == 0 || errno != ESRCH; }
    // Waits (bounded) until the opener's process is gone from the process
    // table: ended and reaped.
    bool opener_reaped() const {
        const pid_t pid = opener_pid();
        if (pid <= 0) {
            return false;
        }
        for (auto waited = 0ms; waited < WAIT_BOUND; waited += POLL) {
            if (!listed(pid)) {
                return true;
            }
            std::this_thread::sleep_for(POLL);
        }
        return false;
    }

    // on_refused for open_url: counts the calls, from whichever thread. It
    // holds the only reference to a signal that fires when it is destroyed:
    // the reaper's thread keeps its copy until it has decided whether to
    // call it, so its release is the moment a wrong call would have come by.
    std::function<void()> count_refusals() {
        return [refusals = refusals_, signal = std::exchange(release_signal_, nullptr)] { refusals->fetch_add(1); };
    }
    // Waits (bounded) until open_url and its reaper have let go of the callback.
    bool callback_released_within_bound() {
        return released_.wait_for(WAIT_BOUND) == std::future_status::ready;
    }
    int refusals() const { return refusals_->load(); }
    // Waits (bounded) for the first refusal.
    bool refused_within_bound() const {
        for (auto waited = 0ms; waited < WAIT_BOUND; waited += POLL) {
            if (refusals() > 0) {
                return true;
            }
            std::this_thread::sleep_for(POLL);
        }
        return false;
    }

    static constexpr auto WAIT_BOUND = 10s;
    static constexpr auto POLL = 20ms;
    std::filesystem::path folder_;
    std::optional<ScopedEnvironment> path_;
    std::shared_ptr<std::atomic<int>> refusals_ = std::make_shared<std::atomic<int>>(0);
    struct ReleaseSignal {
        std::promise<void> released;
        ~ReleaseSignal() { released.set_value(); }
    };
    std::shared_ptr<ReleaseSignal> release_signal_ = std::make_shared<ReleaseSignal>();
    std::future<void> released_ = release_signal_->released.get_future();
};

TEST_F(OpenUrlTest, HandsTheAddressOverAsOneArgument) {
    install_opener("exit 0");
    // Characters a shell would act on must reach the opener untouched.
    const std::string url = "https://support.example.com/a b?x=1&y=$(touch pwned);`id`|'q'";
    platform::open_url(url, count_refusals());
    ASSERT_TRUE(opener_reaped());
    EXPECT_EQ(recorded(), "1\n" + url + "\n");
    EXPECT_FALSE(std::filesystem::exists(folder_ / "pwned"));
    // Reaped before the reaper decides: wait until it has.
    ASSERT_TRUE(callback_released_within_bound());
    EXPECT_EQ(refusals(), 0);
}

TEST_F(OpenUrlTest, OpenerFailureIsReportedOnceItEnds) {
    install_opener("exit 3");
    platform::open_url("https://support.example.com", count_refusals());
    EXPECT_TRUE(refused_within_bound());
    EXPECT_TRUE(opener_reaped());
    EXPECT_EQ(recorded(), "1\nhttps://support.example.com\n");
    EXPECT_EQ(refusals(), 1);
}

TEST_F(OpenUrlTest, MissingOpenerIsReportedAtOnce) {
    platform::open_url("https://support.example.com", count_refusals());
    EXPECT_EQ(refusals(), 1);
}

// The caller is the window's thread: it must not wait for an opener that
// takes its time (xdg-open stays until some browsers exit). The stand-in
// stays until the test releases it; once it ends, it is reaped and leaves no
// zombie behind.
TEST_F(OpenUrlTest, AnOpenerThatTakesItsTimeNeitherHoldsTheCallerNorStaysAZombie) {
    const auto release = folder_ / "release";
    install_opener("while [ ! -e '" + release.string() + "' ]; do /bin/sleep 0.01; done");
    // Should open_url wait for the opener, this releases it after the bound,
    // so the test fails instead of hanging.
    std::atomic<bool> returned{false};
    std::atomic<bool> released_by_watchdog{false};
    std::thread watchdog([&] {
        for (auto waited = 0ms; waited < WAIT_BOUND && !returned; waited += POLL) std::this_thread::sleep_for(POLL);
        if (!returned) {
            released_by_watchdog = true;
            std::ofstream{release};
        }
    });
    platform::open_url("https://support.example.com", count_refusals());
    returned = true;
    watchdog.join();
    EXPECT_FALSE(released_by_watchdog) << "open_url waited for the opener to end";

    const pid_t pid = opener_pid();
    ASSERT_GT(pid, 0);
    EXPECT_TRUE(listed(pid)) << "the opener was not held";
    std::ofstream{release};
    EXPECT_TRUE(opener_reaped());
    ASSERT_TRUE(callback_released_within_bound());
    EXPECT_EQ(refusals(), 0);
}

}  // namespace
