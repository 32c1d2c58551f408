// The runtime manifest: reading, every check of the signed content and the runtime package, against the key the
// seed corpus was signed with.
#include "backend/runtime_manifest.hpp"
#include "fuzz_support.hpp"

using namespace velmora;

namespace {
// The manifest's parse budget (net::kManifestParseBudget) lowered to what a few KB of text can pass, so that the
// fuzzer's inputs reach it; real manifests of the corpus cost a fraction of it.
constexpr std::uint64_t kParseBudget = std::uint64_t{64} << 10;
// The public half of the throwaway key that signed corpus/runtime_manifest (its private half was not kept).
constexpr std::string_view kSeedKey = "MCowBQYDK2VwAyEAv571vCNHOnsy6INo62gAcVLj9XLFwLHEOgCrbPiZ8tc=";
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto value = json::parse_strict_within(fuzz::as_text(data, size), kParseBudget);
    if (!value)
        return 0;
    auto raw = backend::decode_raw_runtime_manifest(*value);
    if (!raw)
        return 0;
    (void)backend::manifest_platform(*raw);
    auto manifest = backend::verify_runtime_manifest(*raw, kSeedKey, "https://site.example.test");
    if (manifest)
        FUZZ_CHECK(raw->signature.has_value());
    return 0;
}
