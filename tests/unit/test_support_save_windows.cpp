// Saving made to fail for real: config.json held open without sharing its
// deletion, so that the atomic save cannot replace it, while it can still be
// read and the log beside it appended to.

#include "base/paths.h"
#include "base/platform/windows_api.h"
#include "test_support.h"

namespace tessarune::test {

SaveBlocker::SaveBlocker() : folder_(config_dir())
{
    const std::wstring path = config_file().toStdWString();
    HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    ok_ = file != INVALID_HANDLE_VALUE;
    handle_ = ok_ ? file : nullptr;
}

SaveBlocker::~SaveBlocker()
{
    if (handle_)
        CloseHandle(static_cast<HANDLE>(handle_));
}

} // namespace tessarune::test
