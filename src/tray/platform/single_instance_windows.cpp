// The single-instance guard on Windows: the lock file is held open as the
// system's own lock files are (readable by all, neither writable nor
// removable by anyone else) for as long as its process lives, and Windows
// closes it when the process ends, however it ends; the
// channel is a pipe whose name carries the user's SID and whose first
// instance is made with a security descriptor for that user alone; a peer's
// user is read from its process's token.

#include "tray/platform/single_instance.h"

#include "base/platform/wide_windows.h"
#include "base/platform/windows_api.h"

#include <sddl.h>

#include <memory>
#include <vector>

namespace tessarune::platform {
namespace {

constexpr DWORD HEAD_BYTES = 256;

struct HandleCloser
{
    void operator()(HANDLE handle) const noexcept
    {
        if (handle && handle != INVALID_HANDLE_VALUE)
            CloseHandle(handle);
    }
};
using Handle = std::unique_ptr<void, HandleCloser>;

struct LocalFreer
{
    void operator()(void *memory) const noexcept { LocalFree(memory); }
};

HANDLE to_handle(std::intptr_t native)
{
    return reinterpret_cast<HANDLE>(native);
}

std::string error_text(DWORD code)
{
    wchar_t *text = nullptr;
    const DWORD length =
        FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                       nullptr, code, 0, reinterpret_cast<wchar_t *>(&text), 0, nullptr);
    const std::unique_ptr<void, LocalFreer> owned(text);
    std::wstring message = length ? std::wstring(text, length) : std::wstring();
    while (!message.empty() && (message.back() == L'\n' || message.back() == L'\r' || message.back() == L' '))
        message.pop_back();
    return message.empty() ? "error " + std::to_string(code) : wide_to_utf8(message);
}

// The SID of the user a process runs as; empty when it cannot be read.
std::vector<unsigned char> process_user(HANDLE process)
{
    HANDLE token = nullptr;
    if (!OpenProcessToken(process, TOKEN_QUERY, &token))
        return {};
    const Handle owned(token);
    DWORD size = 0;
    GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    std::vector<unsigned char> buffer(size);
    if (size == 0 || !GetTokenInformation(token, TokenUser, buffer.data(), size, &size))
        return {};
    const PSID sid = reinterpret_cast<TOKEN_USER *>(buffer.data())->User.Sid;
    std::vector<unsigned char> out(GetLengthSid(sid));
    if (!CopySid(static_cast<DWORD>(out.size()), out.data(), sid))
        return {};
    return out;
}

std::wstring sid_text(std::vector<unsigned char> &sid)
{
    wchar_t *text = nullptr;
    if (sid.empty() || !ConvertSidToStringSidW(sid.data(), &text))
        return {};
    const std::unique_ptr<void, LocalFreer> owned(text);
    return text;
}

bool same_file(HANDLE a, HANDLE b)
{
    BY_HANDLE_FILE_INFORMATION one{}, two{};
    return GetFileInformationByHandle(a, &one) && GetFileInformationByHandle(b, &two)
           && one.dwVolumeSerialNumber == two.dwVolumeSerialNumber && one.nFileIndexHigh == two.nFileIndexHigh
           && one.nFileIndexLow == two.nFileIndexLow;
}

// Deletes the file a handle with DELETE access is open on, when it closes.
bool delete_by_handle(HANDLE file, DWORD &error)
{
    FILE_DISPOSITION_INFO info{};
    info.DeleteFile = TRUE;
    if (SetFileInformationByHandle(file, FileDispositionInfo, &info, sizeof info))
        return true;
    error = GetLastError();
    return false;
}

} // namespace

HeldLock::Result HeldLock::create(const std::string &path, std::string_view contents, std::string &error)
{
    release();
    std::wstring wide;
    if (!utf8_to_wide(path, wide)) {
        error = "the path is not valid UTF-8";
        return Result::Failed;
    }
    // Readable by all, neither writable nor removable by anyone else. No
    // DELETE access of its own: a reader would have to share deletion.
    HANDLE file = CreateFileW(wide.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_NEW,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        const DWORD code = GetLastError();
        // A folder in its place, or a file on its way out, answers "access denied".
        if (code == ERROR_FILE_EXISTS || code == ERROR_ALREADY_EXISTS
            || GetFileAttributesW(wide.c_str()) != INVALID_FILE_ATTRIBUTES)
            return Result::Exists;
        error = error_text(code);
        return Result::Failed;
    }
    std::string_view rest = contents;
    while (!rest.empty()) {
        DWORD written = 0;
        if (!WriteFile(file, rest.data(), static_cast<DWORD>(rest.size()), &written, nullptr) || written == 0)
            break; // a full disk leaves the note short; the lock is held all the same
        rest.remove_prefix(written);
    }
    path_ = path;
    native_ = reinterpret_cast<std::intptr_t>(file);
    return Result::Locked;
}

