// Process-wide shell settings on Windows. Both functions are looked up at run
// time, so that a system without them (or without shcore.dll) only makes the
// call report false instead of keeping the program from starting.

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
// HRESULT SetProcessDpiAwareness(PROCESS_DPI_AWARENESS value);
using SetDpiAwarenessFunction = HRESULT(WINAPI *)(int);
// PROCESS_SYSTEM_DPI_AWARE
constexpr int SYSTEM_DPI_AWARE = 1;

struct LibraryFreer
{
    void operator()(HMODULE module) const noexcept { FreeLibrary(module); }
};
using Library = std::unique_ptr<std::remove_pointer_t<HMODULE>, LibraryFreer>;

// Only from the system folder: shcore.dll is not a known DLL everywhere, and
// a copy beside the executable must not be picked up instead.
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

Answer call_set_system_dpi_aware()
{
    const Library shcore = load_system_library(L"shcore.dll");
    const auto set_awareness = find_function<SetDpiAwarenessFunction>(shcore, "SetProcessDpiAwareness");
    if (set_awareness == nullptr)
        return std::nullopt;
    return set_awareness(SYSTEM_DPI_AWARE);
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

bool set_system_dpi_aware()
{
    const Answer answer = call_set_system_dpi_aware();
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
    report(lines, "SetProcessDpiAwareness", call_set_system_dpi_aware());
    return lines;
}

bool has_graphical_session()
{
    // An interactive Windows session always has a desktop with a notification area.
    return true;
}

} // namespace tessarune::platform
