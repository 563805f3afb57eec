// The Windows-only platform files, cross-built and run under Wine: the
// start-at-login Run value and the two start-up shell calls.
//
// Besides the test run, the program has two modes for the driver script,
// which checks the registry from outside with `wine reg query`:
//   --set-run-entry PATH   write the entry for PATH and leave it there
//   --clear-run-entry      remove the entry again

#include "base/platform/run_at_login.h"
#include "base/platform/run_at_login_windows_detail.h"
#include "tray/platform/shell.h"
#include "base/platform/wide_windows.h"

#include <shellapi.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

namespace {

namespace platform = tessarune::platform;
namespace detail = tessarune::platform::detail;

// The real start-at-login key, below HKEY_CURRENT_USER. Tests that call
// platform::apply_run_at_login change this one; those that call the detail functions pass a root,
// key or handle of their own and work in the scratch key.
constexpr const wchar_t *RUN_SUBKEY = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";
constexpr const wchar_t *value_name = L"Tessarune";
// Where the tests that aim the entry at a key of their own work.
constexpr const wchar_t *scratch_parent = L"Software\\Tessarune-tests";
// It lies below scratch_parent, so deleting the parent's tree after a test removes this key too.
constexpr const wchar_t *scratch_subkey = L"Software\\Tessarune-tests\\Run";

// unique_ptr calls the deleter only for a non-null handle, so an empty UniqueKey can stand for a
// key that was not opened.
struct KeyCloser
{
    void operator()(HKEY key) const noexcept { RegCloseKey(key); }
};
using UniqueKey = std::unique_ptr<std::remove_pointer_t<HKEY>, KeyCloser>;

// Opens an existing key and never creates one. Any failure gives null, so a missing key and a
// refused one look the same to the caller.
UniqueKey open_key(const wchar_t *subkey, REGSAM access)
{
    HKEY raw = nullptr;
    if (RegOpenKeyExW(HKEY_CURRENT_USER, subkey, 0, access, &raw) != ERROR_SUCCESS)
        return nullptr;
    return UniqueKey(raw);
}

// Opens the key if it exists; otherwise creates it, along with any missing levels above it.
UniqueKey create_key(const wchar_t *subkey)
{
    HKEY raw = nullptr;
    if (RegCreateKeyExW(HKEY_CURRENT_USER, subkey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &raw, nullptr)
        != ERROR_SUCCESS)
        return nullptr;
    return UniqueKey(raw);
}

// A registry value as stored, with its type and termination kept apart from the text so that tests
// can check each of them.
struct StoredValue
{
    DWORD type = REG_NONE;
    std::wstring text; // without the terminating NUL
    bool nul_terminated = false;
};

// Reads the raw bytes, so that a wrong type or a byte count without the
// terminating NUL shows; RegGetValueW would quietly repair both.
std::optional<StoredValue> read_value(const wchar_t *subkey, const wchar_t *name = value_name)
{
    // Nullopt covers a missing key, a missing value and a failed read alike; the tests use it as
    // "no entry".
    const UniqueKey key = open_key(subkey, KEY_QUERY_VALUE);
    if (!key)
        return std::nullopt;
    DWORD type = REG_NONE;
    DWORD bytes = 0;
    // With no buffer the call only reports the type and the size, in bytes and not in characters.
    if (RegQueryValueExW(key.get(), name, nullptr, &type, nullptr, &bytes) != ERROR_SUCCESS)
        return std::nullopt;
    // The spare unit leaves room for an odd byte count: 5 bytes give 5 / 2 + 1 = 3 units, or 6
    // bytes. The size passed to the second call is still the one reported by the first.
    std::wstring buffer(bytes / sizeof(wchar_t) + 1, L'\0');
    if (RegQueryValueExW(key.get(), name, nullptr, &type, reinterpret_cast<BYTE *>(buffer.data()), &bytes)
        != ERROR_SUCCESS)
        return std::nullopt;
    StoredValue value;
    value.type = type;
    // Cuts the spare unit off again; otherwise its zero would pass for a stored terminator.
    buffer.resize(bytes / sizeof(wchar_t));
    // This looks at the bytes alone, whatever the type. A REG_DWORD of 7 is the units 7 and 0 and
    // so counts as terminated, which is why the tests compare the type as well.
    value.nul_terminated = bytes % sizeof(wchar_t) == 0 && !buffer.empty() && buffer.back() == L'\0';
    if (value.nul_terminated)
        buffer.pop_back();
    value.text = buffer;
    return value;
}

// MAXDWORD marks a key that cannot be opened or queried; zero would be taken for a key without
// values.
DWORD value_count(const wchar_t *subkey)
{
    const UniqueKey key = open_key(subkey, KEY_QUERY_VALUE);
    DWORD count = 0;
    if (!key
        || RegQueryInfoKeyW(key.get(), nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &count, nullptr, nullptr,
                            nullptr, nullptr)
               != ERROR_SUCCESS)
        return MAXDWORD;
    return count;
}

// Ignores a missing key or value, so it can run before and after any test. It opens the key
// without creating it, and KEY_SET_VALUE is the right that deleting a value needs.
void remove_entry()
{
    if (const UniqueKey key = open_key(RUN_SUBKEY, KEY_SET_VALUE))
        RegDeleteValueW(key.get(), value_name);
}

bool key_exists(const wchar_t *subkey)
{
    return open_key(subkey, KEY_QUERY_VALUE) != nullptr;
}

// The description must name the operation and the code, and carry the
// system's text for it after the code.
void expect_description(const std::string &error, const std::string &operation, DWORD code)
{
    EXPECT_NE(error.find(operation), std::string::npos) << error;
    // For code 5 the marker is "Win32 error 5: ", and what follows it is taken as the system's
    // text.
    const std::string marker = "Win32 error " + std::to_string(code) + ": ";
    const auto at = error.find(marker);
    // Without the marker there is no position to cut at. The assertion leaves only this helper;
    // the calling test goes on.
    ASSERT_NE(at, std::string::npos) << error;
    const std::string message = error.substr(at + marker.size());
    EXPECT_FALSE(message.empty()) << error;
    EXPECT_EQ(message.find("no system description"), std::string::npos) << error;
    // System messages from Windows usually end in a line break, which must not reach the
    // description.
    EXPECT_NE(message.back(), '\n') << error;
}

// Makes sure no test leaves the entry behind, whatever it did.
class NoEntryLeftBehind : public testing::Environment
{
public:
    // Runs once before the first test and clears an entry that an interrupted run may have left.
    void SetUp() override { remove_entry(); }
    void TearDown() override
    {
        if (read_value(RUN_SUBKEY)) {
            // The failure is recorded first and the entry removed after it, so even a failing run
            // leaves the key without it.
            ADD_FAILURE() << "the Run value Tessarune outlived the tests";
            remove_entry();
        }
        EXPECT_FALSE(key_exists(scratch_parent)) << "the scratch key outlived the tests";
    }
};

// Each test starts and ends without the entry, so a value found in a test was written by that
// test. If the assertion in SetUp fails, GoogleTest skips the test body, but TearDown still runs.
class RunEntry : public testing::Test
{
protected:
    void SetUp() override
    {
        remove_entry();
        ASSERT_FALSE(read_value(RUN_SUBKEY));
    }
    void TearDown() override
    {
        remove_entry();
        // One test writes this neighbour value. Removing it here covers the case where an
        // assertion ends that test early.
        if (const UniqueKey run = open_key(RUN_SUBKEY, KEY_SET_VALUE))
            RegDeleteValueW(run.get(), L"Tessarune-tests-neighbour");
        // RegDeleteKeyW refuses a key that still has subkeys, so the tree goes first. Both results
        // are ignored, because most tests never create the scratch key.
        RegDeleteTreeW(HKEY_CURRENT_USER, scratch_parent);
        RegDeleteKeyW(HKEY_CURRENT_USER, scratch_parent);
        EXPECT_FALSE(read_value(RUN_SUBKEY));
    }
};

// --- Enabling writes one quoted REG_SZ value, whatever the path holds ---

struct PathCase
{
    const char *name;
    std::string utf8;
    std::wstring stored; // the expected registry text, quotes included
};

// GoogleTest finds this overload by argument type and prints the case's name in its messages in
// place of the raw bytes of the struct.
void PrintTo(const PathCase &c, std::ostream *out)
{
    *out << c.name;
}

// Takes the clean start and end from RunEntry and adds the path as a parameter, so each test below
// runs once for every PathCase.
class RunEntryPath : public RunEntry, public testing::WithParamInterface<PathCase>
{};

TEST_P(RunEntryPath, EnableStoresQuotedPathAsRegSz)
{
    const PathCase &c = GetParam();
    // Other programs may have values in this key, so the test compares counts before and after and
    // expects no fixed number.
    const DWORD values_before = value_count(RUN_SUBKEY);
    std::string error;
    ASSERT_TRUE(platform::apply_run_at_login(true, c.utf8, &error)) << error;
    EXPECT_TRUE(error.empty()) << error;

    const auto stored = read_value(RUN_SUBKEY);
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->type, static_cast<DWORD>(REG_SZ));
    EXPECT_TRUE(stored->nul_terminated) << "the byte count must include the terminating NUL";
    // Compares with a UTF-16 literal, independently of the program's converter. The next check
    // goes back through wide_to_utf8, and by itself would miss two conversion errors that cancel
    // out.
    EXPECT_TRUE(stored->text == c.stored) << platform::wide_to_utf8(stored->text);
    EXPECT_EQ(platform::wide_to_utf8(stored->text), "\"" + c.utf8 + "\"");
    EXPECT_EQ(value_count(RUN_SUBKEY), values_before + 1) << "exactly one value, named Tessarune, is added";
}

