/*
 * Builds Java executables for tests: shell scripts that print the property lines an inspection
 * reads, and one real runtime made with jlink and packed as tar.gz and zip, created once per
 * process through a function-local static.
 */
#include "support.hpp"

namespace velmora::java::testing {

void write_script(const stdfs::path& path, const std::string& body) {
    write_text(path, "#!/bin/sh\n" + body);
    // Mode 0755, so the script runs directly through its shebang.
    stdfs::permissions(path, stdfs::perms::owner_all | stdfs::perms::group_read | stdfs::perms::group_exec |
                                 stdfs::perms::others_read | stdfs::perms::others_exec);
}

std::string properties_script(const std::string& version, const std::string& vendor, const std::string& data_model) {
    // The quoted EOF delimiter keeps the shell from expanding $ or backquotes inside the values.
    return "cat >&2 <<'EOF'\nProperty settings:\n    java.vendor = " + vendor + "\n    java.version = " + version +
           "\n    os.arch = amd64\n    sun.arch.data.model = " + data_model + "\n\nopenjdk version \"" + version +
           "\"\nEOF\n";
}

stdfs::path fake_java_home(const stdfs::path& home, const std::string& version) {
    write_script(home / "bin" / "java", properties_script(version));
    return home / "bin" / "java";
}

const TestRuntime& TestRuntime::get() {
    static const TestRuntime runtime = [] {
        stdfs::path dir = velmora::testing::daily_folder("java-jre", [](const stdfs::path& scratch) {
            const std::string s = shell_quote(scratch.string());
            run("/usr/lib/jvm/java-17-openjdk-amd64/bin/jlink --add-modules java.base --strip-debug --no-man-pages "
                "--no-header-files --compress=2 --output " +
                s + "/jdk-17-test-jre");
            // The first zip puts only bin/java in the archive; the second adds the whole folder
            // after it.
            run("cd " + s + " && tar czf jre.tar.gz jdk-17-test-jre && zip -q jre.zip jdk-17-test-jre/bin/java && " +
                "zip -qr jre.zip jdk-17-test-jre");
        });
        return TestRuntime{dir / "jdk-17-test-jre", dir / "jre.tar.gz", dir / "jre.zip"};
    }();
    return runtime;
}

} // namespace velmora::java::testing
