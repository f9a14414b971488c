/*
 * Installs the program's log file in a scratch directory, logs through spdlog and reads the file
 * back from disk to check its lines, its permissions and how installation fails. install_log_file
 * gives an empty optional on success and 101 on failure, with a line on standard error. spdlog's
 * registry and default logger are shared by the whole process, so a logger must be uninstalled
 * before the next installation can succeed. The part for systems other than Windows plants links,
 * pipes and unusable descriptors to reach the failure paths.
 */
#include "program_log/logging.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <spdlog/sinks/null_sink.h>
#include <spdlog/spdlog.h>

#include "program_log/log_file_sink.h"

#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "unwritable_standard_error.h"
#endif

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Used with regex_match, which must take in the whole line. The dot does not match a CR, so
// exactly one CR may stand, at the very end.
const std::regex LINE_LAYOUT(R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2} UTC - (ERROR|WARN|INFO) .*\r)");

// Binary mode keeps the CRs on Windows as well. A file that cannot be opened gives an empty
// string, so it shows up in the tests as zero lines.
std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

// Lines without their LF; each keeps the CR before it, so a missing CR shows.
std::vector<std::string> lines_of(const std::string& content) {
    std::vector<std::string> lines;
    std::istringstream in(content);
    // "a\r\nb\r\n" gives "a\r" and "b\r": the final LF adds no empty line.
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

// Each case gets its own directory and leaves no logger behind, so a later
// case can install again as a fresh run would.
class LogFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Unique per run: several build folders may run these tests at once.
        std::random_device random;
        directory = fs::temp_directory_path() /
                    fmt::format("log_file_test_{:08x}{:08x}_{}", random(), random(),
                                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // create_directories returns false for a directory that already exists, so a clash of
        // names stops the test instead of sharing files.
        ASSERT_TRUE(fs::create_directories(directory));
        log_path = directory / LOG_FILE_NAME;
    }
    void TearDown() override {
        // The logger keeps the file open, and Windows does not remove an open file, so it has to
        // go first.
        uninstall();
        fs::remove_all(directory);
    }
    static void uninstall() {
        // Taking the name out of spdlog's registry lets it be registered again. The default then
        // becomes a logger that writes nowhere, which keeps spdlog::info callable until the next
        // installation.
        spdlog::drop(LOGGER_NAME);
        spdlog::set_default_logger(std::make_shared<spdlog::logger>("", std::make_shared<spdlog::sinks::null_sink_mt>()));
    }
    // Installs, capturing standard error; returns what install_log_file returned.
    std::optional<int> install(std::string& standard_error) {
        ::testing::internal::CaptureStderr();
        // Held in a variable because the capture must end before returning; GoogleTest allows only
        // one capture of standard error at a time.
        auto status = install_log_file(directory);
        standard_error = ::testing::internal::GetCapturedStderr();
        return status;
    }

    fs::path directory;
    // Derived from directory once, in SetUp: a test that changes directory has to set this again.
    fs::path log_path;
};

TEST(LogLine, HasTheUtcTimeUpperCaseLevelMessageAndCrLf) {
    // 2021-09-30 14:05:09 UTC
    const auto time = std::chrono::system_clock::time_point(1633010709s) + 999ms;
    // The 999 ms show that the time is cut to whole seconds, not rounded: 14:05:09.999 stays
    // 14:05:09. The last row shows that critical has no word of its own and is written as ERROR.
    const std::vector<std::pair<spdlog::level::level_enum, std::string>> cases = {
        {spdlog::level::info, "2021-09-30 14:05:09 UTC - INFO the message\r\n"},
        {spdlog::level::warn, "2021-09-30 14:05:09 UTC - WARN the message\r\n"},
        {spdlog::level::err, "2021-09-30 14:05:09 UTC - ERROR the message\r\n"},
        {spdlog::level::critical, "2021-09-30 14:05:09 UTC - ERROR the message\r\n"},
    };
    for (const auto& [level, expected] : cases) {
        EXPECT_EQ(format_log_line(time, level, "the message"), expected);
    }
}

