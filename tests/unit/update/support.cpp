#include "update/support.hpp"

#include "core/base64.hpp"

namespace velmora::update::testing {

MinisignKey::MinisignKey(const std::string& name) : dir_(fresh_dir(name)) {
    run("minisign -G -W -p " + shell_quote((dir_ / "key.pub").string()) + " -s " +
        shell_quote((dir_ / "key.sec").string()) + " >/dev/null");
}

std::string MinisignKey::public_setting() const {
    return base64::encode(public_file());
}

std::string MinisignKey::sign(const std::string& data, const std::string& trusted_comment, bool legacy) const {
    auto file = dir_ / "package";
    write_text(file, data);
    run(std::string("minisign -S") + (legacy ? " -l" : "") + " -s " + shell_quote((dir_ / "key.sec").string()) +
        " -m " + shell_quote(file.string()) + " -x " + shell_quote((dir_ / "package.minisig").string()) + " -t " +
        shell_quote(trusted_comment) + " >/dev/null");
    return read_text(dir_ / "package.minisig");
}

std::string comment_for(const std::string& version) {
    return "timestamp:1700000000\tfile:velmora\tversion:" + version;
}

} // namespace velmora::update::testing
