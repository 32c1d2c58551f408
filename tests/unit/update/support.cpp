/*
 * Test helpers that create a password-less minisign key pair in a fresh directory, sign data with
 * it, and compile small C programs whose bytes are returned as strings. Each MinisignKey keeps its
 * keys and signing files in its own directory, so sign reuses the same package paths on every
 * call.
 */
#include "update/support.hpp"

#include "core/base64.hpp"

namespace velmora::update::testing {

MinisignKey::MinisignKey(const std::string& name) : dir_(fresh_dir(name)) {
    // The -W flag stores the secret key unencrypted so later sign calls need no prompt.
    run("minisign -G -W -p " + shell_quote((dir_ / "key.pub").string()) + " -s " +
        shell_quote((dir_ / "key.sec").string()) + " >/dev/null");
}

std::string MinisignKey::public_setting() const {
    return base64::encode(public_file());
}

std::string MinisignKey::sign(const std::string& data, const std::string& trusted_comment, bool legacy) const {
    auto file = dir_ / "package";
    write_text(file, data);
    // The -l flag selects minisign's legacy signature format; the trusted comment becomes part of
    // the signature.
    run(std::string("minisign -S") + (legacy ? " -l" : "") + " -s " + shell_quote((dir_ / "key.sec").string()) +
        " -m " + shell_quote(file.string()) + " -x " + shell_quote((dir_ / "package.minisig").string()) + " -t " +
        shell_quote(trusted_comment) + " >/dev/null");
    return read_text(dir_ / "package.minisig");
}

namespace {

std::string build(const std::string& version, int exit_code, bool hang, const std::string& mode) {
    auto dir = fresh_dir("stand-in");
    // Because padding[0] is 1, the fallback path returns EXIT_CODE + 1 - 1, while reading the
    // array keeps its 200000 bytes in the binary.
    write_text(dir / "main.c", R"(#include <stdio.h>
#include <string.h>
#include <unistd.h>
static const char padding[200000] = {1};
int main(int argc, char **argv) {
    if (HANG) for (;;) pause();
    if (argc == 2 && strcmp(argv[1], "--version") == 0) {
        printf("Velmora %s\n", VERSION);
        return EXIT_CODE;
    }
    return EXIT_CODE + padding[0] - 1;
}
)");
    auto out = dir / "out";
    // The quotes make VERSION a C string literal, and a mode of "-c" yields an object file rather
    // than an executable.
    run("cc -O1 " + mode + " -DVERSION=" + shell_quote("\"" + version + "\"") +
        " -DEXIT_CODE=" + std::to_string(exit_code) + " -DHANG=" + (hang ? "1" : "0") + " -o " +
        shell_quote(out.string()) + " " + shell_quote((dir / "main.c").string()));
    return read_text(out);
}

} // namespace

std::string stand_in_launcher(const std::string& version, int exit_code, bool hang) {
    return build(version, exit_code, hang, "");
}

std::string stand_in_object() {
    return build("0", 0, false, "-c");
}

std::string comment_for(const std::string& version) {
    // Tab-separated key:value fields, passed to sign as the trusted comment.
    return "timestamp:1700000000\tfile:velmora\tversion:" + version;
}

} // namespace velmora::update::testing
