// Child of the tests that cross a process boundary. It prints, in its own
// process, what the elevation check answers:
//   elevated=<0|1>
// and exits with 1 when isProcessElevated() says elevated, 0 when not, and
// 2 when the check threw. Tests that only need some process to have run in a
// directory use it as well.

#include "windows/common/Security.h"

#include <cstdio>
#include <exception>

int main() {
    try {
        const bool elevated = security::isProcessElevated();
        std::printf("elevated=%d\n", elevated ? 1 : 0);
        return elevated ? 1 : 0;
    } catch (const std::exception& e) {
        std::printf("error=%s\n", e.what());
        return 2;
    }
}
