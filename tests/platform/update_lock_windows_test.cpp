// The machine-wide update lock on Windows: a named mutex in the Global
// namespace. One holder at a time; a holder that ends without releasing it
// (killed, crashed) leaves it to the next program; a name held by something
// that cannot be locked is a refusal, never an update without the lock. Each
// test has a mutex name of its own, so none touches the machine's real lock.

#include "platform/process/mutex_update_lock.h"

#include <windows.h>
#include <sddl.h>

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace {

enum class Outcome { Held, HeldElsewhere, Refused, Unavailable };

Outcome outcome_of(const UpdateLockResult& result) {
    if (std::holds_alternative<UpdateLockResult::Held>(result.value)) return Outcome::Held;
    if (std::holds_alternative<UpdateLockResult::HeldElsewhere>(result.value)) return Outcome::HeldElsewhere;
    if (std::holds_alternative<UpdateLockResult::Refused>(result.value)) return Outcome::Refused;
    return Outcome::Unavailable;
}

std::wstring test_mutex_name() {
    const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
    return L"Global\\pelk-mic-updater-test-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
           std::wstring(test->name(), test->name() + std::strlen(test->name()));
}

// A mutex belongs to a thread, and the same thread may take it twice: each
// taker here is a thread of its own, as each program's worker is.
Outcome try_on_another_thread(UpdateLock& lock) {
    Outcome outcome = Outcome::Unavailable;
    std::thread([&] {
        auto result = lock.try_acquire();
        outcome = outcome_of(result);
    }).join();  // a hold taken here is released before the thread ends
    return outcome;
}

std::string narrow(const std::wstring& ascii) { return std::string(ascii.begin(), ascii.end()); }

TEST(UpdateLockWindows, OneHolderAtATimeAndFreeOnceReleased) {
    platform::MutexUpdateLock lock(test_mutex_name());
    auto held = lock.try_acquire();
    ASSERT_EQ(outcome_of(held), Outcome::Held);
    EXPECT_EQ(try_on_another_thread(lock), Outcome::HeldElsewhere);
    // The refused program's log names the mutex, for whoever looks for its holder.
    std::string named;
    std::thread([&] {
        auto result = lock.try_acquire();
        if (auto* elsewhere = std::get_if<UpdateLockResult::HeldElsewhere>(&result.value)) named = elsewhere->lock;
    }).join();
    EXPECT_EQ(named, narrow(test_mutex_name()));
    held = {};
    EXPECT_EQ(try_on_another_thread(lock), Outcome::Held);
}

TEST(UpdateLockWindows, AHolderThatEndsWithoutReleasingBlocksNobody) {
    platform::MutexUpdateLock lock(test_mutex_name());
    // The holder's thread ends with the mutex still taken, as a killed
    // program's would: the system marks it abandoned.
    std::thread([&] {
        auto result = lock.try_acquire();
        ASSERT_EQ(outcome_of(result), Outcome::Held);
        auto& held = std::get<UpdateLockResult::Held>(result.value);
        (void)held.hold.release();  // never released, never closed
    }).join();
    EXPECT_EQ(try_on_another_thread(lock), Outcome::Held);
}

// Whoever made the object that holds the name may be updating under it.
TEST(UpdateLockWindows, ANameHeldByWhatCannotBeLockedIsARefusal) {
    const std::wstring name = test_mutex_name();
    struct Case {
        const char* what;
        std::function<HANDLE()> make;
    };
    const std::vector<Case> cases{
        {"an event", [&] { return CreateEventW(nullptr, TRUE, FALSE, name.c_str()); }},
        {"a semaphore", [&] { return CreateSemaphoreW(nullptr, 1, 1, name.c_str()); }},
        {"a mutex whose security lets nobody in",
         [&] {
             PSECURITY_DESCRIPTOR deny_all = nullptr;
             if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(L"D:", SDDL_REVISION_1, &deny_all, nullptr)) {
                 return HANDLE{nullptr};
             }
             SECURITY_ATTRIBUTES attributes{sizeof(SECURITY_ATTRIBUTES), deny_all, FALSE};
             HANDLE mutex = CreateMutexW(&attributes, FALSE, name.c_str());
             LocalFree(deny_all);
             return mutex;
         }},
    };
    for (const auto& [what, make] : cases) {
        SCOPED_TRACE(what);
        HANDLE squatter = make();
        ASSERT_NE(squatter, nullptr);
        platform::MutexUpdateLock lock(name);
        const auto result = lock.try_acquire();
        EXPECT_EQ(outcome_of(result), Outcome::Refused);
        if (const auto* refused = std::get_if<UpdateLockResult::Refused>(&result.value)) {
            EXPECT_NE(refused->reason.find(narrow(name)), std::string::npos) << refused->reason;
        }
        CloseHandle(squatter);
        // Gone with its last handle: the name is ours to lock again.
        EXPECT_EQ(try_on_another_thread(lock), Outcome::Held);
    }
}

}  // namespace
