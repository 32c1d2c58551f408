// The Java metadata services' answers: Azul's package list, then (after "\n--\n") Adoptium's asset list. A package
// chosen from either carries a download address and a SHA-256, and its install folder name (when it has one) is a
// single plain folder under the runtime folder.
#include "fuzz_support.hpp"
#include "java/install.hpp"

using namespace velmora;

namespace {

void check_package(const java::JavaPackage& package) {
    FUZZ_CHECK(!package.download_url.empty() && !package.sha256.empty());
    FUZZ_CHECK(package.archive_type == "zip" || package.archive_type == "tar.gz");
    if (auto folder = java::install_folder_name(package)) {
        FUZZ_CHECK(!folder->empty() && folder->front() != '.');
        FUZZ_CHECK(folder->find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-._") ==
                   std::string::npos);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto [azul_text, adoptium_text] = fuzz::split_once(fuzz::as_text(data, size));
    if (auto azul = json::parse_strict(azul_text)) {
        auto package = java::pick_azul_package(*azul, "tar.gz");
        if (package && *package) {
            FUZZ_CHECK((*package)->provider == "Azul");
            check_package(**package);
        }
    }
    if (auto adoptium = json::parse_strict(adoptium_text)) {
        if (auto package = java::pick_adoptium_package(*adoptium)) {
            FUZZ_CHECK(package->provider == "Eclipse Adoptium" && package->size.has_value());
            check_package(*package);
        }
    }
    return 0;
}
