// Process-wide shell settings on Windows. The function is looked up at run
// time, so that a system without it only makes the call report false instead
// of keeping the program from starting. The DPI awareness is the manifest's
// (tessarune.manifest): a SetProcessDpiAwareness call here would run before
// Qt's and pin the process to the primary monitor's scaling, so that menus
// and dialogs were stretched, blurred, on any other monitor.

#include "tray/platform/shell.h"

#include "base/platform/wide_windows.h"
#include "base/platform/windows_api.h"

#include <cstdio>
#include <memory>
#include <optional>
#include <type_traits>

namespace tessarune::platform {
namespace {

// HRESULT SetCurrentProcessExplicitAppUserModelID(PCWSTR AppID);
using SetAppIdFunction = HRESULT(WINAPI *)(const wchar_t *);

struct LibraryFreer
{
    void operator()(HMODULE module) const noexcept { FreeLibrary(module); }
};
using Library = std::unique_ptr<std::remove_pointer_t<HMODULE>, LibraryFreer>;

// Only from the system folder: a copy beside the executable must not be
// picked up instead.
Library load_system_library(const wchar_t *name)
{
    return Library(LoadLibraryExW(name, nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32));
}

template <typename Function>
Function find_function(const Library &library, const char *name)
{
    if (!library)
        return nullptr;
    const FARPROC address = GetProcAddress(library.get(), name);
    if (address == nullptr)
        return nullptr;
    // Through void(*)(), the one function type GCC accepts converting to any
    // other without -Wcast-function-type.
    return reinterpret_cast<Function>(reinterpret_cast<void (*)()>(address));
}

// An empty identifier is no identifier: it is refused before the shell sees it.
bool id_to_wide(const std::string &aumid, std::wstring &out)
{
    return !aumid.empty() && utf8_to_wide(aumid, out);
}

// What a call answered: nullopt when the function is missing.
using Answer = std::optional<HRESULT>;

Answer call_set_app_user_model_id(const std::wstring &id)
{
    // The program links shell32 anyway, so releasing this reference never
    // unloads it and the identifier stays with the process.
    const Library shell32 = load_system_library(L"shell32.dll");
    const auto set_id = find_function<SetAppIdFunction>(shell32, "SetCurrentProcessExplicitAppUserModelID");
    if (set_id == nullptr)
        return std::nullopt;
    return set_id(id.c_str());
}

void report(std::vector<std::string> &lines, const char *call, const Answer &answer)
{
    if (answer && *answer == S_OK)
        return;
    if (!answer) {
        lines.push_back(std::string(call) + " is missing; carrying on without it");
        return;
    }
    char code[16];
    std::snprintf(code, sizeof code, "0x%08lX", static_cast<unsigned long>(*answer));
    lines.push_back(std::string(call) + " failed (HRESULT " + code + "); carrying on without it");
}

} // namespace

bool set_app_user_model_id(const std::string &aumid)
{
    std::wstring id;
    if (!id_to_wide(aumid, id))
        return false;
    const Answer answer = call_set_app_user_model_id(id);
    return answer && *answer == S_OK;
}

std::vector<std::string> apply_shell_settings(const std::string &aumid)
{
    std::vector<std::string> lines;
    std::wstring id;
    if (id_to_wide(aumid, id))
        report(lines, "SetCurrentProcessExplicitAppUserModelID", call_set_app_user_model_id(id));
    else
        lines.push_back("the application user model id is not valid UTF-8; not set");
    return lines;
}

} // namespace tessarune::platform
