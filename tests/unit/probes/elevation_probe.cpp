// Child of the tests that cross a process boundary. It prints, in its own
// process, what the elevation checks answer for each Windows version:
//   admin=<0|1> now=<0|1> v0=<0|1> ... v7=<0|1>
// and exits with 1 when isProcessElevated() says elevated, 0 when not, and
// 2 when a check threw. Tests that only need some process to have run in a
// directory use it as well.

#include "windows/common/Security.h"

#include <cstdio>
#include <exception>

int main() {
    try {
        std::printf("admin=%d now=%d", security::isUserAdmin() ? 1 : 0, security::isProcessElevated() ? 1 : 0);
        for (int version = WinOlder; version <= WinNewer; ++version) {
            std::printf(" v%d=%d", version, security::isProcessElevated(static_cast<WinVersion>(version)) ? 1 : 0);
        }
        std::printf("\n");
        return security::isProcessElevated() ? 1 : 0;
    } catch (const std::exception& e) {
        std::printf("error=%s\n", e.what());
        return 2;
    }
}