// Checks that the entry exists before disabling it; otherwise the final check would also pass if
// enabling had written nothing.
TEST_P(RunEntryPath, DisableRemovesIt)
{
    const PathCase &c = GetParam();
    std::string error;
    ASSERT_TRUE(platform::apply_run_at_login(true, c.utf8, &error)) << error;
    ASSERT_TRUE(read_value(RUN_SUBKEY));
    ASSERT_TRUE(platform::apply_run_at_login(false, c.utf8, &error)) << error;
    EXPECT_TRUE(error.empty()) << error;
    EXPECT_FALSE(read_value(RUN_SUBKEY));
}

// The last argument turns each case's name into the end of the test name, as in
// Paths/RunEntryPath.DisableRemovesIt/Ascii. Names must therefore be unique and contain no spaces
// or punctuation.
INSTANTIATE_TEST_SUITE_P(
    Paths, RunEntryPath,
    testing::Values(PathCase{"Ascii", "C:\\Tessarune\\Tessarune.exe", L"\"C:\\Tessarune\\Tessarune.exe\""},
                    PathCase{"Spaces", "C:\\Program Files\\Tessarune\\Tessarune.exe",
                             L"\"C:\\Program Files\\Tessarune\\Tessarune.exe\""},
                    PathCase{"Japanese", "C:\\Users\\ユーザー\\ツール\\Tessarune.exe",
                             L"\"C:\\Users\\ユーザー\\ツール\\Tessarune.exe\""},
                    // U+1F4CB takes a surrogate pair in UTF-16.
                    PathCase{"OutsideBmp", "D:\\📋 リンク\\Tessarune.exe", L"\"D:\\📋 リンク\\Tessarune.exe\""}),
    [](const testing::TestParamInfo<PathCase> &info) { return std::string(info.param.name); });

