#pragma once

#include <string_view>

namespace velmora::platform {

// Everything that differs by operating system in file layouts, manifests and version-file rules.
struct PlatformTraits {
    std::string_view platform_key;    // "linux-x64" / "windows-x64" (runtime manifests)
    std::string_view os_name;         // rule "os.name": "linux" / "windows"
    std::string_view natives_key;     // "natives" map key: "linux" / "windows"
    std::string_view arch;            // "x64"
    char classpath_separator;         // ':' / ';'
    std::string_view java_executable; // "java" / "java.exe"

    static const PlatformTraits& current();
    static const PlatformTraits& linux_x64();
    static const PlatformTraits& windows_x64();
};

inline const PlatformTraits& PlatformTraits::linux_x64() {
    static constexpr PlatformTraits t{"linux-x64", "linux", "linux", "x64", ':', "java"};
    return t;
}
inline const PlatformTraits& PlatformTraits::windows_x64() {
    static constexpr PlatformTraits t{"windows-x64", "windows", "windows", "x64", ';', "java.exe"};
    return t;
}
inline const PlatformTraits& PlatformTraits::current() {
    return linux_x64();
}

} // namespace velmora::platform
