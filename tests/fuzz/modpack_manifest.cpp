// The modpack manifest and what the sync builds from it: reading, every check of the signed content, then the plan
// (sync roots, fingerprint), the path rules every file and policy passes before anything is written, the optional
// keys and the required resource packs.
//
// A fuzzed manifest almost never carries a valid digest and signature, so after one check as it came the harness
// seals it: it sets the file count, recomputes the integrity digest and signs it with a key of its own. Every input
// that reads then passes, or is refused by the manifest's path rules alone; what passes reaches the plan and the
// path rules of the sync.
#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <sodium.h>
#include <string>
#include <system_error>

#include "backend/modpack_manifest.hpp"
#include "backend/signing.hpp"
#include "core/base64.hpp"
#include "core/text.hpp"
#include "files/files.hpp"
#include "fuzz_support.hpp"
#include "sync/modpack.hpp"
#include "sync/modpack_plan.hpp"
#include "sync/optional_key.hpp"

using namespace velmora;
namespace stdfs = std::filesystem;

namespace {

constexpr std::string_view kSite = "https://site.example.test";
// The manifest's parse budget (net::kManifestParseBudget) lowered to what a few KB of text can pass, so that the
// fuzzer's inputs reach it; real manifests of the corpus cost a fraction of it.
constexpr std::uint64_t kParseBudget = std::uint64_t{64} << 10;
// The public half of the throwaway key that signed corpus/modpack_manifest (its private half was not kept).
constexpr std::string_view kSeedKey = "MCowBQYDK2VwAyEAEbLAYwZtNCaVulFAjfEk4H5+fFd44JlBX1pEdJCyNS0=";

struct SealingKey {
    std::array<unsigned char, crypto_sign_PUBLICKEYBYTES> public_key{};
    std::array<unsigned char, crypto_sign_SECRETKEYBYTES> secret_key{};
    std::string public_base64;

    SealingKey() {
        if (sodium_init() < 0)
            std::abort();
        std::array<unsigned char, crypto_sign_SEEDBYTES> seed{};
        seed.fill(7);
        crypto_sign_seed_keypair(public_key.data(), secret_key.data(), seed.data());
        public_base64 = base64::encode({reinterpret_cast<const char*>(public_key.data()), public_key.size()});
    }

