#include "PendingDeletions.h"

#include "common/share/tstrings.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace testing_support {

namespace {

const wchar_t* const kKey = L"SYSTEM\\CurrentControlSet\\Control\\Session Manager";
const wchar_t* const kValue = L"PendingFileRenameOperations";
const std::wstring kPrefix = L"\\??\\";

using Operation = PendingOperationTexts;

std::vector<Operation> readOperations(const wchar_t* value = kValue) {
    std::vector<Operation> operations;
    HKEY key = nullptr;
    if (::RegOpenKeyExW(HKEY_LOCAL_MACHINE, kKey, 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS) {
        return operations;
    }
    DWORD type = 0;
    DWORD size = 0;
    std::wstring data;
    if (::RegQueryValueExW(key, value, nullptr, &type, nullptr, &size) == ERROR_SUCCESS && type == REG_MULTI_SZ) {
        data.assign(size / sizeof(wchar_t) + 1, L'\0');
        ::RegQueryValueExW(key, value, nullptr, &type, reinterpret_cast<BYTE*>(data.data()), &size);
        data.resize(size / sizeof(wchar_t));
    }
    ::RegCloseKey(key);
    std::size_t pos = 0;
    auto next = [&] {
        const std::size_t end = std::min(data.find(L'\0', pos), data.size());
        std::wstring text = data.substr(pos, end - pos);
        pos = end + 1;
        return text;
    };
    // An empty old name is the list's closing terminator.
    while (pos < data.size()) {
        Operation operation;
        operation.from = next();
        if (operation.from.empty()) {
            break;
        }
        operation.to = pos < data.size() ? next() : std::wstring();
        operations.push_back(operation);
    }
    return operations;
}

void writeOperations(const std::vector<Operation>& operations, const wchar_t* value = kValue) {
    HKEY key = nullptr;
    ASSERT_EQ(::RegOpenKeyExW(HKEY_LOCAL_MACHINE, kKey, 0, KEY_SET_VALUE, &key), ERROR_SUCCESS);
    if (operations.empty()) {
        ::RegDeleteValueW(key, value);
    } else {
        std::wstring data;
        for (const Operation& operation : operations) {
            data += operation.from;
            data += L'\0';
            data += operation.to;
            data += L'\0';
        }
        data += L'\0';
        EXPECT_EQ(::RegSetValueExW(key, value, 0, REG_MULTI_SZ, reinterpret_cast<const BYTE*>(data.data()),
                                   static_cast<DWORD>(data.size() * sizeof(wchar_t))),
                  ERROR_SUCCESS);
    }
    ::RegCloseKey(key);
}

std::wstring stripPrefix(const std::wstring& path) {
    return path.compare(0, kPrefix.size(), kPrefix) == 0 ? path.substr(kPrefix.size()) : path;
}

} // namespace

PendingDeletionsLock::PendingDeletionsLock() : mutex(::CreateMutexA(nullptr, FALSE, "pmk-tests-pending-deletions")) {
    // An abandoned lock (a test process that died holding it) is ours too.
    ::WaitForSingleObject(mutex, INFINITE);
}

PendingDeletionsLock::~PendingDeletionsLock() {
    ::ReleaseMutex(mutex);
    ::CloseHandle(mutex);
}

std::vector<std::string> pendingDeletions() {
    std::vector<std::string> paths;
    for (const Operation& operation : readOperations()) {
        if (operation.to.empty()) {
            paths.push_back(tstrings::toMultiByte(stripPrefix(operation.from)));
        }
    }
    return paths;
}

void forgetPendingDeletions(const std::vector<std::string>& paths) {
    std::vector<Operation> operations = readOperations();
    const auto before = operations.size();
    operations.erase(std::remove_if(operations.begin(), operations.end(),
                                    [&](const Operation& operation) {
                                        const std::string from = tstrings::toMultiByte(stripPrefix(operation.from));
                                        return operation.to.empty() &&
                                               std::find(paths.begin(), paths.end(), from) != paths.end();
                                    }),
                     operations.end());
    if (operations.size() != before) {
        writeOperations(operations);
    }
}

std::vector<PendingOperationTexts> pendingOperations(const wchar_t* name) { return readOperations(name); }

bool pendingValueExists(const wchar_t* name) {
    HKEY key = nullptr;
    if (::RegOpenKeyExW(HKEY_LOCAL_MACHINE, kKey, 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS) {
        return false;
    }
    const bool exists = ::RegQueryValueExW(key, name, nullptr, nullptr, nullptr, nullptr) == ERROR_SUCCESS;
    ::RegCloseKey(key);
    return exists;
}

void setPendingOperations(const std::vector<PendingOperationTexts>& operations, const wchar_t* name) {
    writeOperations(operations, name);
}

SavedPendingOperations::SavedPendingOperations() {
    for (int i = 0; i < 2; ++i) {
        saved[i] = readOperations(kNames[i]);
    }
}

SavedPendingOperations::~SavedPendingOperations() {
    for (int i = 0; i < 2; ++i) {
        writeOperations(saved[i], kNames[i]);
    }
}

} // namespace testing_support
