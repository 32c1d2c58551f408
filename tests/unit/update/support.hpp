#pragma once

#include <filesystem>
#include <string>

#include "common/test_files.hpp"

namespace velmora::update::testing {

namespace stdfs = std::filesystem;
using velmora::testing::fresh_dir;
using velmora::testing::read_text;
using velmora::testing::run;
using velmora::testing::shell_quote;
using velmora::testing::write_text;

// A key pair made by the real `minisign -G` (no password) in its own folder.
class MinisignKey {
public:
    explicit MinisignKey(const std::string& name);

    // The whole public-key file, and its standard base64 (the updater's setting form).
    std::string public_file() const { return read_text(dir_ / "key.pub"); }
    std::string public_setting() const;

    // Signs `data` with `minisign -S` (prehashed) or `-S -l` (legacy) and answers the .minisig text.
    std::string sign(const std::string& data, const std::string& trusted_comment, bool legacy = false) const;

private:
    stdfs::path dir_;
};

// A program built by the machine's C compiler: it answers `--version` with "Velmora <version>" and exit code 0, and
// any other call with `exit_code`. Padded to about 200 kB so a download comes in several pieces.
std::string stand_in_launcher(const std::string& version, int exit_code = 0, bool hang = false);
// The bytes of a relocatable object file (an ELF that is no program) built from the same source.
std::string stand_in_object();

// "timestamp:...\tfile:velmora\tversion:<v>".
std::string comment_for(const std::string& version);

} // namespace velmora::update::testing
