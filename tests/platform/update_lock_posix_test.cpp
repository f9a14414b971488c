// The machine-wide update lock on POSIX: an flock on a file every user's
// programs can open. One holder at a time, across processes and users, and
// the lock goes with its holder however that ends.

#include "platform/file_update_lock.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

namespace {

namespace fs = std::filesystem;

enum class Outcome { Held, HeldElsewhere, Unavailable };

Outcome outcome_of(const UpdateLockResult& result) {
    if (std::holds_alternative<UpdateLockResult::Held>(result.value)) return Outcome::Held;
    if (std::holds_alternative<UpdateLockResult::HeldElsewhere>(result.value)) return Outcome::HeldElsewhere;
    return Outcome::Unavailable;
}

// A folder like /run/lock: world-writable and sticky, so the kernel's rules
// for other users' files in such folders apply.
class UpdateLockPosix : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "update-lock-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        folder_ = pattern;
        ASSERT_EQ(::chmod(folder_.c_str(), 01777), 0);
        path_ = folder_ / "pelk-mic-updater.lock";
    }
    void TearDown() override { fs::remove_all(folder_); }

    // Runs `body` in a child process (as `uid` when given) and returns what it
    // returned: the child's exit status.
    template <class Body>
    static int in_child(Body body, std::optional<uid_t> uid = std::nullopt) {
        const pid_t pid = ::fork();
        if (pid == 0) {
            if (uid && (::setgid(*uid) != 0 || ::setuid(*uid) != 0)) ::_exit(100);
            ::_exit(body());
        }
        int status = 0;
        ::waitpid(pid, &status, 0);
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    fs::path folder_;
    fs::path path_;
};

TEST_F(UpdateLockPosix, OneHolderAtATimeAndFreeOnceReleased) {
    platform::FileUpdateLock first(path_);
    platform::FileUpdateLock second(path_);
    auto held = first.try_acquire();
    ASSERT_EQ(outcome_of(held), Outcome::Held);
    EXPECT_EQ(outcome_of(second.try_acquire()), Outcome::HeldElsewhere);
    // Another process sees it too.
    EXPECT_EQ(in_child([&] { return static_cast<int>(outcome_of(platform::FileUpdateLock(path_).try_acquire())); }),
              static_cast<int>(Outcome::HeldElsewhere));

    held = {};
    EXPECT_EQ(outcome_of(second.try_acquire()), Outcome::Held);
}

TEST_F(UpdateLockPosix, AHolderKilledMidUpdateBlocksNobody) {
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t holder = ::fork();
    if (holder == 0) {
        platform::FileUpdateLock lock(path_);
        auto held = lock.try_acquire();
        const char said = outcome_of(held) == Outcome::Held ? 'y' : 'n';
        (void)!::write(ready[1], &said, 1);
        for (;;) ::pause();
    }
    char said = 0;
    ASSERT_EQ(::read(ready[0], &said, 1), 1);
    ASSERT_EQ(said, 'y');
    platform::FileUpdateLock lock(path_);
    EXPECT_EQ(outcome_of(lock.try_acquire()), Outcome::HeldElsewhere);

    ::kill(holder, SIGKILL);
    ::waitpid(holder, nullptr, 0);
    EXPECT_EQ(outcome_of(lock.try_acquire()), Outcome::Held);
    ::close(ready[0]);
    ::close(ready[1]);
}

TEST_F(UpdateLockPosix, TheFileIsReadableByEveryoneWhateverTheUmask) {
    const mode_t previous = ::umask(077);
    {
        platform::FileUpdateLock lock(path_);
        EXPECT_EQ(outcome_of(lock.try_acquire()), Outcome::Held);
    }
    ::umask(previous);
    struct stat info {};
    ASSERT_EQ(::stat(path_.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0444u);
}

TEST_F(UpdateLockPosix, ALinkPlantedAtItsPathIsNotFollowed) {
    const fs::path target = folder_ / "somebody-elses-file";
    { std::ofstream(target) << "keep"; }
    fs::create_symlink(target, path_);
    platform::FileUpdateLock lock(path_);
    EXPECT_EQ(outcome_of(lock.try_acquire()), Outcome::Unavailable);
}

// Whoever made the lock file, every user's program takes and respects the
// lock: a user's window and a root `sudo` run share one machine.
TEST_F(UpdateLockPosix, UsersShareItWhoeverMadeTheFile) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as a second user";
    constexpr uid_t OTHER_USER = 65534;  // nobody
    const auto try_as_other = [&] {
        return in_child([&] { return static_cast<int>(outcome_of(platform::FileUpdateLock(path_).try_acquire())); },
                        OTHER_USER);
    };

    {
        platform::FileUpdateLock lock(path_);
        auto held = lock.try_acquire();  // root makes the file, and holds the lock
        ASSERT_EQ(outcome_of(held), Outcome::Held);
        EXPECT_EQ(try_as_other(), static_cast<int>(Outcome::HeldElsewhere));
    }
    EXPECT_EQ(try_as_other(), static_cast<int>(Outcome::Held));

    // The other way round: the other user made it, root opens it.
    fs::remove(path_);
    ASSERT_EQ(try_as_other(), static_cast<int>(Outcome::Held));
    struct stat info {};
    ASSERT_EQ(::stat(path_.c_str(), &info), 0);
    ASSERT_EQ(info.st_uid, OTHER_USER);
    platform::FileUpdateLock lock(path_);
    EXPECT_EQ(outcome_of(lock.try_acquire()), Outcome::Held);
}

}  // namespace
