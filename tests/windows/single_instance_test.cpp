// The single-instance guard's Windows file, under Wine: the lock file a
// running process holds (never removed from under it) told from one left
// behind (removed), a folder or a read-only file in its place, the pipe
// name with the user's SID, its first instance held for this user, and the
// user at the other end of a pipe.

#include "tray/platform/single_instance.h"

#include "base/platform/wide_windows.h"
#include "base/platform/windows_api.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

namespace {

namespace platform = tessarune::platform;
using platform::LeftLock;

// A fresh folder under the temporary folder, removed with what is left in it.
class Scratch
{
public:
    // The constructor makes the folder and the destructor empties and removes it, so each test
    // starts with no lock file and declares its Scratch before anything that uses the path.
    Scratch()
    {
        wchar_t base[MAX_PATH];
        GetTempPathW(MAX_PATH, base);
        // GetTempPathW returns a path that already ends in a backslash, so none is added. The
        // process id keeps parallel test processes apart, and the tick count keeps apart runs that
        // get the same id.
        folder_ = std::wstring(base) + L"tessarune-lock-" + std::to_wstring(GetCurrentProcessId()) + L"-"
                  + std::to_wstring(GetTickCount64());
        CreateDirectoryW(folder_.c_str(), nullptr);
    }
    ~Scratch()
    {
        const std::wstring lock = folder_ + L"\\tessarune.lock";
        // DeleteFileW refuses a read-only file, which one test leaves behind, so the attribute is
        // cleared first.
        SetFileAttributesW(lock.c_str(), FILE_ATTRIBUTE_NORMAL);
        // The lock path may be a file, a folder or nothing by now. Each call that does not fit
        // simply fails, and the file inside goes first because RemoveDirectoryW takes only an
        // empty folder.
        DeleteFileW((lock + L"\\inside").c_str());
        RemoveDirectoryW(lock.c_str());
        DeleteFileW(lock.c_str());
        RemoveDirectoryW(folder_.c_str());
    }
    // A copy would remove the same folder a second time, possibly while the other object still
    // uses it.
    Scratch(const Scratch &) = delete;
    Scratch &operator=(const Scratch &) = delete;

