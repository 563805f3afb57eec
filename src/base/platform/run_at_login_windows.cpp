// Start at login on Windows: the per-user "Run" value, written through the
// wide-character registry API so that any path survives unchanged.

#include "base/platform/run_at_login.h"
#include "base/platform/run_at_login_windows_detail.h"

#include "base/failure.h"
#include "base/platform/wide_windows.h"

#include <memory>
#include <type_traits>

namespace tessarune::platform::detail {
namespace {

struct KeyCloser
{
    void operator()(HKEY key) const noexcept { RegCloseKey(key); }
};
using UniqueKey = std::unique_ptr<std::remove_pointer_t<HKEY>, KeyCloser>;

struct LocalFreer
{
    void operator()(wchar_t *buffer) const noexcept { LocalFree(buffer); }
};

// MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US): the log is English, so the
// system message is asked for in English first and in the user's language
// only when the English table is not installed.
constexpr DWORD ENGLISH_US = 0x0409;

std::wstring system_message(DWORD code, DWORD language)
{
    wchar_t *raw = nullptr;
    // With ALLOCATE_BUFFER the "buffer" argument receives a pointer to the
    // allocated text, hence the cast of the pointer's address.
    const DWORD length =
        FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                       nullptr, code, language, reinterpret_cast<wchar_t *>(&raw), 0, nullptr);
    const std::unique_ptr<wchar_t, LocalFreer> owner(raw);
    if (length == 0 || raw == nullptr)
        return {};
    std::wstring text(raw, length);
    while (!text.empty() && (text.back() == L'\r' || text.back() == L'\n' || text.back() == L' '))
        text.pop_back();
    return text;
}

} // namespace

std::string describe_win32_error(std::string_view operation, DWORD code)
{
    std::wstring message = system_message(code, ENGLISH_US);
    if (message.empty())
        message = system_message(code, 0);
    std::string text(operation);
    text += " failed: Win32 error ";
    text += std::to_string(code);
    text += ": ";
    text += message.empty() ? std::string("no system description") : wide_to_utf8(message);
    return text;
}

bool apply_run_at_login_in_key(HKEY key, bool enable, const std::string &exe_path, std::string *error)
{
    const std::string value_name = wide_to_utf8(RUN_VALUE_NAME);
    if (!enable) {
        const LSTATUS status = RegDeleteValueW(key, RUN_VALUE_NAME);
        if (status == ERROR_SUCCESS || status == ERROR_FILE_NOT_FOUND)
            return true;
        return fail_with(error,
                         describe_win32_error("delete registry value " + value_name, static_cast<DWORD>(status)));
    }

    // A NUL inside the path would cut the REG_SZ text short without notice.
    if (exe_path.empty() || exe_path.find('\0') != std::string::npos)
        return fail_with(error,
                         "set registry value " + value_name + " failed: the executable path is empty or contains NUL");
    std::wstring path;
    if (!utf8_to_wide(exe_path, path))
        return fail_with(error, "set registry value " + value_name + " failed: the executable path is not valid UTF-8");
    // Quoted so that the shell does not split a path with spaces.
    const std::wstring data = L"\"" + path + L"\"";
    // REG_SZ counts bytes and includes the terminating NUL.
    const std::size_t bytes = (data.size() + 1) * sizeof(wchar_t);
    if (bytes > static_cast<std::size_t>(MAXDWORD))
        return fail_with(error, "set registry value " + value_name + " failed: the executable path is too long");
    const LSTATUS status = RegSetValueExW(key, RUN_VALUE_NAME, 0, REG_SZ, reinterpret_cast<const BYTE *>(data.c_str()),
                                          static_cast<DWORD>(bytes));
    if (status != ERROR_SUCCESS)
        return fail_with(error, describe_win32_error("set registry value " + value_name, static_cast<DWORD>(status)));
    return true;
}

bool apply_run_at_login_under(HKEY root, const wchar_t *subkey, bool enable, const std::string &exe_path,
                              std::string *error)
{
    HKEY raw = nullptr;
    LSTATUS status;
    if (enable) {
        // Create rather than only open: the Run key exists on a normal
        // installation, but a fresh or trimmed profile can lack it, and the
        // entry should appear anyway. An existing key is simply opened.
        status =
            RegCreateKeyExW(root, subkey, 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, nullptr, &raw, nullptr);
    } else {
        // Nothing to remove when the key itself is missing; creating it just
        // to find no value there would leave a trace behind.
        status = RegOpenKeyExW(root, subkey, 0, KEY_ALL_ACCESS, &raw);
        if (status == ERROR_FILE_NOT_FOUND)
            return true;
    }
    if (status != ERROR_SUCCESS)
        return fail_with(error,
                         describe_win32_error("open registry key " + wide_to_utf8(subkey), static_cast<DWORD>(status)));
    const UniqueKey key(raw);
    return apply_run_at_login_in_key(key.get(), enable, exe_path, error);
}

} // namespace tessarune::platform::detail

namespace tessarune::platform {

bool apply_run_at_login(bool enable, const std::string &exe_path, std::string *error, const std::string &)
{
    return detail::apply_run_at_login_under(HKEY_CURRENT_USER, detail::RUN_SUBKEY, enable, exe_path, error);
}

} // namespace tessarune::platform