// --- Overwrite, removal, and the neighbours of the value ---

TEST_F(RunEntry, EnableTwiceOverwrites)
{
    std::string error;
    ASSERT_TRUE(platform::apply_run_at_login(true, "C:\\old\\Tessarune.exe", &error)) << error;
    // Counted after the first enable, so an equal count at the end shows that the second call
    // replaced the value and added none beside it.
    const DWORD values = value_count(RUN_SUBKEY);
    ASSERT_TRUE(platform::apply_run_at_login(true, "C:\\new place\\Tessarune.exe", &error)) << error;
    const auto stored = read_value(RUN_SUBKEY);
    ASSERT_TRUE(stored);
    EXPECT_TRUE(stored->text == L"\"C:\\new place\\Tessarune.exe\"") << platform::wide_to_utf8(stored->text);
    EXPECT_EQ(stored->type, static_cast<DWORD>(REG_SZ));
    EXPECT_EQ(value_count(RUN_SUBKEY), values);
}

TEST_F(RunEntry, EnableReplacesValueOfAnotherType)
{
    const UniqueKey run = create_key(RUN_SUBKEY);
    ASSERT_TRUE(run);
    // A number is stored under the entry's name first, so enabling has to replace the type along
    // with the data.
    const DWORD number = 7;
    ASSERT_EQ(
        RegSetValueExW(run.get(), value_name, 0, REG_DWORD, reinterpret_cast<const BYTE *>(&number), sizeof number),
        ERROR_SUCCESS);
    std::string error;
    ASSERT_TRUE(platform::apply_run_at_login(true, "C:\\T\\Tessarune.exe", &error)) << error;
    const auto stored = read_value(RUN_SUBKEY);
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->type, static_cast<DWORD>(REG_SZ));
    EXPECT_TRUE(stored->text == L"\"C:\\T\\Tessarune.exe\"");
}