TEST_F(LogFileTest, RecordsAreInTheFileWhenTheCallReturnsAndDebugIsDropped) {
    std::string standard_error;
    ASSERT_EQ(install(standard_error), std::nullopt);
    EXPECT_EQ(standard_error, "");

    const auto before = std::chrono::system_clock::now();
    spdlog::info("FIRMWARE_UPDATER_VERSION: {}", 263);
    spdlog::debug("debug record");
    spdlog::trace("trace record");
    spdlog::warn("Channel receiver error: Disconnected");
    spdlog::error("UPDATER_ERROR_RESPONSE: NoMicDevice");
    // No flush: every record must already be in the file.
    const auto lines = lines_of(read_file(log_path));
    const auto after = std::chrono::system_clock::now();

    // Five calls but three lines: debug and trace lie below the logger's level.
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_TRUE(lines[0].ends_with(" UTC - INFO FIRMWARE_UPDATER_VERSION: 263\r")) << lines[0];
    EXPECT_TRUE(lines[1].ends_with(" UTC - WARN Channel receiver error: Disconnected\r")) << lines[1];
    EXPECT_TRUE(lines[2].ends_with(" UTC - ERROR UPDATER_ERROR_RESPONSE: NoMicDevice\r")) << lines[2];
    for (const std::string& line : lines) {
        EXPECT_TRUE(std::regex_match(line, LINE_LAYOUT)) << line;
        // The time is UTC: read as a UTC calendar time, it is one of the
        // seconds the test ran in.
        int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
        ASSERT_EQ(std::sscanf(line.c_str(), "%d-%d-%d %d:%d:%d", &year, &month, &day, &hour, &minute, &second), 6)
            << line;
        const auto stamp = std::chrono::sys_days{std::chrono::year{year} / month / day} + std::chrono::hours{hour} +
                           std::chrono::minutes{minute} + std::chrono::seconds{second};
        // Stamps carry whole seconds, so the bounds are cut to seconds as well. With before at 9.6
        // s and a record at 9.7 s the stamp reads 9, which would fail against an uncut 9.6.
        EXPECT_GE(stamp, std::chrono::floor<std::chrono::seconds>(before)) << line;
        EXPECT_LE(stamp, std::chrono::floor<std::chrono::seconds>(after)) << line;
    }
}

TEST_F(LogFileTest, TheLoggerIsTheDefaultOneNamedLoggerAtLevelInfo) {
    std::string standard_error;
    ASSERT_EQ(install(standard_error), std::nullopt);
    const auto logger = spdlog::get(LOGGER_NAME);
    ASSERT_NE(logger, nullptr);
    EXPECT_EQ(spdlog::default_logger(), logger);
    EXPECT_EQ(logger->level(), spdlog::level::info);
    // A pattern set later must not change the fixed layout.
    spdlog::set_pattern("%v");
    // Had the sink taken up the new pattern, the line would be the bare message and would not
    // match LINE_LAYOUT.
    spdlog::info("still laid out");
    const auto lines = lines_of(read_file(log_path));
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(std::regex_match(lines[0], LINE_LAYOUT)) << lines[0];
}

TEST_F(LogFileTest, ASecondRunAppendsToTheFirstRunsLines) {
    std::string standard_error;
    ASSERT_EQ(install(standard_error), std::nullopt);
    spdlog::info("first run");
    uninstall();
    ASSERT_EQ(install(standard_error), std::nullopt);
    spdlog::info("second run");

    const auto lines = lines_of(read_file(log_path));
    // An opening that truncated the file would leave one line here.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_TRUE(lines[0].ends_with(" - INFO first run\r")) << lines[0];
    EXPECT_TRUE(lines[1].ends_with(" - INFO second run\r")) << lines[1];
}

TEST_F(LogFileTest, InstallingTwiceFailsWithStatus101AndKeepsTheFirstLogger) {
    std::string standard_error;
    ASSERT_EQ(install(standard_error), std::nullopt);
    const auto first = spdlog::default_logger();

    // The directory is the same and its file is fine; what stands in the way is the logger already
    // installed. The wording therefore differs from the "Failed to create the file logger" of a
    // refused file.
    EXPECT_EQ(install(standard_error), 101);
    EXPECT_TRUE(standard_error.starts_with("Failed to initialise the logger: ")) << standard_error;
    EXPECT_TRUE(standard_error.ends_with("\n")) << standard_error;
    EXPECT_EQ(std::count(standard_error.begin(), standard_error.end(), '\n'), 1);
    EXPECT_EQ(spdlog::default_logger(), first);
    spdlog::info("after the refused second installation");
    // One line, not two: the refused call has not left a second sink writing the same record.
    EXPECT_EQ(lines_of(read_file(log_path)).size(), 1u);
}

