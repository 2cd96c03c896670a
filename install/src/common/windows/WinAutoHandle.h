#pragma once
// Owners of Windows handles. Closing never throws: a failure is logged and
// the handle is treated as gone.

#include <windows.h>

#include <string>
#include <utility>

// Both skip 0 and INVALID_HANDLE_VALUE (also the current-process pseudo
// handle) and keep the caller's last error as it was.
void closeHANDLE(HANDLE handle);
void closeRegHandle(HKEY key);

// A move-only owner: exactly one holder closes a handle. Close is called
// only while the holder owns the value.
template <class Handle, void (*Close)(Handle)>
class UniqueHandle {
public:
    UniqueHandle() = default;
    explicit UniqueHandle(Handle value) : value_(value), owns_(true) {}
    UniqueHandle(const UniqueHandle&) = delete;
    UniqueHandle& operator=(const UniqueHandle&) = delete;
    UniqueHandle(UniqueHandle&& other) noexcept : value_(other.value_), owns_(std::exchange(other.owns_, false)) {}
    UniqueHandle& operator=(UniqueHandle&& other) noexcept {
        if (this != &other) {
            reset();
            value_ = other.value_;
            owns_ = std::exchange(other.owns_, false);
        }
        return *this;
    }
    ~UniqueHandle() { reset(); }

    Handle get() const { return value_; }
    bool owns() const { return owns_; }
    // Gives up ownership without closing.
    Handle release() {
        owns_ = false;
        return value_;
    }
    void reset() {
        if (owns_) {
            owns_ = false;
            Close(value_);
        }
    }

private:
    Handle value_{};
    bool owns_ = false;
};

using AutoHandle = UniqueHandle<HANDLE, closeHANDLE>;
using AutoRegKey = UniqueHandle<HKEY, closeRegHandle>;

// Display name of a registry root for a WOW64 view: "32" or "64" is added on
// x64 Windows for exactly one of the two view flags.
std::string makeKeyName(const std::string& name, REGSAM view);

// A registry root with its view and display name. It never closes its key,
// so a predefined root such as HKEY_CLASSES_ROOT stays open.
class RegistryKey {
public:
    RegistryKey(HKEY key, REGSAM view, const std::string& name);

    HKEY get() const { return key_.get(); }
    REGSAM view() const { return view_; }
    const std::string& name() const { return name_; }

    static const RegistryKey& classesRoot();

private:
    AutoRegKey key_;
    REGSAM view_;
    std::string name_;
};