    std::string sign(std::string_view message) const {
        std::array<unsigned char, crypto_sign_BYTES> signature{};
        crypto_sign_detached(signature.data(), nullptr, reinterpret_cast<const unsigned char*>(message.data()),
                             message.size(), secret_key.data());
        return base64::encode({reinterpret_cast<const char*>(signature.data()), signature.size()});
    }
};

const SealingKey& sealing_key() {
    static const SealingKey key;
    return key;
}

// An empty folder standing for the game data folder: the path checks look at what exists on the way.
const stdfs::path& game_data() {
    return fuzz::scratch_folder("fuzz-modpack");
}

// The manifest's own integrity text: one signed line per policy, then per file.
std::string integrity_text(const backend::RawModpackManifest& raw) {
    std::string out;
    bool first = true;
    auto add = [&](const std::string& text) {
        if (!first)
            out += '\n';
        first = false;
        out += text;
    };
    for (const auto& p : raw.policies)
        add(backend::signed_payload("policy", {p.relative_path, p.mode, p.label, p.description.value_or("")}));
    for (const auto& f : raw.files) {
        const std::string size = std::to_string(f.size);
        add(backend::signed_payload("file", {f.relative_path, f.sha256, size, f.bucket, f.sync_mode.value_or(""),
                                             f.optional_key.value_or(""), f.disabled_by_default ? "true" : "false",
                                             f.download_url}));
    }
    return out;
}

backend::RawModpackManifest sealed(backend::RawModpackManifest raw) {
    for (auto& file : raw.files)
        if (!file.sync_mode || text::is_blank(*file.sync_mode))
            file.sync_mode = std::string(backend::default_sync_mode(file.relative_path));
    raw.file_count = static_cast<std::uint32_t>(raw.files.size());
    raw.manifest_sha256 = backend::integrity_digest(integrity_text(raw));
    raw.signature = sealing_key().sign(
        backend::signed_payload("modpack", {raw.manifest_sha256, raw.generated_at, std::to_string(raw.file_count)}));
    return raw;
}

bool is_checked_path(std::string_view path) {
    if (path.empty() || path.front() == '/' || path.find('\\') != std::string_view::npos)
        return false;
    std::size_t start = 0;
    while (start <= path.size()) {
        std::size_t end = std::min(path.find('/', start), path.size());
        std::string_view part = path.substr(start, end - start);
        if (part.empty() || part == "." || part == "..")
            return false;
        start = end + 1;
    }
    return true;
}

void check_path(std::string_view relative) {
    auto valid = files::validate_managed_path(relative);
    if (valid)
        FUZZ_CHECK(is_checked_path(*valid));
    auto joined = files::join_managed_path(game_data(), relative);
    // A name longer than the file system allows is valid text that the link check cannot look up.
    const bool too_long = !joined && valid && joined.error() == LauncherError::io(ENAMETOOLONG);
    FUZZ_CHECK(joined.has_value() == valid.has_value() || too_long);
    if (joined) {
        auto [root_end, ignored] = std::mismatch(game_data().begin(), game_data().end(), joined->begin());
        FUZZ_CHECK(root_end == game_data().end());
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto value = json::parse_strict_within(fuzz::as_text(data, size), kParseBudget);
    if (!value)
        return 0;
    auto raw = backend::decode_raw_modpack_manifest(*value);
    if (!raw)
        return 0;
    if (auto as_signed = backend::verify_modpack_manifest(*raw, kSeedKey, kSite))
        FUZZ_CHECK(as_signed->files.size() == as_signed->file_count);

    // Sealed, the manifest passes every check of its signed content; what it can still fail are the path rules
    // (a path twice with other content or handling, a file at one of the launcher's own names), with their own
    // refusal.
    const backend::RawModpackManifest seal = sealed(std::move(*raw));
    auto manifest = backend::verify_modpack_manifest(seal, sealing_key().public_base64, kSite);
    const Status path_rules = backend::check_modpack_paths(seal.files);
    FUZZ_CHECK(manifest.has_value() == path_rules.has_value());
    if (!manifest) {
        FUZZ_CHECK(manifest.error() == path_rules.error());
        FUZZ_CHECK(manifest.error().kind() == LauncherError::Kind::Backend);
        return 0;
    }
    for (const auto& policy : manifest->policies)
        check_path(policy.relative_path);
    for (const auto& file : manifest->files) {
        check_path(file.relative_path);
        FUZZ_CHECK(!file.sync_mode.text().empty());
        const std::string key = sync::optional_key(file.optional_key.value_or(""));
        FUZZ_CHECK(sync::optional_key(key) == key);
    }

    const auto plan = sync::plan_modpack(*manifest);
    FUZZ_CHECK(std::is_sorted(plan.sync_roots.begin(), plan.sync_roots.end()));
    FUZZ_CHECK(std::adjacent_find(plan.sync_roots.begin(), plan.sync_roots.end()) == plan.sync_roots.end());
    FUZZ_CHECK(plan.fingerprint.size() == 64);
    FUZZ_CHECK(plan.sync_file_count ==
               static_cast<std::uint32_t>(std::count_if(plan.files.begin(), plan.files.end(), sync::is_sync_file)));
    for (const auto& entry : sync::required_resourcepacks(plan.files)) {
        FUZZ_CHECK(entry.starts_with("file/"));
        std::string_view name = std::string_view(entry).substr(5);
        FUZZ_CHECK(!name.empty() && name != "." && name != ".." &&
                   name.find_first_of(std::string_view("/:\0", 3)) == std::string::npos);
    }
    return 0;
}
