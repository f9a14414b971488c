// The machine-wide update lock on POSIX: an flock on a file every user's
// programs can open. One holder at a time, across processes and users, and
// the lock goes with its holder however that ends.

#include "platform/process/file_update_lock.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

enum class Outcome { Held, HeldElsewhere, Refused, Unavailable };

Outcome outcome_of(const UpdateLockResult& result) {
    if (std::holds_alternative<UpdateLockResult::Held>(result.value)) return Outcome::Held;
    if (std::holds_alternative<UpdateLockResult::HeldElsewhere>(result.value)) return Outcome::HeldElsewhere;
    if (std::holds_alternative<UpdateLockResult::Refused>(result.value)) return Outcome::Refused;
    return Outcome::Unavailable;
}

std::string read_text(const fs::path& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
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

    // Another program holding the lock: a child that takes it (as `uid` when
    // given) and keeps it until it is ended, here or when the test leaves
    // its scope, a failed assertion included, so no holder outlives a test.
    class Holder {
    public:
        explicit Holder(const fs::path& path, std::optional<uid_t> uid = std::nullopt) {
            int ready[2];
            if (::pipe(ready) != 0) return;
            pid_ = ::fork();
            if (pid_ == 0) {
                ::close(ready[0]);
                if (uid && (::setgid(*uid) != 0 || ::setuid(*uid) != 0)) ::_exit(100);
                platform::FileUpdateLock lock(path);
                auto held = lock.try_acquire();
                const char said = outcome_of(held) == Outcome::Held ? 'y' : 'n';
                (void)!::write(ready[1], &said, 1);
                for (;;) ::pause();
            }
            ::close(ready[1]);
            char said = 0;
            holds_ = pid_ > 0 && ::read(ready[0], &said, 1) == 1 && said == 'y';
            ::close(ready[0]);
        }
        Holder(const Holder&) = delete;
        Holder& operator=(const Holder&) = delete;
        ~Holder() { end(); }

        bool holds() const { return holds_; }
        // Ends it as a crash would: SIGKILL, nothing released by hand.
        void end() {
            if (pid_ <= 0) return;
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
            pid_ = -1;
        }

    private:
        pid_t pid_ = -1;
        bool holds_ = false;
    };

    fs::path folder_;
    fs::path path_;
};

TEST_F(UpdateLockPosix, OneHolderAtATimeAndFreeOnceReleased) {
    platform::FileUpdateLock first(path_);
    platform::FileUpdateLock second(path_);
    auto held = first.try_acquire();
    ASSERT_EQ(outcome_of(held), Outcome::Held);
    const auto refused = second.try_acquire();
    ASSERT_EQ(outcome_of(refused), Outcome::HeldElsewhere);
    // Named, so that an administrator can find the holder (fuser).
    EXPECT_EQ(std::get<UpdateLockResult::HeldElsewhere>(refused.value).lock, path_.string());
    // Another process sees it too.
    EXPECT_EQ(in_child([&] { return static_cast<int>(outcome_of(platform::FileUpdateLock(path_).try_acquire())); }),
              static_cast<int>(Outcome::HeldElsewhere));

    held = {};
    EXPECT_EQ(outcome_of(second.try_acquire()), Outcome::Held);
}