TEST_F(RunEntry, DisableWithoutValueIsSilentSuccess)
{
    std::string error;
    EXPECT_TRUE(platform::apply_run_at_login(false, "C:\\T\\Tessarune.exe", &error));
    EXPECT_TRUE(error.empty()) << error;
    // Removal does not need the path: the empty one, which is refused when enabling, is accepted
    // here.
    EXPECT_TRUE(platform::apply_run_at_login(false, "", &error));
    EXPECT_TRUE(error.empty()) << error;
    EXPECT_FALSE(read_value(RUN_SUBKEY));
}

TEST_F(RunEntry, DisableLeavesOtherProgramsEntries)
{
    const UniqueKey run = create_key(RUN_SUBKEY);
    ASSERT_TRUE(run);
    const std::wstring other = L"\"C:\\Other\\other.exe\"";
    // The size is in bytes and includes the terminating NUL: 20 characters with the quotes, so (20
    // + 1) * 2 = 42.
    ASSERT_EQ(RegSetValueExW(run.get(), L"Tessarune-tests-neighbour", 0, REG_SZ,
                             reinterpret_cast<const BYTE *>(other.c_str()),
                             static_cast<DWORD>((other.size() + 1) * sizeof(wchar_t))),
              ERROR_SUCCESS);
    std::string error;
    ASSERT_TRUE(platform::apply_run_at_login(true, "C:\\T\\Tessarune.exe", &error)) << error;
    ASSERT_TRUE(platform::apply_run_at_login(false, "C:\\T\\Tessarune.exe", &error)) << error;
    EXPECT_FALSE(read_value(RUN_SUBKEY));
    const auto neighbour = read_value(RUN_SUBKEY, L"Tessarune-tests-neighbour");
    ASSERT_TRUE(neighbour);
    EXPECT_TRUE(neighbour->text == other);
}

// --- A missing key: created for an entry, left alone for a removal ---

TEST_F(RunEntry, EnableCreatesMissingKey)
{
    // Without this check the test could pass on a key that was already there.
    ASSERT_FALSE(key_exists(scratch_subkey));
    std::string error;
    ASSERT_TRUE(
        detail::apply_run_at_login_under(HKEY_CURRENT_USER, scratch_subkey, true, "C:\\T\\Tessarune.exe", &error))
        << error;
    const auto stored = read_value(scratch_subkey);
    ASSERT_TRUE(stored);
    EXPECT_TRUE(stored->text == L"\"C:\\T\\Tessarune.exe\"");
}

