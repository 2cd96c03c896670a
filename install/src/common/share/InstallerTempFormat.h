#pragma once
// How a launcher carries its installer-temp setting, which launcher-wrap
// writes and the launcher reads: `user` is no resource at all (so a launcher
// made without the setting is byte for byte what it always was), `private` a
// raw-data resource of the launcher's one language holding exactly the text
// below. Header only and portable: both builds of launcher-wrap include it
// as the launcher does.
// Threads: constants and pure functions; any thread.

#include <cstddef>
#include <cstring>

namespace installer_temp_format {

inline constexpr int kResourceId = 200;
inline constexpr char kPrivateText[] = "installer-temp=private";
// More than this is refused unread.
inline constexpr std::size_t kMaxBytes = 64;

// Whether the resource's `size` bytes at `data` are the private setting;
// looks at no byte past kMaxBytes.
inline bool isPrivate(const void* data, std::size_t size) {
    constexpr std::size_t length = sizeof(kPrivateText) - 1;
    return size <= kMaxBytes && size == length && data != nullptr && std::memcmp(data, kPrivateText, length) == 0;
}

} // namespace installer_temp_format
