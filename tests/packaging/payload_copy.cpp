// A payload for the signing test: copies its own executable, the bytes the
// launcher extracted, to %PAYLOAD_COPY% and ends with 7, so that a test can
// compare what ran with what was embedded.

#include <windows.h>

// A text that occurs once in the launcher, inside the payload: the test
// changes a byte of it to show that verification catches the change.
extern "C" __attribute__((used)) const char kPayloadMarker[] = "payload-marker-5e0c1f7a-inside-the-installer";

int main() {
    char self[MAX_PATH * 2];
    char target[MAX_PATH * 2];
    const DWORD length = ::GetModuleFileNameA(nullptr, self, sizeof(self));
    const DWORD targetLength = ::GetEnvironmentVariableA("PAYLOAD_COPY", target, sizeof(target));
    if (length == 0 || length >= sizeof(self) || targetLength == 0 || targetLength >= sizeof(target)) {
        return 2;
    }
    if (!::CopyFileA(self, target, FALSE)) {
        return 3;
    }
    return kPayloadMarker[0] == 'p' ? 7 : 4;
}