TEST_F(LogFileTest, RecordsFromTwoThreadsAtOnceStayWholeLines) {
    std::string standard_error;
    ASSERT_EQ(install(standard_error), std::nullopt);
    constexpr int RECORDS_PER_THREAD = 2000;
    // Long enough that an unlocked write would be split by the other thread.
    const std::string padding(300, 'x');
    auto write_records = [&](char thread_name) {
        for (int i = 0; i < RECORDS_PER_THREAD; ++i) {
            spdlog::info("{} {} {}", thread_name, i, padding);
        }
    };
    std::thread worker(write_records, 'W');
    // The test's own thread is the second writer, so the file must end up with 2 x 2000 = 4000
    // lines.
    write_records('U');
    worker.join();

    const auto lines = lines_of(read_file(log_path));
    ASSERT_EQ(lines.size(), 2u * RECORDS_PER_THREAD);
    // The count of x must equal the length of padding; a line broken or mixed with another then
    // cannot match.
    const std::regex whole(R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2} UTC - INFO ([UW]) (\d+) x{300}\r)");
    int next[2] = {0, 0};
    for (const std::string& line : lines) {
        std::smatch match;
        ASSERT_TRUE(std::regex_match(line, match, whole)) << line.substr(0, 80);
        // Each thread's records keep their order.
        const int thread = match[1] == "U" ? 0 : 1;
        EXPECT_EQ(std::stoi(match[2]), next[thread]);
        // Set from the number just read, not counted up, so a gap is reported once: after 5, a 7
        // fails, but the 8 behind it passes.
        next[thread] = std::stoi(match[2]) + 1;
    }
}

TEST_F(LogFileTest, AMissingDirectoryIsCreated) {
    directory /= "nested/deeper";
    log_path = directory / LOG_FILE_NAME;
    std::string standard_error;
    ASSERT_EQ(install(standard_error), std::nullopt) << standard_error;
    spdlog::info("in a new directory");
    EXPECT_EQ(lines_of(read_file(log_path)).size(), 1u);
}

#ifndef _WIN32

TEST_F(LogFileTest, ANewFileIsReadableByItsOwnerOnly) {
    std::string standard_error;
    ASSERT_EQ(install(standard_error), std::nullopt);
    struct stat status {};
    ASSERT_EQ(::stat(log_path.c_str(), &status), 0);
    // st_mode also carries the file type; the mask leaves the permission bits, 0100600 becoming
    // 0600.
    EXPECT_EQ(status.st_mode & 0777, 0600u);
}

TEST_F(LogFileTest, AnExistingFileReadableByOthersBecomesOwnerOnlyAndKeepsItsLines) {
    for (const ::mode_t loose : {0644, 0666, 0660, 0604, 0640}) {
        SCOPED_TRACE(fmt::format("{:o}", loose));
        // The previous pass left its logger installed, and with it in place the next install would
        // return 101.
        uninstall();
        fs::remove_all(log_path);
        std::ofstream(log_path, std::ios::binary) << "earlier line\r\n";
        // Set explicitly because the umask cuts the mode of a new file: 0666 under umask 022 would
        // come out as 0644.
        ASSERT_EQ(::chmod(log_path.c_str(), loose), 0);

        std::string standard_error;
        ASSERT_EQ(install(standard_error), std::nullopt) << standard_error;
        spdlog::info("after tightening");

        struct stat status {};
        ASSERT_EQ(::stat(log_path.c_str(), &status), 0);
        EXPECT_EQ(status.st_mode & 0777, 0600u);
        const auto lines = lines_of(read_file(log_path));
        ASSERT_EQ(lines.size(), 2u);
        EXPECT_EQ(lines[0], "earlier line\r");
    }
}

TEST_F(LogFileTest, WithoutADirectoryGivenTheFileGoesIntoTheUsersOwnStateFolder) {
    const char* previous = std::getenv("XDG_STATE_HOME");
    // Copied before setenv runs, since the pointer from getenv may not outlive a change to the
    // environment.
    const std::optional<std::string> saved = previous ? std::optional<std::string>(previous) : std::nullopt;
    const fs::path state_home = directory / "missing" / "state";
    ASSERT_EQ(::setenv("XDG_STATE_HOME", state_home.c_str(), 1), 0);
    const auto status = install_log_file();
    // Restored before the first assertion that can leave the test, so a failure does not pass the
    // altered variable on to later cases.
    saved ? ::setenv("XDG_STATE_HOME", saved->c_str(), 1) : ::unsetenv("XDG_STATE_HOME");

    ASSERT_EQ(status, std::nullopt);
    spdlog::info("in the state folder");
    const fs::path folder = state_home / "pelk-mic-updater";
    const auto lines = lines_of(read_file(folder / "pelk_usb_mic_firmware.log"));
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].ends_with(" - INFO in the state folder\r")) << lines[0];
    // The folders it had to make, missing parents too, are the user's alone.
    for (const fs::path& made : {directory / "missing", state_home, folder}) {
        struct stat made_status {};
        ASSERT_EQ(::stat(made.c_str(), &made_status), 0) << made;
        EXPECT_EQ(made_status.st_mode & 0777, 0700u) << made;
    }
}