    std::wstring wide_lock() const { return folder_ + L"\\tessarune.lock"; }
    std::string lock() const { return platform::wide_to_utf8(wide_lock()); }

private:
    std::wstring folder_;
};

bool exists(const std::wstring &path)
{
    // True for a folder as well as for a file, since both have attributes.
    return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

void write(const std::wstring &path, const std::string &bytes)
{
    // The temporary stream is closed at the end of this statement, so no handle of the test's
    // stays open on the file. Binary mode keeps "\n" from becoming "\r\n", which a later
    // comparison of the content relies on.
    std::ofstream(platform::wide_to_utf8(path), std::ios::binary) << bytes;
}

TEST(WindowsSingleInstance, HeldLockIsNeverRemovedAndGoesWithItsHolder)
{
    Scratch scratch;
    std::string error;
    {
        // The inner block ends the holder's life before the last check. The reader is declared
        // after the lock and so is closed before the lock goes.
        platform::HeldLock lock;
        ASSERT_EQ(lock.create(scratch.lock(), "1234\nTessarune\nhost\n", error), platform::HeldLock::Result::Locked)
            << error;
        EXPECT_TRUE(lock.still_at_path());
        platform::HeldLock second;
        // The refused attempt must not write either: the first line read below is still "1234",
        // not "other".
        EXPECT_EQ(second.create(scratch.lock(), "other", error), platform::HeldLock::Result::Exists);
        std::string head;
        EXPECT_EQ(platform::remove_left_lock(scratch.lock(), true, head, error), LeftLock::Held);
        EXPECT_TRUE(exists(scratch.wide_lock()));
        // Readable by others all the same, as a lock file of the system's.
        std::ifstream reader(scratch.lock(), std::ios::binary);
        std::string first_line;
        std::getline(reader, first_line);
        EXPECT_EQ(first_line, "1234");
    }
    EXPECT_FALSE(exists(scratch.wide_lock()));
}

TEST(WindowsSingleInstance, LeftLockIsRemoved)
{
    Scratch scratch;
    write(scratch.wide_lock(), "999999\nTessarune\nanother-host\n");
    std::string head, error;
    EXPECT_EQ(platform::remove_left_lock(scratch.lock(), false, head, error), LeftLock::Removed) << error;
    // The content is handed back although the file itself is gone.
    EXPECT_EQ(head, "999999\nTessarune\nanother-host\n");
    EXPECT_FALSE(exists(scratch.wide_lock()));
    // Gone already is as good.
    EXPECT_EQ(platform::remove_left_lock(scratch.lock(), false, head, error), LeftLock::Removed);
    platform::HeldLock lock;
    EXPECT_EQ(lock.create(scratch.lock(), "", error), platform::HeldLock::Result::Locked) << error;
}

TEST(WindowsSingleInstance, FolderOrReadOnlyFileIsLeftAlone)
{
    Scratch scratch;
    ASSERT_TRUE(CreateDirectoryW(scratch.wide_lock().c_str(), nullptr));
    // With a file inside, the test also shows that the folder's content survives.
    write(scratch.wide_lock() + L"\\inside", "kept");
    std::string head, error;
    platform::HeldLock lock;
    EXPECT_EQ(lock.create(scratch.lock(), "", error), platform::HeldLock::Result::Exists);
    EXPECT_EQ(platform::remove_left_lock(scratch.lock(), true, head, error), LeftLock::NotAFile);
    EXPECT_TRUE(exists(scratch.wide_lock() + L"\\inside"));
    // The folder must be gone before a plain file can take the same path for the second half.
    DeleteFileW((scratch.wide_lock() + L"\\inside").c_str());
    RemoveDirectoryW(scratch.wide_lock().c_str());

    write(scratch.wide_lock(), "left");
    ASSERT_TRUE(SetFileAttributesW(scratch.wide_lock().c_str(), FILE_ATTRIBUTE_READONLY));
    EXPECT_EQ(platform::remove_left_lock(scratch.lock(), true, head, error), LeftLock::CannotRemove);
    EXPECT_FALSE(error.empty());
    EXPECT_TRUE(exists(scratch.wide_lock()));
}

TEST(WindowsSingleInstance, PipeNameCarriesTheUsersSidAndIsHeldForThisUser)
{
    const platform::ChannelNames names = platform::channel_names("0123abcd", true);
    ASSERT_EQ(names.names.size(), 1u);
    const std::string &name = names.names.front();
    // Searching backwards from position 0 can match only at the start, so this is a prefix check.
    // "S-1-" opens the text form of a SID.
    EXPECT_EQ(name.rfind("tessarune-S-1-", 0), 0u) << name;
    // Nine characters: the dash and the eight of "0123abcd".
    EXPECT_EQ(name.substr(name.size() - 9), "-0123abcd");

    // The process id keeps this claim clear of another process that holds the plain name.
    const std::string unique = name + "-" + std::to_string(GetCurrentProcessId());
    std::string error;
    platform::ChannelClaim first;
    ASSERT_TRUE(first.claim(unique, error)) << error;
    // The first object is still in scope, so it is release(), not the destructor, that must free
    // the name.
    first.release();
    platform::ChannelClaim again;
    EXPECT_TRUE(again.claim(unique, error)) << error;
}

bool running_under_wine()
{
    const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    // Only Wine's ntdll exports this function. GetModuleHandleW takes no reference, so there is
    // nothing to free.
    return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

TEST(WindowsSingleInstance, ClaimedPipeNameIsNotMadeAgain)
{
    const std::string name = "tessarune-claim-" + std::to_string(GetCurrentProcessId());
    std::string error;
    platform::ChannelClaim first;
    ASSERT_TRUE(first.claim(name, error)) << error;
    platform::ChannelClaim second;
    const bool made_again = second.claim(name, error);
    // Both conditions are needed: a second claim that succeeds on Windows goes on to fail below,
    // and a Wine that refuses it is still checked in full.
    if (made_again && running_under_wine())
        GTEST_SKIP() << "Wine does not refuse a second first instance (FILE_FLAG_FIRST_PIPE_INSTANCE); Windows does";
    // Nobody makes the name again while it is held, this user neither.
    EXPECT_FALSE(made_again);
    EXPECT_EQ(error, "the pipe name is in use already");
}

TEST(WindowsSingleInstance, PeerOfAPipeIsThisUser)
{
    std::wstring wide;
    ASSERT_TRUE(platform::utf8_to_wide("\\\\.\\pipe\\tessarune-peer-" + std::to_string(GetCurrentProcessId()), wide));
    // A client can connect as soon as the instance exists, so one thread can open both ends
    // without ConnectNamedPipe.
    const HANDLE server =
        CreateNamedPipeW(wide.c_str(), PIPE_ACCESS_DUPLEX, PIPE_TYPE_BYTE | PIPE_WAIT, 1, 0, 0, 0, nullptr);
    ASSERT_NE(server, INVALID_HANDLE_VALUE);
    const HANDLE client =
        CreateFileW(wide.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(client, INVALID_HANDLE_VALUE);
    // The flag goes with the end whose handle is passed: false for the client's, true for the
    // server's. This process holds both ends, so the peer is the same user either way.
    EXPECT_TRUE(platform::peer_is_this_user(reinterpret_cast<std::intptr_t>(client), false));
    EXPECT_TRUE(platform::peer_is_this_user(reinterpret_cast<std::intptr_t>(server), true));
    // Not a pipe at all: nobody to trust.
    EXPECT_FALSE(platform::peer_is_this_user(reinterpret_cast<std::intptr_t>(INVALID_HANDLE_VALUE), false));
    CloseHandle(client);
    CloseHandle(server);
}

} // namespace