// A missing key means there is nothing to remove, which counts as success. Opening the key with a
// creating call would pass the first two checks and fail the last.
TEST_F(RunEntry, DisableWithMissingKeySucceedsAndCreatesNothing)
{
    std::string error;
    EXPECT_TRUE(detail::apply_run_at_login_under(HKEY_CURRENT_USER, scratch_subkey, false, "", &error)) << error;
    EXPECT_TRUE(error.empty()) << error;
    EXPECT_FALSE(key_exists(scratch_subkey));
}

// --- Refused or broken access is reported, with the code and its text ---

enum class Handle { ReadOnly, Closed };

// One refused operation: the state of the handle, whether to write or delete, and the code and
// operation name that the error must contain.
struct FailureCase
{
    const char *name;
    Handle handle;
    bool enable;
    DWORD code;
    const char *operation;
};

void PrintTo(const FailureCase &c, std::ostream *out)
{
    *out << c.name;
}

class RunEntryFailure : public RunEntry, public testing::WithParamInterface<FailureCase>
{};

TEST_P(RunEntryFailure, IsReportedWithCodeAndText)
{
    const FailureCase &c = GetParam();
    // Start from an existing value, so that a refused removal is a real one.
    {
        // The block closes the writable key before the handle under test is opened.
        const UniqueKey writable = create_key(scratch_subkey);
        ASSERT_TRUE(writable);
        std::string error;
        ASSERT_TRUE(detail::apply_run_at_login_in_key(writable.get(), true, "C:\\before\\Tessarune.exe", &error))
            << error;
    }

    HKEY handle = nullptr;
    // KEY_READ does not include KEY_SET_VALUE, so both writing and deleting through this handle
    // end in ERROR_ACCESS_DENIED.
    ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, scratch_subkey, 0, KEY_READ, &handle), ERROR_SUCCESS);
    // The owner closes the handle when the test ends. In the Closed case reset does so now, while
    // the plain handle variable keeps its old value, so the call below receives a handle that is
    // no longer valid.
    UniqueKey owner(handle);
    if (c.handle == Handle::Closed)
        owner.reset();

    std::string error;
    EXPECT_FALSE(detail::apply_run_at_login_in_key(handle, c.enable, "C:\\after\\Tessarune.exe", &error));
    expect_description(error, c.operation, c.code);

    // Reads through a newly opened key, because the handle under test may be closed. The text must
    // still be the "before" path, so neither a write nor a removal took effect.
    const auto stored = read_value(scratch_subkey);
    ASSERT_TRUE(stored) << "a refused operation must not remove the value";
    EXPECT_TRUE(stored->text == L"\"C:\\before\\Tessarune.exe\"") << platform::wide_to_utf8(stored->text);
}

INSTANTIATE_TEST_SUITE_P(Access, RunEntryFailure,
                         testing::Values(FailureCase{"ReadOnlyKeyWrite", Handle::ReadOnly, true, ERROR_ACCESS_DENIED,
                                                     "set registry value Tessarune"},
                                         FailureCase{"ReadOnlyKeyDelete", Handle::ReadOnly, false, ERROR_ACCESS_DENIED,
                                                     "delete registry value Tessarune"},
                                         FailureCase{"ClosedHandleWrite", Handle::Closed, true, ERROR_INVALID_HANDLE,
                                                     "set registry value Tessarune"},
                                         FailureCase{"ClosedHandleDelete", Handle::Closed, false, ERROR_INVALID_HANDLE,
                                                     "delete registry value Tessarune"}),
                         [](const testing::TestParamInfo<FailureCase> &info) { return std::string(info.param.name); });