// Something other than the user's own regular file sits where the log goes:
// the line names the file, says in words what is wrong, then carries the
// error's debug text.
struct RefusedCase {
    const char* description;
    // A plain function pointer, so the lambdas cannot capture and get both paths as arguments. The
    // void return is what allows ASSERT_EQ inside them.
    void (*plant)(const fs::path& log_path, const fs::path& elsewhere);
    std::string problem;
    std::string error_text;
};

TEST_F(LogFileTest, AnythingButTheUsersOwnFileIsRefusedWithItsPathAndWhatIsWrong) {
    // The error numbers come from the platform's constants because values such as ELOOP differ
    // between systems; the message texts are spelled out.
    const std::vector<RefusedCase> cases = {
        {"symbolic link to a file",
         [](const fs::path& log, const fs::path& elsewhere) {
             std::ofstream(elsewhere) << "";
             fs::create_symlink(elsewhere, log);
         },
         "is a symbolic link",
         fmt::format("Os {{ code: {}, message: \"Too many levels of symbolic links\" }}", ELOOP)},
        {"dangling symbolic link",
         [](const fs::path& log, const fs::path& elsewhere) { fs::create_symlink(elsewhere, log); },
         "is a symbolic link",
         fmt::format("Os {{ code: {}, message: \"Too many levels of symbolic links\" }}", ELOOP)},
        {"named pipe", [](const fs::path& log, const fs::path&) { ASSERT_EQ(::mkfifo(log.c_str(), 0600), 0); },
         "is a named pipe", fmt::format("Os {{ code: {}, message: \"No such device or address\" }}", ENXIO)},
        {"directory", [](const fs::path& log, const fs::path&) { fs::create_directory(log); }, "is a folder",
         fmt::format("Os {{ code: {}, message: \"Is a directory\" }}", EISDIR)},
        {"hard link to another name",
         [](const fs::path& log, const fs::path& elsewhere) {
             std::ofstream(elsewhere) << "";
             // Both names now lead to one file with a link count of 2, which is the number the
             // message reports.
             fs::create_hard_link(elsewhere, log);
         },
         "has 2 hard links", "MultipleHardLinks"},
    };
    for (const RefusedCase& row : cases) {
        SCOPED_TRACE(row.description);
        const fs::path elsewhere = directory / "elsewhere";
        // Works for each kind of obstacle: a link is removed itself without following it, and a
        // directory goes with its contents.
        fs::remove_all(log_path);
        fs::remove_all(elsewhere);
        row.plant(log_path, elsewhere);
        // True for the link to a file and for the hard link; false for the dangling link, the pipe
        // and the directory, where elsewhere must still be absent afterwards.
        const bool target_existed = fs::exists(elsewhere);

        std::string standard_error;
        EXPECT_EQ(install(standard_error), 101);
        EXPECT_EQ(standard_error, fmt::format("Failed to create the file logger: {} {} ({})\n", log_path.string(),
                                              row.problem, row.error_text));
        // With nothing registered, the next row can try to install without uninstalling first.
        EXPECT_EQ(spdlog::get(LOGGER_NAME), nullptr);
        // The link's target is neither created nor written.
        EXPECT_EQ(fs::exists(elsewhere), target_existed);
        if (target_existed) {
            EXPECT_EQ(fs::file_size(elsewhere), 0u);
        }
    }
}

