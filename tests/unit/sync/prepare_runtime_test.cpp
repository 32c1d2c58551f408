/*
 * Unit tests for the runtime-preparation checks: which manifest errors count as a rejection,
 * whether a manifest's platform and its loader and Minecraft target agree with the current
 * platform and a requested target, and how a loader label is spelled. Each test runs a table of
 * cases through one function and compares the result, printing the case on failure. A helper
 * builds manifests that differ only in the fields a case sets.
 */
#include <gtest/gtest.h>

#include "sync/prepare_runtime.hpp"

using namespace velmora;
using namespace velmora::sync;
using backend::LoaderKind;

namespace {

// Defaults give a Fabric 0.15.11 manifest for Minecraft 1.20.1, the manifest target quoted in the
// expected mismatch messages below; a nullopt platform means the manifest names none.
backend::RuntimeManifest manifest_for(std::optional<std::string> platform, LoaderKind loader = LoaderKind::Fabric,
                                      std::string minecraft = "1.20.1", std::string loader_version = "0.15.11") {
    backend::RuntimeManifest m;
    m.minecraft_version = std::move(minecraft);
    m.loader = loader;
    m.loader_version = std::move(loader_version);
    m.platform = std::move(platform);
    return m;
}

} // namespace

// Only three exact backend messages mean rejected, and the match is case-sensitive, so the
// capitalised "Signature" case is not rejected; network, status and JSON errors are never rejected
// here.
TEST(PrepareRuntime, ManifestErrorsThatMeanRejectedAreTheSignatureIntegrityAndConsistencyOnes) {
    struct Case {
        LauncherError error;
        bool rejected;
    };
    const Case cases[] = {
        {LauncherError::backend("Runtime manifest signature is invalid."), true},
        {LauncherError::backend("Runtime manifest integrity check failed."), true},
        {LauncherError::backend("Runtime manifest file count does not match payload."), true},
        {LauncherError::backend("Runtime manifest Signature is invalid."), false}, // case counts
        {LauncherError::network("connection refused"), false},
        {LauncherError::backend_status(503, "Runtime manifests are being rebuilt."), false},
        {LauncherError::json("missing field `files`"), false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(classify_manifest_error(c.error), c.rejected) << c.error.display();
}

// The platform is trimmed and lowercased before comparing, as " Windows-X86 " shows up as
// windows-x86 in its message. Absent, blank and matching platforms pass, and so do unrecognised
// names such as solaris-sparc or unknown; only another known platform yields a reason.
TEST(PrepareRuntime, OnlyAnotherKnownPlatformIsRefused) {
    struct Case {
        std::optional<std::string> platform;
        std::optional<std::string> reason;
    };
    const Case cases[] = {
        {std::nullopt, std::nullopt},
        {"", std::nullopt},
        {"  ", std::nullopt},
        {"linux-x64", std::nullopt},
        {" LINUX-X64\t", std::nullopt},
        {"unknown", std::nullopt},
        {"solaris-sparc", std::nullopt},
        {"windows-x64", "Runtime manifest platform windows-x64 does not match current platform linux-x64."},
        {" Windows-X86 ", "Runtime manifest platform windows-x86 does not match current platform linux-x64."},
        {"linux-x86", "Runtime manifest platform linux-x86 does not match current platform linux-x64."},
        {"macos-x64", "Runtime manifest platform macos-x64 does not match current platform linux-x64."},
    };
    // With no requested target only the platform is checked, against the fixed current platform
    // linux-x64.
    for (const auto& c : cases)
        EXPECT_EQ(validate_runtime_target(std::nullopt, manifest_for(c.platform), "linux-x64"), c.reason)
            << c.platform.value_or("(none)");
}

// A different Minecraft version or loader kind yields a reason naming both targets through their
// loader labels, while a differing or empty loader version alone passes, as the first two cases
// show.
TEST(PrepareRuntime, RequestedTargetComparesLoaderAndMinecraftVersionOnly) {
    struct Case {
        RuntimeTarget requested;
        std::optional<std::string> reason;
    };
    const Case cases[] = {
        {{"1.20.1", "0.14.0", LoaderKind::Fabric}, std::nullopt}, // loader versions are not compared
        {{"1.20.1", "", LoaderKind::Fabric}, std::nullopt},
        {{"1.20.2", "0.15.11", LoaderKind::Fabric},
         "Runtime manifest target Fabric 0.15.11 for Minecraft 1.20.1 does not match requested target Fabric 0.15.11 "
         "for Minecraft 1.20.2."},
        {{"1.20.1", "", LoaderKind::Forge},
         "Runtime manifest target Fabric 0.15.11 for Minecraft 1.20.1 does not match requested target Forge for "
         "Minecraft 1.20.1."},
        {{"1.20.1", "47.2.0", LoaderKind::Vanilla},
         "Runtime manifest target Fabric 0.15.11 for Minecraft 1.20.1 does not match requested target Vanilla for "
         "Minecraft 1.20.1."},
    };
    for (const auto& c : cases)
        EXPECT_EQ(validate_runtime_target(c.requested, manifest_for("linux-x64"), "linux-x64"), c.reason)
            << loader_name(c.requested.loader) << " " << c.requested.loader_version << " for "
            << c.requested.minecraft_version;

    // Minecraft versions compare ignoring ASCII case.
    EXPECT_EQ(validate_runtime_target(RuntimeTarget{"1.21-PRE1", "", LoaderKind::Quilt},
                                      manifest_for(std::nullopt, LoaderKind::Quilt, "1.21-pre1"), "linux-x64"),
              std::nullopt);
}

// The label is the loader name alone when the version is empty, otherwise the name, one space and
// the version.
TEST(PrepareRuntime, LoaderLabelNamesTheVersionWhenThereIsOne) {
    EXPECT_EQ(loader_label({"1.20.1", "", LoaderKind::Vanilla}), "Vanilla");
    EXPECT_EQ(loader_label({"1.20.1", "", LoaderKind::NeoForge}), "NeoForge");
    EXPECT_EQ(loader_label({"1.20.1", "47.2.0", LoaderKind::Forge}), "Forge 47.2.0");
    EXPECT_EQ(loader_label({"1.20.1", "0.25.0", LoaderKind::Quilt}), "Quilt 0.25.0");
}
