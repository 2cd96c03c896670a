#include "PreparingWindow.h"

#include "AdminNotice.h"
#include "RunStart.h"

#include "common/share/tstrings.h"
#include "windows/common/Dll.h"
#include "windows/common/PathText.h"
#include "windows/common/SysInfo.h"

#include <commctrl.h>

#include <exception>
#include <utility>

using tstrings::TextBuilder;

namespace launcher {

namespace {

// Before this the window is not worth its flash on the screen.
constexpr DWORD kShowAfterMs = 500;
constexpr int kProgressSteps = 1000;

std::wstring withoutExtension(const std::string& name) {
    const std::size_t dot = name.find_last_of('.');
    return tstrings::fromMultiByte(dot == std::string::npos ? name : name.substr(0, dot));
}

} // namespace

std::wstring productName() {
    const std::wstring fallback = withoutExtension(paths::leafName(SysInfo::getExecutablePath()));
    try {
        const HMODULE self = SysInfo::getCurrentModuleHandle();
        const HRSRC found = ::FindResourceW(self, MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(16));
        const HGLOBAL loaded = found != nullptr ? ::LoadResource(self, found) : nullptr;
        if (loaded == nullptr) {
            return fallback;
        }
        const std::string name = versionString(::LockResource(loaded), ::SizeofResource(self, found), L"ProductName");
        return name.empty() ? fallback : tstrings::fromMultiByte(name);
    } catch (const std::exception&) {
        return fallback;
    }
}

PreparingWindow::PreparingWindow(std::wstring mark)
    : mark(std::move(mark)), closing(::CreateEventW(nullptr, TRUE, FALSE, nullptr)) {
    // Without the event there is nothing to wait on: no window, and the
    // write goes on as it would without one.
    if (closing != nullptr) {
        thread = std::thread([this] { show(); });
    }
}

PreparingWindow::~PreparingWindow() {
    close();
    if (closing != nullptr) {
        ::CloseHandle(closing);
    }
}

void PreparingWindow::progress(std::uint64_t bytes, std::uint64_t of) {
    written.store(bytes);
    total.store(of);
    if (cancelled.load()) {
        throw RunCancelled();
    }
}

void PreparingWindow::close() {
    if (!thread.joinable()) {
        return;
    }
    closed.store(true);
    ::SetEvent(closing);
    // The window's thread clicks it shut itself when it opens after this.
    if (const HWND open = window.load(); open != nullptr) {
        post(open, TDM_CLICK_BUTTON, IDCANCEL, 0);
    }
    thread.join();
}

void PreparingWindow::show() {
    if (::WaitForSingleObject(closing, kShowAfterMs) != WAIT_TIMEOUT) {
        return;
    }
    // A window that cannot open (no display, no such function) is no reason
    // to stop the run: the write goes on without it, and says nothing.
    try {
        // Nobody could see it, nor press its Cancel.
        if (!isWindowStationVisible()) {
            return;
        }
        product = productName();
        const Dll user32(TextBuilder("user32"));
        post = DllFunction<decltype(&::PostMessageW)>(user32, "PostMessageW");
        send = DllFunction<decltype(&::SendMessageW)>(user32, "SendMessageW");
        setProp = DllFunction<decltype(&::SetPropW)>(user32, "SetPropW");
        removeProp = DllFunction<decltype(&::RemovePropW)>(user32, "RemovePropW");
        const Dll controls(TextBuilder("comctl32"), Dll::AsTheManifestNamesIt{});
        const decltype(&::TaskDialogIndirect) taskDialog =
            DllFunction<decltype(&::TaskDialogIndirect)>(controls, "TaskDialogIndirect");

        const std::wstring instruction = L"Preparing " + product + L"\u2026";
        TASKDIALOGCONFIG config{};
        config.cbSize = sizeof(config);
        config.hInstance = SysInfo::getCurrentModuleHandle();
        config.dwFlags = TDF_SHOW_PROGRESS_BAR | TDF_CALLBACK_TIMER | TDF_ALLOW_DIALOG_CANCELLATION;
        config.dwCommonButtons = TDCBF_CANCEL_BUTTON;
        config.pszWindowTitle = product.c_str();
        config.pszMainInstruction = instruction.c_str();
        config.pszContent = L"The installer is being written to a folder of its own; it starts when this is done.";
        config.pfCallback = &PreparingWindow::onEvent;
        config.lpCallbackData = reinterpret_cast<LONG_PTR>(this);
        int button = 0;
        taskDialog(&config, &button, nullptr, nullptr);
    } catch (const std::exception&) {
    }
    window.store(nullptr);
}

HRESULT CALLBACK PreparingWindow::onEvent(HWND hwnd, UINT event, WPARAM wParam, LPARAM, LONG_PTR data) {
    auto* self = reinterpret_cast<PreparingWindow*>(data);
    const auto showProgress = [&] {
        const std::uint64_t of = self->total.load();
        const std::uint64_t part = of == 0 ? 0 : self->written.load() * kProgressSteps / of;
        self->send(hwnd, TDM_SET_PROGRESS_BAR_POS, static_cast<WPARAM>(part), 0);
    };
    switch (event) {
    case TDN_CREATED:
        if (!self->mark.empty()) {
            self->setProp(hwnd, self->mark.c_str(), reinterpret_cast<HANDLE>(1));
        }
        self->send(hwnd, TDM_SET_PROGRESS_BAR_RANGE, 0, MAKELPARAM(0, kProgressSteps));
        showProgress();
        self->shown.store(true);
        self->window.store(hwnd);
        if (self->closed.load()) {
            self->post(hwnd, TDM_CLICK_BUTTON, IDCANCEL, 0);
        }
        break;
    case TDN_TIMER:
        showProgress();
        break;
    case TDN_BUTTON_CLICKED:
        // Cancel, Escape or the close box; the launcher's own click once
        // the write is done is no cancellation.
        if (wParam == IDCANCEL && !self->closed.load()) {
            self->cancelled.store(true);
        }
        break;
    case TDN_DESTROYED:
        if (!self->mark.empty()) {
            self->removeProp(hwnd, self->mark.c_str());
        }
        self->window.store(nullptr);
        break;
    default:
        break;
    }
    return S_OK;
}

} // namespace launcher