// An invalid root must be told apart from a missing key: disabling succeeds when the key is
// missing, but here both directions have to fail.
TEST_F(RunEntry, KeyThatCannotBeOpenedIsReported)
{
    HKEY root = nullptr;
    ASSERT_EQ(
        RegCreateKeyExW(HKEY_CURRENT_USER, scratch_parent, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &root, nullptr),
        ERROR_SUCCESS);
    // Closing leaves the variable's value unchanged, so root is now a stale handle to open "Run"
    // under.
    RegCloseKey(root);
    for (const bool enable : {true, false}) {
        // Adds the direction to any failure message in this pass of the loop, including those
        // raised inside expect_description.
        SCOPED_TRACE(enable ? "enable" : "disable");
        std::string error;
        EXPECT_FALSE(detail::apply_run_at_login_under(root, L"Run", enable, "C:\\T\\Tessarune.exe", &error));
        expect_description(error, "open registry key Run", ERROR_INVALID_HANDLE);
    }
}

// --- Paths that cannot be stored faithfully are refused before writing ---

struct BadPathCase
{
    const char *name;
    // A std::string and not a plain pointer, so that a NUL inside the path is kept.
    std::string path;
    const char *reason;
};

void PrintTo(const BadPathCase &c, std::ostream *out)
{
    *out << c.name;
}

class RunEntryBadPath : public RunEntry, public testing::WithParamInterface<BadPathCase>
{};

// The fixture has made sure that no value exists, so finding none afterwards shows that the path
// was refused before anything was written.
TEST_P(RunEntryBadPath, IsRefusedAndNothingIsWritten)
{
    const BadPathCase &c = GetParam();
    std::string error;
    EXPECT_FALSE(platform::apply_run_at_login(true, c.path, &error));
    EXPECT_NE(error.find(c.reason), std::string::npos) << error;
    EXPECT_FALSE(read_value(RUN_SUBKEY));
}

// The embedded NUL case gives its length, since a string built from the literal alone would end at
// the NUL: 4 characters before it, the NUL itself, then 15 more make 20.
INSTANTIATE_TEST_SUITE_P(Paths, RunEntryBadPath,
                         testing::Values(BadPathCase{"InvalidUtf8", "C:\\\xff\xfe\\Tessarune.exe", "UTF-8"},
                                         BadPathCase{"TruncatedUtf8", "C:\\\xe3\x83\\Tessarune.exe", "UTF-8"},
                                         BadPathCase{"EmbeddedNul", std::string("C:\\T\0x\\Tessarune.exe", 20), "NUL"},
                                         BadPathCase{"Empty", "", "empty"}),
                         [](const testing::TestParamInfo<BadPathCase> &info) { return std::string(info.param.name); });

// --- The conversion helpers, checked against the compiler's own UTF-16 ---

TEST(RunEntryText, Utf8AndUtf16RoundTrip)
{
    const std::string utf8 = "C:\\ユーザー\\📋\\é.exe";
    const std::wstring utf16 = L"C:\\ユーザー\\📋\\é.exe";
    std::wstring wide;
    ASSERT_TRUE(platform::utf8_to_wide(utf8, wide));
    EXPECT_TRUE(wide == utf16);
    EXPECT_EQ(platform::wide_to_utf8(utf16), utf8);
    // wide still holds the previous result, so an empty input has to clear it and not just return
    // true.
    ASSERT_TRUE(platform::utf8_to_wide("", wide));
    EXPECT_TRUE(wide.empty());
    EXPECT_EQ(platform::wide_to_utf8(L""), "");
}

TEST(RunEntryText, UnknownCodeStillGivesADescription)
{
    // The code is 805306367 in decimal, chosen to have no system text.
    const std::string text = detail::describe_win32_error("frobnicate", 0x2FFFFFFF);
    // rfind with position 0 tries only the start of the text, so a result of 0 means that the text
    // begins with this prefix.
    EXPECT_EQ(text.rfind("frobnicate failed: Win32 error " + std::to_string(0x2FFFFFFF) + ": ", 0), 0u) << text;
    // Being longer than the prefix means that something follows the colon even for an unknown
    // code.
    EXPECT_GT(text.size(), std::strlen("frobnicate failed: Win32 error 805306367: ")) << text;
}

// --- Shell calls: made, survive, and answer with a bool the program ignores ---

