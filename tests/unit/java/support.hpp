#pragma once

#include "common/test_files.hpp"

#include <filesystem>
#include <string>

namespace velmora::java::testing {

namespace stdfs = std::filesystem;

using velmora::testing::fresh_dir;
using velmora::testing::read_text;
using velmora::testing::run;
using velmora::testing::sha256_hex;
using velmora::testing::shell_quote;
using velmora::testing::write_text;

// A shell script standing in for java: `body` runs after "#!/bin/sh"; made executable.
void write_script(const stdfs::path& path, const std::string& body);
// The lines `java -XshowSettings:properties -version` prints (on standard error, as java does).
std::string properties_script(const std::string& version, const std::string& vendor = "Test Vendor",
                              const std::string& data_model = "64");
// <home>/bin/java answering with the given version.
stdfs::path fake_java_home(const stdfs::path& home, const std::string& version);

// A Java runtime made once per day with jlink from the machine's JDK (java.base only), in a folder named
// "jdk-17-test-jre", and the same folder packed by `tar czf` and by `zip -r` (the zip holds bin/java first).
struct TestRuntime {
    stdfs::path folder;
    stdfs::path tar_gz;
    stdfs::path zip;
    static const TestRuntime& get();
};

} // namespace velmora::java::testing
