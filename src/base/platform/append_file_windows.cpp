#include "base/platform/append_file.h"

#include "base/platform/windows_api.h"

#include <QDir>

namespace tessarune::platform {
namespace {

HANDLE as_handle(std::intptr_t handle)
{
    return reinterpret_cast<HANDLE>(handle);
}

std::wstring native_path(const QString &path)
{
    return QDir::toNativeSeparators(path).toStdWString();
}

// Others may read, append, move the file aside and delete it while it is open
// here: the log's rotation in another process renames it.
constexpr DWORD SHARE_ALL = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

} // namespace

std::unique_ptr<AppendFile> AppendFile::open(const QString &path)
{
    // FILE_APPEND_DATA without FILE_WRITE_DATA: the system puts every write at
    // the end of the file, atomically, wherever this handle's position is.
    const HANDLE handle = CreateFileW(native_path(path).c_str(), FILE_APPEND_DATA | FILE_READ_ATTRIBUTES | SYNCHRONIZE,
                                      SHARE_ALL, nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE)
        return nullptr;
    return std::unique_ptr<AppendFile>(new AppendFile(reinterpret_cast<std::intptr_t>(handle)));
}

AppendFile::~AppendFile()
{
    CloseHandle(as_handle(handle_));
}

bool AppendFile::append(QByteArrayView bytes)
{
    const char *data = bytes.data();
    qsizetype left = bytes.size();
    while (left > 0) {
        const DWORD chunk = left > 0x40000000 ? DWORD{0x40000000} : static_cast<DWORD>(left);
        DWORD written = 0;
        if (!WriteFile(as_handle(handle_), data, chunk, &written, nullptr) || written == 0)
            return false;
        data += written;
        left -= written;
    }
    return true;
}

qint64 AppendFile::size() const
{
    LARGE_INTEGER size{};
    if (!GetFileSizeEx(as_handle(handle_), &size))
        return -1;
    return size.QuadPart;
}

bool AppendFile::is_at(const QString &path) const
{
    BY_HANDLE_FILE_INFORMATION mine{};
    if (!GetFileInformationByHandle(as_handle(handle_), &mine))
        return false;
    // No access asked for: enough to read the file's identity, whoever holds it.
    const HANDLE named =
        CreateFileW(native_path(path).c_str(), 0, SHARE_ALL, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (named == INVALID_HANDLE_VALUE)
        return false;
    BY_HANDLE_FILE_INFORMATION other{};
    const bool read = GetFileInformationByHandle(named, &other) != 0;
    CloseHandle(named);
    return read && mine.dwVolumeSerialNumber == other.dwVolumeSerialNumber
           && mine.nFileIndexHigh == other.nFileIndexHigh && mine.nFileIndexLow == other.nFileIndexLow;
}

} // namespace tessarune::platform