TEST_F(UpdateLockPosix, AHolderKilledMidUpdateBlocksNobody) {
    Holder holder(path_);
    ASSERT_TRUE(holder.holds());
    platform::FileUpdateLock lock(path_);
    EXPECT_EQ(outcome_of(lock.try_acquire()), Outcome::HeldElsewhere);

    holder.end();
    EXPECT_EQ(outcome_of(lock.try_acquire()), Outcome::Held);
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

// Something other than our lock file at its path is someone else's: whoever
// planted it may be updating, so the answer is a refusal (never an update
// without the lock), and it comes at once (a FIFO must not wait for a
// writer). Each try runs in a child that an alarm ends if it blocks.
TEST_F(UpdateLockPosix, AnythingButARegularFileAtItsPathIsARefusalAtOnce) {
    const fs::path target = folder_ / "somebody-elses-file";
    { std::ofstream(target) << "keep"; }
    struct Case {
        const char* name;
        std::function<bool()> plant;
    };
    const std::vector<Case> cases{
        {"a FIFO", [&] { return ::mkfifo(path_.c_str(), 0666) == 0; }},
        {"a symbolic link to a file", [&] { return ::symlink(target.c_str(), path_.c_str()) == 0; }},
        {"a dangling symbolic link", [&] { return ::symlink((folder_ / "nothing").c_str(), path_.c_str()) == 0; }},
        {"a folder", [&] { return ::mkdir(path_.c_str(), 0777) == 0; }},
        {"a socket",
         [&] {
             const int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
             sockaddr_un address{};
             address.sun_family = AF_UNIX;
             std::strncpy(address.sun_path, path_.c_str(), sizeof address.sun_path - 1);
             const bool bound = ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
             ::close(listener);  // the name stays
             return bound;
         }},
    };
    for (const auto& [name, plant] : cases) {
        SCOPED_TRACE(name);
        fs::remove_all(path_);
        ASSERT_TRUE(plant());
        EXPECT_EQ(in_child([&] {
                      ::alarm(5);
                      return static_cast<int>(outcome_of(platform::FileUpdateLock(path_).try_acquire()));
                  }),
                  static_cast<int>(Outcome::Refused));
        // The reason names the path, for whoever must remove what is there.
        const auto result = platform::FileUpdateLock(path_).try_acquire();
        if (const auto* refused = std::get_if<UpdateLockResult::Refused>(&result.value)) {
            EXPECT_NE(refused->reason.find(path_.string()), std::string::npos) << refused->reason;
        }
    }
    EXPECT_EQ(read_text(target), "keep");
}

TEST_F(UpdateLockPosix, WithoutItsFolderTheLockIsUnavailable) {
    platform::FileUpdateLock lock(folder_ / "no-such-folder" / "pelk-mic-updater.lock");
    const auto result = lock.try_acquire();
    ASSERT_EQ(outcome_of(result), Outcome::Unavailable);
    EXPECT_NE(std::get<UpdateLockResult::Unavailable>(result.value).reason.find("No such file or directory"),
              std::string::npos);
}

// Where /run/lock is open to every user (Debian's 1777) the lock lies there,
// else in /tmp: decided by the folder alone, so that root and a user, who
// differ in what they may create, still choose the same file.
TEST(UpdateLockPaths, RunLockOnlyWhereEveryUserCanMakeFilesThere) {
    std::string pattern = (fs::temp_directory_path() / "lock-paths-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    const fs::path root = pattern;
    const fs::path run_lock = root / "run-lock";
    const fs::path tmp = root / "tmp";
    const std::string name = "pelk-mic-updater.lock";
    struct Case {
        const char* what;
        std::function<void()> make;
        bool uses_run_lock;
    };
    const std::vector<Case> cases{
        {"world-writable and sticky", [&] { fs::create_directory(run_lock); ::chmod(run_lock.c_str(), 01777); },
         true},
        {"the owner's alone", [&] { fs::create_directory(run_lock); ::chmod(run_lock.c_str(), 0755); }, false},
        {"group-writable", [&] { fs::create_directory(run_lock); ::chmod(run_lock.c_str(), 01775); }, false},
        {"world-writable, not sticky", [&] { fs::create_directory(run_lock); ::chmod(run_lock.c_str(), 0777); },
         false},
        {"missing", [] {}, false},
        {"a file", [&] { std::ofstream(run_lock) << ""; }, false},
    };
    for (const auto& [what, make, uses_run_lock] : cases) {
        SCOPED_TRACE(what);
        fs::remove_all(run_lock);
        make();
        std::vector<fs::path> expected;
        if (uses_run_lock) expected.push_back(run_lock / name);
        expected.push_back(tmp / name);
        EXPECT_EQ(platform::lock_file_paths(run_lock, tmp), expected);
    }
    fs::remove_all(root);
}

// A later path is tried only where the earlier folders offer no lock at all;
// one held elsewhere or refused is the answer, never worked around.
TEST_F(UpdateLockPosix, ALaterPathOnlyWhereNoEarlierFolderServes) {
    const fs::path missing = folder_ / "no-such-folder" / "pelk-mic-updater.lock";
    const fs::path fallback_folder = folder_ / "fallback";
    fs::create_directory(fallback_folder);
    const fs::path fallback = fallback_folder / "pelk-mic-updater.lock";

    {
        platform::FileUpdateLock lock({missing, fallback});
        auto held = lock.try_acquire();
        EXPECT_EQ(outcome_of(held), Outcome::Held);
        EXPECT_TRUE(fs::exists(fallback));
        // A second program falls back to the same file, and is refused there, by name.
        const auto second = platform::FileUpdateLock({missing, fallback}).try_acquire();
        ASSERT_EQ(outcome_of(second), Outcome::HeldElsewhere);
        EXPECT_EQ(std::get<UpdateLockResult::HeldElsewhere>(second.value).lock, fallback.string());
    }
    fs::remove(fallback);

    // Held elsewhere at the first path: no second lock is made beside it.
    {
        Holder holder(path_);
        ASSERT_TRUE(holder.holds());
        EXPECT_EQ(outcome_of(platform::FileUpdateLock({path_, fallback}).try_acquire()), Outcome::HeldElsewhere);
        EXPECT_FALSE(fs::exists(fallback));
    }
    // Refused at the first path: not updated unlocked through the next one either.
    fs::remove(path_);
    ASSERT_EQ(::mkfifo(path_.c_str(), 0666), 0);
    EXPECT_EQ(outcome_of(platform::FileUpdateLock({path_, fallback}).try_acquire()), Outcome::Refused);
    EXPECT_FALSE(fs::exists(fallback));

    // No folder serves: the reasons of each, for the one Warn record.
    const fs::path also_missing = folder_ / "neither" / "pelk-mic-updater.lock";
    const auto none = platform::FileUpdateLock({missing, also_missing}).try_acquire();
    ASSERT_EQ(outcome_of(none), Outcome::Unavailable);
    const std::string& reason = std::get<UpdateLockResult::Unavailable>(none.value).reason;
    EXPECT_NE(reason.find(missing.string()), std::string::npos) << reason;
    EXPECT_NE(reason.find(also_missing.string()), std::string::npos) << reason;
}

// Upstream systemd's /run/lock (0755 root): root and a user both take the lock
// in the other folder, so one user's update refuses the other's.
TEST_F(UpdateLockPosix, WhereRunLockIsRootsRootAndAUserShareTheFallback) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as a second user";
    constexpr uid_t OTHER_USER = 65534;  // nobody
    const fs::path run_lock = folder_ / "run-lock";
    fs::create_directory(run_lock);
    ASSERT_EQ(::chmod(run_lock.c_str(), 0755), 0);
    const auto paths = platform::lock_file_paths(run_lock, folder_);

    platform::FileUpdateLock lock(paths);
    auto held = lock.try_acquire();
    ASSERT_EQ(outcome_of(held), Outcome::Held);
    EXPECT_EQ(in_child([&] { return static_cast<int>(outcome_of(platform::FileUpdateLock(paths).try_acquire())); },
                       OTHER_USER),
              static_cast<int>(Outcome::HeldElsewhere));
    EXPECT_FALSE(fs::exists(run_lock / "pelk-mic-updater.lock"));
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

// Another user's lock file that this user cannot read: its owner's program
// can hold the lock, so everyone else is refused, never left to update
// unlocked. (Root reads any file, so the one refused is a second user.)
TEST_F(UpdateLockPosix, AnotherUsersUnreadableFileIsARefusal) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as two other users";
    constexpr uid_t OWNER = 61001;
    constexpr uid_t OTHER_USER = 65534;  // nobody
    { std::ofstream(path_) << ""; }
    ASSERT_EQ(::chown(path_.c_str(), OWNER, OWNER), 0);
    ASSERT_EQ(::chmod(path_.c_str(), 0600), 0);

    // The owner's program holds it meanwhile.
    Holder owner(path_, OWNER);
    EXPECT_TRUE(owner.holds());

    EXPECT_EQ(in_child([&] { return static_cast<int>(outcome_of(platform::FileUpdateLock(path_).try_acquire())); },
                       OTHER_USER),
              static_cast<int>(Outcome::Refused));
    owner.end();
    // Not made over: the file is still the owner's.
    struct stat info {};
    ASSERT_EQ(::stat(path_.c_str(), &info), 0);
    EXPECT_EQ(info.st_uid, OWNER);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
}

}  // namespace
