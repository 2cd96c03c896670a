#pragma once
// The launcher's one window of its own: while a large installer is written,
// a person who started the launcher sees that something happens. It opens
// only when the write has not ended half a second after it began, on a
// thread of its own, so that the write never waits for it, and it is gone
// before the installer starts. README's "The window while the installer is
// written" shows it.

#include <atomic>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <thread>

#include <windows.h>

namespace launcher {

// The exit code of a run that the user cancelled (msiexec's
// ERROR_INSTALL_USER_EXIT).
inline constexpr int kCancelledByTheUser = 1602;

// Thrown into the write when the user pressed Cancel.
class RunCancelled : public std::runtime_error {
public:
    RunCancelled() : std::runtime_error("cancelled by the user") {}
};

// The product's name from the launcher's version record, or else the
// launcher's file name without its extension.
std::wstring productName();

class PreparingWindow {
public:
    // Half a second from now, unless closed before, the window opens with
    // the product's name (productName(), read then), on the visible window
    // station only; it carries the window property `mark`.
    explicit PreparingWindow(std::wstring mark);
    // Closes it as close() does.
    ~PreparingWindow();
    PreparingWindow(const PreparingWindow&) = delete;
    PreparingWindow& operator=(const PreparingWindow&) = delete;

    // From the write: `written` of `total` bytes are written. Throws
    // RunCancelled once the user has pressed Cancel.
    void progress(std::uint64_t written, std::uint64_t total);

    // Closes the window, if it opened, and returns once it is gone. Never
    // throws.
    void close();

    // Whether the window was on the screen at all.
    bool wasShown() const { return shown.load(); }

private:
    void show();
    static HRESULT CALLBACK onEvent(HWND window, UINT event, WPARAM wParam, LPARAM lParam, LONG_PTR self);

    std::wstring product;
    std::wstring mark;
    HANDLE closing = nullptr; // an event, set by close()
    std::atomic<bool> closed{false};
    std::atomic<bool> cancelled{false};
    std::atomic<bool> shown{false};
    std::atomic<HWND> window{nullptr};
    std::atomic<std::uint64_t> written{0};
    std::atomic<std::uint64_t> total{0};
    // user32's, resolved on the window's thread before it opens.
    decltype(&::PostMessageW) post = nullptr;
    decltype(&::SendMessageW) send = nullptr;
    decltype(&::SetPropW) setProp = nullptr;
    decltype(&::RemovePropW) removeProp = nullptr;
    std::thread thread;
};

} // namespace launcher
