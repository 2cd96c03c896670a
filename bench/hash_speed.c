// How fast the launcher's digest of its installer is computed: XXH3-128
// over a file read into memory, as the launcher's build compiles it, best of
// a few passes. Prints "bytes=N seconds=S MBps=R".
//
//   hash_speed.exe FILE
#define XXH_INLINE_ALL
#include <xxhash.h>

#include <windows.h>

#include <stdio.h>
#include <stdlib.h>

int wmain(int argc, wchar_t** argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: hash_speed.exe FILE\n");
        return 125;
    }
    HANDLE file = CreateFileW(argv[1], GENERIC_READ, FILE_SHARE_READ, NULL, OPEN_EXISTING, 0, NULL);
    LARGE_INTEGER size;
    if (file == INVALID_HANDLE_VALUE || !GetFileSizeEx(file, &size) || size.QuadPart > 0x7FFFFFFF) {
        fprintf(stderr, "hash_speed: cannot open the file: error %lu\n", (unsigned long)GetLastError());
        return 125;
    }
    const size_t bytes = (size_t)size.QuadPart;
    char* data = malloc(bytes);
    DWORD got = 0;
    for (size_t done = 0; done < bytes; done += got) {
        const DWORD chunk = bytes - done > (1u << 26) ? (1u << 26) : (DWORD)(bytes - done);
        if (!data || !ReadFile(file, data + done, chunk, &got, NULL) || got == 0) {
            fprintf(stderr, "hash_speed: cannot read the file: error %lu\n", (unsigned long)GetLastError());
            return 125;
        }
    }
    LARGE_INTEGER frequency, start, end;
    QueryPerformanceFrequency(&frequency);
    double best = 1e9;
    unsigned long long check = 0;
    for (int pass = 0; pass < 5; ++pass) {
        QueryPerformanceCounter(&start);
        // In the launcher's pieces of 1 MiB, as it hashes them after each write.
        XXH3_state_t state;
        XXH3_128bits_reset(&state);
        for (size_t at = 0; at < bytes; at += 1u << 20) {
            XXH3_128bits_update(&state, data + at, bytes - at < (1u << 20) ? bytes - at : (1u << 20));
        }
        check ^= XXH3_128bits_digest(&state).low64;
        QueryPerformanceCounter(&end);
        const double seconds = (double)(end.QuadPart - start.QuadPart) / (double)frequency.QuadPart;
        best = seconds < best ? seconds : best;
    }
    printf("bytes=%zu seconds=%.4f MBps=%.0f check=%llx\n", bytes, best, bytes / best / 1e6, check);
    return 0;
}
