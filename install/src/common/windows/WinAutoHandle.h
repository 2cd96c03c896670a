#pragma once
// Owners of Windows handles. Closing never throws: a failure is logged and
// the handle is treated as gone.
// Threads: closeHANDLE may be called from any thread; a holder belongs to one
// thread at a time.

#include <windows.h>

#include <utility>

// Skips 0 and INVALID_HANDLE_VALUE (also the current-process pseudo handle)
// and keeps the caller's last error as it was.
void closeHANDLE(HANDLE handle);

// Whether a value names a kernel object: neither null nor INVALID_HANDLE_VALUE,
// the two answers of a failed call (files and find handles give the second,
// most other calls the first).
inline bool namesKernelObject(HANDLE handle) { return handle != nullptr && handle != INVALID_HANDLE_VALUE; }

// A move-only owner: exactly one holder closes a handle. It owns a value
// only when `NamesObject` says the value names something, so owns() tells a
// failed call's answer from a handle; Close is called only while it owns.
template <class Handle, void (*Close)(Handle), bool (*NamesObject)(Handle)>
class UniqueHandle {
public:
    UniqueHandle() = default;
    explicit UniqueHandle(Handle value) : value_(value), owns_(NamesObject(value)) {}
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

using AutoHandle = UniqueHandle<HANDLE, closeHANDLE, namesKernelObject>;