bool HeldLock::still_at_path() const
{
    std::wstring wide;
    if (!held() || !utf8_to_wide(path_, wide))
        return false;
    // No access asked for: this open never conflicts with the lock's own.
    const Handle there(CreateFileW(wide.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                   OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    return there.get() != INVALID_HANDLE_VALUE && same_file(to_handle(native_), there.get());
}

void HeldLock::release()
{
    if (!held())
        return;
    const bool ours = still_at_path();
    CloseHandle(to_handle(native_));
    native_ = NONE;
    std::wstring wide;
    if (ours && utf8_to_wide(path_, wide))
        DeleteFileW(wide.c_str());
}

LeftLock remove_left_lock(const std::string &path, bool, std::string &head, std::string &error)
{
    head.clear();
    std::wstring wide;
    if (!utf8_to_wide(path, wide)) {
        error = "the path is not valid UTF-8";
        return LeftLock::CannotRemove;
    }
    const DWORD attributes = GetFileAttributesW(wide.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        const DWORD code = GetLastError();
        if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND)
            return LeftLock::Removed;
        error = error_text(code);
        return LeftLock::CannotRemove;
    }
    if (attributes & FILE_ATTRIBUTE_DIRECTORY)
        return LeftLock::NotAFile;
    // A running process holds its lock without sharing writes: asking to
    // write meets a sharing violation exactly then. Once this handle is
    // open, nobody can take the file for a lock of theirs, and it is
    // removed through the handle, so the file removed is the one looked at.
    const Handle file(CreateFileW(wide.c_str(), GENERIC_READ | GENERIC_WRITE | DELETE,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                  FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (file.get() == INVALID_HANDLE_VALUE) {
        const DWORD code = GetLastError();
        if (code == ERROR_SHARING_VIOLATION)
            return LeftLock::Held;
        if (code == ERROR_FILE_NOT_FOUND)
            return LeftLock::Removed;
        error = error_text(code); // a read-only file, for one
        return LeftLock::CannotRemove;
    }
    char bytes[HEAD_BYTES];
    DWORD read = 0;
    if (ReadFile(file.get(), bytes, sizeof bytes, &read, nullptr) && read > 0)
        head.assign(bytes, read);
    DWORD code = 0;
    if (!delete_by_handle(file.get(), code)) {
        error = error_text(code);
        return LeftLock::CannotRemove;
    }
    return LeftLock::Removed;
}

ChannelNames channel_names(std::string_view key, bool)
{
    ChannelNames out;
    std::vector<unsigned char> user = process_user(GetCurrentProcess());
    const std::wstring sid = sid_text(user);
    if (sid.empty()) {
        out.passed_over.push_back("the pipe: the user's SID cannot be read");
        return out;
    }
    out.names.push_back("tessarune-" + wide_to_utf8(sid) + "-" + std::string(key));
    return out;
}

bool ChannelClaim::claim(const std::string &name, std::string &error)
{
    release();
    std::wstring wide;
    std::vector<unsigned char> user = process_user(GetCurrentProcess());
    const std::wstring sid = sid_text(user);
    if (!utf8_to_wide(name, wide) || sid.empty()) {
        error = "the user's SID cannot be read";
        return false;
    }
    // This user alone, nobody else, and no ACE inherited from anywhere.
    const std::wstring sddl = L"D:P(A;;GA;;;" + sid + L")";
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &descriptor, nullptr)) {
        error = error_text(GetLastError());
        return false;
    }
    const std::unique_ptr<void, LocalFreer> owned(descriptor);
    SECURITY_ATTRIBUTES attributes{sizeof(SECURITY_ATTRIBUTES), descriptor, FALSE};
    // The same kind of pipe as the server's own instances, which join it.
    HANDLE pipe = CreateNamedPipeW(
        (L"\\\\.\\pipe\\" + wide).c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
        PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT, PIPE_UNLIMITED_INSTANCES, 0, 0, 3000, &attributes);
    if (pipe == INVALID_HANDLE_VALUE) {
        const DWORD code = GetLastError();
        error = code == ERROR_ACCESS_DENIED ? "the pipe name is in use already" : error_text(code);
        return false;
    }
    native_ = reinterpret_cast<std::intptr_t>(pipe);
    return true;
}

void ChannelClaim::release()
{
    if (native_ == -1)
        return;
    CloseHandle(to_handle(native_));
    native_ = -1;
}

bool peer_is_this_user(std::intptr_t descriptor, bool listening)
{
    ULONG pid = 0;
    const HANDLE pipe = to_handle(descriptor);
    if (!(listening ? GetNamedPipeClientProcessId(pipe, &pid) : GetNamedPipeServerProcessId(pipe, &pid)))
        return false;
    const Handle process(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
    if (!process)
        return false;
    const std::vector<unsigned char> theirs = process_user(process.get());
    const std::vector<unsigned char> mine = process_user(GetCurrentProcess());
    return !theirs.empty() && theirs.size() == mine.size()
           && EqualSid(const_cast<unsigned char *>(theirs.data()), const_cast<unsigned char *>(mine.data()));
}

} // namespace tessarune::platform
