// The bounded read on Windows: CreateFileW, GetFileSizeEx and ReadFile. The
// file is opened sharing everything, so that an editor may keep it open; a
// program that holds it without sharing (a sharing or lock violation) is
// waited out, not taken for a broken file.

#include "config/platform/read_bounded.h"

#include "base/platform/windows_api.h"

#include <algorithm>

namespace tessarune::platform {
namespace {

bool transient(DWORD code)
{
    // Conditions that can pass while the file stays as it is: another program lets go of it, or
    // handles and memory are released. Any other code ends as Failed.
    switch (code) {
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
    case ERROR_TOO_MANY_OPEN_FILES:
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
    case ERROR_NO_SYSTEM_RESOURCES: return true;
    default: return false;
    }
}

QString system_message(DWORD code)
{
    wchar_t *text = nullptr;
    // With ALLOCATE_BUFFER the system allocates the text and stores its address through the
    // pointer, hence the cast; the buffer has to go back through LocalFree once copied.
    // IGNORE_INSERTS is needed because no arguments are passed for placeholders.
    const DWORD length =
        FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                       nullptr, code, 0, reinterpret_cast<LPWSTR>(&text), 0, nullptr);
    QString message =
        length && text ? QString::fromWCharArray(text, static_cast<qsizetype>(length)).trimmed() : QString();
    if (text)
        LocalFree(text);
    if (message.isEmpty())
        message = QStringLiteral("Windows error %1").arg(code);
    return message;
}

// Takes the code as an argument so that GetLastError() is read before anything else runs; closing
// the handle on return could replace it.
BoundedRead failed(DWORD code)
{
    BoundedRead out;
    out.outcome = transient(code) ? ReadOutcome::Busy : ReadOutcome::Failed;
    out.error = system_message(code);
    return out;
}

// Owns the handle, so each return of read_bounded closes it. Not copyable, as two owners would
// close it twice.
class Handle
{
public:
    explicit Handle(HANDLE handle) : handle_(handle) {}
    ~Handle()
    {
        if (handle_ != INVALID_HANDLE_VALUE)
            CloseHandle(handle_);
    }
    Handle(const Handle &) = delete;
    Handle &operator=(const Handle &) = delete;
    HANDLE get() const { return handle_; }

private:
    HANDLE handle_;
};

} // namespace

BoundedRead read_bounded(const QString &path, qint64 max_bytes)
{
    const std::wstring name = path.toStdWString();
    const Handle file(CreateFileW(name.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                  nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (file.get() == INVALID_HANDLE_VALUE)
        return failed(GetLastError());
    BoundedRead out;
    // Checked before any read, since reading a pipe or a console could wait for data.
    if (GetFileType(file.get()) != FILE_TYPE_DISK) {
        out.outcome = ReadOutcome::NotRegular;
        return out;
    }
    LARGE_INTEGER size = {};
    if (!GetFileSizeEx(file.get(), &size))
        return failed(GetLastError());
    out.size = size.QuadPart;
    if (size.QuadPart > max_bytes) {
        out.outcome = ReadOutcome::TooLarge;
        return out;
    }

    // One byte more than the size: a file that grew is seen to have grown.
    qint64 capacity = std::min<qint64>(size.QuadPart, max_bytes) + 1;
    // With a limit of 100 and a size of 40 this is 41 bytes: 40 arrive, and the next read has room
    // for one more and finds the end.
    QByteArray bytes(capacity, Qt::Uninitialized);
    qint64 got = 0;
    for (;;) {
        if (got == capacity) {
            // The buffer is full at max_bytes + 1, so the file is over the limit. The size
            // reported here is what was read, not the file's length.
            if (capacity > max_bytes) {
                out.outcome = ReadOutcome::TooLarge;
                out.size = got;
                return out;
            }
            // With a limit of 100, 41 grows to 82 and then to 101, never further.
            capacity = std::min(capacity * 2, max_bytes + 1);
            bytes.resize(capacity);
        }
        DWORD n = 0;
        if (!ReadFile(file.get(), bytes.data() + got, static_cast<DWORD>(capacity - got), &n, nullptr))
            return failed(GetLastError());
        // At least one byte was asked for, so zero read means the end of the file.
        if (n == 0)
            break;
        got += n;
    }
    bytes.resize(got);
    out.outcome = ReadOutcome::Ok;
    out.bytes = std::move(bytes);
    out.size = got;
    return out;
}

} // namespace tessarune::platform