TEST(Shell, AppUserModelIdCallReturns)
{
    const bool accepted = platform::set_app_user_model_id("Tessarune.Tray");
    // Wine's shell32 accepts it; either answer is allowed, a crash is not.
    RecordProperty("accepted", accepted ? "true" : "false");
    SUCCEED();
}

// Both a broken UTF-8 sequence and an empty identifier must come back as false.
TEST(Shell, AppUserModelIdThatCannotBeConvertedIsFalse)
{
    EXPECT_FALSE(platform::set_app_user_model_id("Tessarune.\xff"));
    EXPECT_FALSE(platform::set_app_user_model_id(""));
}

TEST(Shell, StartUpSettingsReportEachRefusalOnceForTheLog)
{
    // Only the identifier: the DPI awareness is the manifest's, never set here.
    const bool id_accepted = platform::set_app_user_model_id("Tessarune.Tray");

    // Makes the same call again through the start-up function, which returns one line for each
    // refusal.
    const std::vector<std::string> lines = platform::apply_shell_settings("Tessarune.Tray");
    std::size_t id = 0;
    for (const std::string &line : lines) {
        if (line.rfind("SetCurrentProcessExplicitAppUserModelID ", 0) == 0)
            ++id;
        else
            ADD_FAILURE() << "unexpected line: " << line;
    }
    // The expected count follows the direct call above: no line if the identifier was accepted,
    // exactly one if it was refused. The test therefore holds with either answer.
    EXPECT_EQ(id, id_accepted ? 0u : 1u);

    const std::vector<std::string> bad = platform::apply_shell_settings("Tessarune.\xff");
    // Stops the test if the list is empty, because front() needs an element.
    ASSERT_FALSE(bad.empty());
    EXPECT_EQ(bad.front(), "the application user model id is not valid UTF-8; not set");
}

// CommandLineToArgvW returns the array and its strings in one block that LocalFree releases. The
// wrapper gives unique_ptr a deleter with a plain function type.
void free_argv(wchar_t **argv)
{
    LocalFree(argv);
}

// Wine's ntdll exports wine_get_version and the one in Windows does not. GetModuleHandleW takes no
// reference, so there is nothing to release.
bool running_under_wine()
{
    const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

} // namespace

int main(int argc, char **argv)
{
    // These tests rewrite the current user's start-at-login entry; on a real
    // Windows account that would be the user's own.
    if (!running_under_wine()) {
        std::fputs("refusing to run outside Wine: the tests write the current user's Run key\n", stderr);
        return 2;
    }

    // Returns before GoogleTest is set up. Running the tests would remove the entry, which has to
    // stay for the driver script to query.
    if (argc == 3 && std::strcmp(argv[1], "--set-run-entry") == 0) {
        // argv is in the ANSI code page; the path is taken from the wide
        // command line so that any folder name arrives intact.
        int wide_argc = 0;
        const std::unique_ptr<wchar_t *, decltype(&free_argv)> wide_argv(
            CommandLineToArgvW(GetCommandLineW(), &wide_argc), &free_argv);
        // Null means that the command line could not be split. The count is checked again because
        // element 2 is read from this array and not from argv.
        if (!wide_argv || wide_argc != 3)
            return 1;
        std::string error;
        if (!platform::apply_run_at_login(true, platform::wide_to_utf8(wide_argv.get()[2]), &error)) {
            std::fprintf(stderr, "%s\n", error.c_str());
            return 1;
        }
        return 0;
    }
    if (argc == 2 && std::strcmp(argv[1], "--clear-run-entry") == 0) {
        std::string error;
        // The empty path is enough, since removal goes by the value's name.
        if (!platform::apply_run_at_login(false, "", &error)) {
            std::fprintf(stderr, "%s\n", error.c_str());
            return 1;
        }
        return 0;
    }

    testing::InitGoogleTest(&argc, argv);
    // Must be registered before RUN_ALL_TESTS, which calls its SetUp before the first test and its
    // TearDown after the last.
    testing::AddGlobalTestEnvironment(new NoEntryLeftBehind); // owned by GoogleTest
    return RUN_ALL_TESTS();
}