// The folder cannot be made where a file sits in its way: the line names
// the log file it was for, and the system's reason.
TEST_F(LogFileTest, ALogFileWhoseFolderCannotBeMadeIsNamed) {
    const fs::path blocked = directory / "blocked";
    // A regular file in the middle of the path makes creating blocked/state fail with ENOTDIR.
    std::ofstream(blocked) << "";
    const fs::path file = blocked / "state" / LOG_FILE_NAME;
    ::testing::internal::CaptureStderr();
    const auto status = install_log_file(blocked / "state");
    const std::string standard_error = ::testing::internal::GetCapturedStderr();

    EXPECT_EQ(status, 101);
    EXPECT_EQ(standard_error,
              fmt::format("Failed to create the file logger: {} cannot be opened: Not a directory (Os {{ code: {}, "
                          "message: \"Not a directory\" }})\n",
                          file.string(), ENOTDIR));
}

// The start-up failures still end with status 101 when their line on
// standard error cannot be written.
TEST_F(LogFileTest, StartUpFailuresWithAnUnwritableStandardErrorStillGiveStatus101) {
    fs::create_symlink(directory / "elsewhere", log_path);
    {
        UnwritableStandardError unwritable;
        ASSERT_TRUE(unwritable.active());
        // Declared outside EXPECT_NO_THROW so it can be checked afterwards; if the call threw, it
        // would stay empty and fail that check too.
        std::optional<int> status;
        EXPECT_NO_THROW(status = install_log_file(directory));
        EXPECT_EQ(status, 101) << "refused file";
    }
    // With the link gone the same path installs normally, so the second refusal below comes from
    // the logger already being there.
    fs::remove(log_path);
    std::string standard_error;
    ASSERT_EQ(install(standard_error), std::nullopt);
    {
        UnwritableStandardError unwritable;
        ASSERT_TRUE(unwritable.active());
        std::optional<int> status;
        EXPECT_NO_THROW(status = install_log_file(directory));
        EXPECT_EQ(status, 101) << "installed twice";
    }
}

// The descriptor this process holds open on the file, found by its path.
std::optional<int> descriptor_of(const fs::path& file) {
    for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
        std::error_code error;
        // The overload with an error code lets an entry that cannot be read be skipped instead of
        // ending the search with an exception.
        const fs::path target = fs::read_symlink(entry.path(), error);
        if (!error && target == file) {
            return std::stoi(entry.path().filename().string());
        }
    }
    return std::nullopt;
}

// A record the file refuses is reported on standard error by the sink
// itself; when that fails too, nothing escapes to the logger.
TEST_F(LogFileTest, AFailedWriteIsReportedOnStandardErrorAndNothingEscapesTheSink) {
    std::string standard_error;
    ASSERT_EQ(install(standard_error), std::nullopt);
    std::vector<std::string> escaped;
    // spdlog calls this handler when a sink throws, so an empty list at the end means that the
    // sink dealt with its failures itself.
    spdlog::default_logger()->set_error_handler([&escaped](const std::string& what) { escaped.push_back(what); });
    // The log file's descriptor now points at something that cannot be written.
    const std::optional<int> fd = descriptor_of(fs::canonical(log_path));
    ASSERT_TRUE(fd.has_value());
    const int read_only = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(read_only, 0);
    // dup2 keeps the descriptor's number and changes what it refers to. The sink goes on using its
    // number, and the write fails with EBADF because the new target is open for reading only.
    ASSERT_EQ(::dup2(read_only, *fd), *fd);
    ::close(read_only);

    ::testing::internal::CaptureStderr();
    spdlog::info("lost");
    standard_error = ::testing::internal::GetCapturedStderr();
    {
        UnwritableStandardError unwritable;
        ASSERT_TRUE(unwritable.active());
        // Now both the log file and standard error refuse the text.
        EXPECT_NO_THROW(spdlog::info("lost as well"));
    }

    EXPECT_EQ(standard_error, "Failed to write to the log file: Bad file descriptor\n");
    EXPECT_TRUE(escaped.empty()) << escaped.front();
}

TEST_F(LogFileTest, AFileOwnedBySomeoneElseIsRefused) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "only root can give a file to another user";
    }
    std::ofstream(log_path) << "";
    // Root's id is 0, so a file given to 12345 belongs to somebody other than the user running the
    // test.
    ASSERT_EQ(::chown(log_path.c_str(), 12345, 12345), 0);
    std::string standard_error;
    EXPECT_EQ(install(standard_error), 101);
    EXPECT_EQ(standard_error, fmt::format("Failed to create the file logger: {} belongs to another user (NotOwnedByUser)\n",
                                          log_path.string()));
    EXPECT_EQ(fs::file_size(log_path), 0u);
}

#endif

}  // namespace
