/*
 * Exercises reading, verifying and fetching signed runtime manifests. Descriptions built by
 * forge_description are signed by the test helpers make_runtime_manifest or make_runtime_manifests
 * and then read back through verify_text, which runs strict parsing, raw decoding and
 * verify_runtime_manifest in that order. A test either edits a description before signing, to
 * reach content rules that a valid signature cannot excuse, or edits the signed document
 * afterwards, to show which fields the signature or the integrity digest covers. Failures are told
 * apart by error kind: Json for unreadable documents, Backend for failed checks, and BackendStatus
 * for refused replies.
 */
#include <gtest/gtest.h>
#include <httplib.h>
#include <thread>

#include "backend/flexible_number.hpp"
#include "backend/runtime_manifest.hpp"
#include "common/http_listen.hpp"
#include "net/backend.hpp"
#include "net/http_client.hpp"
#include "platform/traits.hpp"
#include "support.hpp"

using namespace velmora;
using namespace velmora::backend;
using namespace velmora::backend::testing;
using json::Value;

namespace {

// Site base address passed to verification, against which download paths starting with a slash are
// resolved.
constexpr const char* kSite = "https://site.test";

// Every entry gets the same all-'a' digest and a downloadUrl of /files/ plus its path, so a
// verified entry's address is kSite followed by that path.
Value file_entry(const std::string& path, std::uint64_t size, std::vector<std::string> mirrors = {}) {
    Value f = Value::object();
    f["relativePath"] = path;
    f["size"] = size;
    f["sha256"] = std::string(64, 'a');
    f["updatedAt"] = "2026-01-02T03:04:05Z";
    f["group"] = "libraries";
    f["downloadUrl"] = "/files/" + path;
    f["mirrorUrls"] = mirrors;
    return f;
}

// A Forge runtime with two files and a package, signed for "linux-x64".
Value forge_description() {
    Value d = Value::object();
    d["runtimeId"] = "thornvale-1.20.1";
    // The padding checks that verification trims the version, which comes back as 1.20.1.
    d["minecraftVersion"] = " 1.20.1 ";
    d["loader"] = "forge";
    d["loaderVersion"] = "47.2.0";
    d["platform"] = "linux-x64";
    d["generatedAt"] = "2026-01-02T03:04:05Z";
    d["files"] = Value::array(
        {file_entry("libraries/a.jar", 10, {"https://mirror.test/a.jar"}), file_entry("assets/objects/ab/abcd", 20)});
    // The package carries its own size, digest and site-relative address; its format is written in
    // capitals and is expected back unchanged.
    Value package = Value::object();
    package["format"] = "ZIP";
    package["size"] = 30;
    package["sha256"] = std::string(64, 'b');
    package["downloadUrl"] = "/packages/thornvale.zip";
    d["runtimePackage"] = package;
    // _signed gives the signing helper the loader, loader version and version id to sign. The
    // resolution test sets it to the values verification is expected to report.
    d["_signed"] = Value{{"loader", "forge"}, {"loaderVersion", "47.2.0"}, {"versionId", "1.20.1-forge-47.2.0"}};
    return d;
}

// Stops at the first failing stage and returns its error. The key defaults to the test key in
// SubjectPublicKeyInfo form.
Result<RuntimeManifest> verify_text(const std::string& text, const std::string& key = TestKey::get().spki_base64) {
    VELMORA_TRY(Value value, json::parse_strict(text));
    VELMORA_TRY(RawRuntimeManifest raw, decode_raw_runtime_manifest(value));
    return verify_runtime_manifest(raw, key, kSite);
}

// The Forge manifest as the site signs it, made once.
const Value& signed_forge() {
    // Function-local static, signed on first use and then shared, so every test that edits it
    // first takes a copy.
    static const Value manifest = *json::parse_strict(make_runtime_manifest(forge_description()));
    return manifest;
}

} // namespace

TEST(FlexibleNumber, AcceptsIntegersFloatsAndDigitTexts) {
    struct Case {
        const char* json;
        std::optional<std::uint64_t> u64;
        std::optional<std::uint32_t> u32;
    };
    // Strings are trimmed and may carry a leading plus sign. Floats are truncated toward zero and
    // saturate at the type's maximum, as 1e30 does. An integer or digit string beyond the range is
    // refused instead, so 4294967296 is read by flexible_u64 but refused by flexible_u32.
    // Negatives are refused in every form except negative zero, and non-numeric JSON is refused
    // outright.
    const Case cases[] = {
        {"12", 12, 12},
        {"\" 12 \"", 12, 12},
        {"\"+7\"", 7, 7},
        {"12.9", 12, 12},
        {"1e30", UINT64_MAX, UINT32_MAX},
        {"4294967296", 4294967296ULL, std::nullopt},
        {"18446744073709551616", UINT64_MAX, UINT32_MAX}, // too large for an integer: read as a float
        {"\"4294967296\"", 4294967296ULL, std::nullopt},
        {"\"18446744073709551616\"", std::nullopt, std::nullopt},
        {"-0.0", 0, 0},
        {"-1", std::nullopt, std::nullopt},
        {"-1.5", std::nullopt, std::nullopt},
        {"\"-1\"", std::nullopt, std::nullopt},
        {"\"\"", std::nullopt, std::nullopt},
        {"\"+\"", std::nullopt, std::nullopt},
        {"\"1a\"", std::nullopt, std::nullopt},
        {"\"1 2\"", std::nullopt, std::nullopt},
        {"null", std::nullopt, std::nullopt},
        {"true", std::nullopt, std::nullopt},
        {"[1]", std::nullopt, std::nullopt},
    };
    // Each case reads the same parsed value through both widths.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        auto value = json::parse_strict(c.json);
        ASSERT_TRUE(value) << c.json;
        auto u64 = flexible_u64(*value);
        auto u32 = flexible_u32(*value);
        // A refused read is mapped to nullopt so that it compares against the expected optional.
        EXPECT_EQ(u64 ? std::optional(*u64) : std::nullopt, c.u64) << c.json;
        EXPECT_EQ(u32 ? std::optional(*u32) : std::nullopt, c.u32) << c.json;
        if (!u64) {
            EXPECT_EQ(u64.error().kind(), LauncherError::Kind::Json);
        }
    }
    // The message quotes the number as written in the document.
    EXPECT_EQ(flexible_u64(*json::parse_strict("-1.5")).error().message(), "-1.5 is not a valid count");
    // For a value that is not a number, only the part describing the accepted forms is checked.
    EXPECT_NE(flexible_u64(*json::parse_strict("\"x\"")).error().message().find("a number, or a string holding one"),
              std::string::npos);
}

TEST(RuntimeManifest, VerifiesASiteSignedManifestAndResolvesSitePaths) {
    // A fully valid document: the version is trimmed, the version id matches what the helper
    // signed, site-relative addresses become absolute, and mirror addresses stay exactly as given.
    auto manifest = verify_text(signed_forge().dump());
    ASSERT_TRUE(manifest) << manifest.error().display();
    EXPECT_EQ(manifest->runtime_id, "thornvale-1.20.1");
    EXPECT_EQ(manifest->minecraft_version, "1.20.1");
    EXPECT_EQ(manifest->loader, LoaderKind::Forge);
    EXPECT_EQ(manifest->loader_version, "47.2.0");
    EXPECT_EQ(manifest->version_id, "1.20.1-forge-47.2.0");
    EXPECT_EQ(manifest->platform, "linux-x64");
    EXPECT_EQ(manifest->file_count, 2u);
    ASSERT_EQ(manifest->files.size(), 2u);
    EXPECT_EQ(manifest->files[0].download_url, "https://site.test/files/libraries/a.jar");
    EXPECT_EQ(manifest->files[0].mirror_urls, std::vector<std::string>{"https://mirror.test/a.jar"});
    // The package is optional in the result, so its presence is asserted before it is read.
    ASSERT_TRUE(manifest->package);
    EXPECT_EQ(manifest->package->download_url, "https://site.test/packages/thornvale.zip");
    EXPECT_EQ(manifest->package->format, "ZIP");
    EXPECT_EQ(manifest->package->size, 30u);

    // The raw 32-byte form of the key verifies the same manifest.
    EXPECT_TRUE(verify_text(signed_forge().dump(), TestKey::get().raw_base64));
}

TEST(RuntimeManifest, CheckFailuresHaveTheirFixedSentences) {
    struct Case {
        const char* name;
        std::function<void(Value& description)> before_signing;
        std::function<void(Value& manifest)> after_signing;
        const char* error;
    };
    // A blank signature counts as missing, the same as an absent one. The before-signing edits
    // yield documents that are validly signed yet break a content rule. The after-signing edits
    // show that changing a mirror or a size fails the integrity check, while changing generatedAt
    // or the package address fails the signature itself.
    const Case cases[] = {
        {"signature missing", nullptr, [](Value& m) { m.erase("signature"); },
         "Runtime manifest signature is missing."},
        {"signature blank", nullptr, [](Value& m) { m["signature"] = " \n"; },
         "Runtime manifest signature is missing."},
        {"minecraft version blank", [](Value& d) { d["minecraftVersion"] = "  "; }, nullptr,
         "Runtime manifest is missing a Minecraft version."},
        {"quilt without loader version",
         [](Value& d) {
             // Without loaderVersion this loader kind is refused, unlike vanilla in the resolution
             // test, which needs no loader version.
             d["loader"] = "quilt";
             d.erase("loaderVersion");
         },
         nullptr, "Runtime manifest is missing a loader version."},
        {"count mismatch", [](Value& d) { d["fileCount"] = 3; }, nullptr,
         "Runtime manifest file count does not match payload."},
        {"mirror changed", nullptr, [](Value& m) { m["files"][0]["mirrorUrls"][0] = "https://evil.test/a.jar"; },
         "Runtime manifest integrity check failed."},
        {"size changed", nullptr, [](Value& m) { m["files"][1]["size"] = 21; },
         "Runtime manifest integrity check failed."},
        {"signed by another key", [](Value& d) { d["signature"] = openssl_sign(TestKey::get("other"), "runtime"); },
         nullptr, "Runtime manifest signature is invalid."},
        {"generatedAt changed", nullptr, [](Value& m) { m["generatedAt"] = "2027-01-01T00:00:00Z"; },
         "Runtime manifest signature is invalid."},
        {"package format", [](Value& d) { d["runtimePackage"]["format"] = "tar"; }, nullptr,
         "Runtime package format is unsupported."},
        {"package mismatch", [](Value& d) { d["runtimePackage"]["runtimeSha256"] = std::string(64, 'c'); }, nullptr,
         "Runtime package does not match the runtime manifest."},
        {"package signature missing", nullptr, [](Value& m) { m["runtimePackage"]["signature"] = nullptr; },
         "Runtime package signature is missing."},
        {"package address changed", nullptr,
         [](Value& m) { m["runtimePackage"]["downloadUrl"] = "https://evil.test/p.zip"; },
         "Runtime package signature is invalid."},
    };
    // All descriptions are signed in one call, and each case is paired with its manifest by index,
    // so the count is asserted first.
    std::vector<Value> descriptions;
    for (const auto& c : cases) {
        descriptions.push_back(forge_description());
        if (c.before_signing)
            c.before_signing(descriptions.back());
    }
    auto manifests = make_runtime_manifests(descriptions);
    ASSERT_EQ(manifests.size(), std::size(cases));
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        Value& manifest = manifests[i];
        if (c.after_signing)
            c.after_signing(manifest);
        // Each case must fail with the Backend kind and its exact sentence.
        auto r = verify_text(manifest.dump());
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error().kind(), LauncherError::Kind::Backend) << c.name;
        EXPECT_EQ(r.error().display(), c.error) << c.name;
    }
}

// One path listed twice with different content is refused, naming the path; an identical repeat, and paths that
// differ in letter case only, pass.
TEST(RuntimeManifest, APathListedTwiceWithDifferentContentIsRefused) {
    // The digest is 64 copies of one character, so two entries differ in content only through that
    // character or the size.
    auto entry = [](const std::string& path, std::uint64_t size, char digest) {
        Value f = file_entry(path, size);
        f["sha256"] = std::string(64, digest);
        return f;
    };
    struct Case {
        const char* name;
        Value files;
        const char* twice; // nullptr: accepted
    };
    // In the other-spelling case, the backslash path is normalized to slashes, collides with the
    // first entry although another entry sits between them, and is reported in slash form. The
    // digest comparison ignores letter case, so an 'a' and an 'A' repeat count as identical. Path
    // comparison keeps case, so Libraries and libraries are separate files.
    const Case cases[] = {
        {"other digest", Value::array({entry("libraries/a.jar", 10, 'a'), entry("libraries/a.jar", 10, 'b')}),
         "libraries/a.jar"},
        {"other size", Value::array({entry("libraries/a.jar", 10, 'a'), entry("libraries/a.jar", 11, 'a')}),
         "libraries/a.jar"},
        {"other spelling",
         Value::array(
             {entry("assets/objects/ab/x", 10, 'a'), entry("x.jar", 1, 'c'), entry("assets\\objects\\ab\\x", 10, 'b')}),
         "assets/objects/ab/x"},
        {"identical repeat", Value::array({entry("libraries/a.jar", 10, 'a'), entry("libraries/a.jar", 10, 'A')}),
         nullptr},
        {"letter case", Value::array({entry("libraries/a.jar", 10, 'a'), entry("Libraries/a.jar", 10, 'b')}), nullptr},
    };
    std::vector<Value> descriptions;
    for (const auto& c : cases) {
        descriptions.push_back(forge_description());
        descriptions.back()["files"] = c.files;
    }
    auto manifests = make_runtime_manifests(descriptions);
    ASSERT_EQ(manifests.size(), std::size(cases));
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.name);
        auto r = verify_text(manifests[i].dump());
        if (c.twice == nullptr) {
            ASSERT_TRUE(r) << r.error().display();
            // An accepted repeat keeps both entries in the verified file list.
            EXPECT_EQ(r->files.size(), c.files.size());
            continue;
        }
        // Refused cases must name the path in the fixed sentence.
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind(), LauncherError::Kind::Backend);
        EXPECT_EQ(r.error().display(),
                  std::string("Runtime manifest lists the path ") + c.twice + " twice with different content.");
    }
}

// A runtime file at one of the launcher's own names in the game folder is refused, naming the path.
TEST(RuntimeManifest, AFileAtOneOfTheLaunchersOwnNamesIsRefused) {
    Value d = forge_description();
    // The backslash path is normalized before it is matched against the launcher's own names, and
    // the message gives the slash form.
    d["files"] =
        Value::array({file_entry("libraries/a.jar", 10), file_entry("config\\velmora\\modpack-state.json", 4)});
    auto manifests = make_runtime_manifests({d});
    ASSERT_EQ(manifests.size(), 1u);
    // The document is validly signed, so the refusal comes from the path rule alone.
    auto r = verify_text(manifests[0].dump());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), LauncherError::Kind::Backend);
    EXPECT_EQ(r.error().display(),
              "Runtime manifest lists the path config/velmora/modpack-state.json, which is the launcher's own file.");
}

TEST(RuntimeManifest, UncoveredFieldsMayChange) {
    Value manifest = signed_forge();
    // A file's updatedAt, an unknown top-level key and a string rewritten with its own value are
    // covered by neither the signature nor the integrity digest.
    manifest["files"][0]["updatedAt"] = "2030-01-01T00:00:00Z";
    manifest["extraKey"] = Value::array({1, 2});
    // as_string returns an optional, and value() throws if runtimeSha256 is missing or not a
    // string.
    manifest["runtimeSha256"] = json::as_string(manifest["runtimeSha256"]).value();
    EXPECT_TRUE(verify_text(manifest.dump()));
    // The digest is compared ignoring ASCII case only in the integrity check; the summary signs it as received.
    manifest["signature"] = std::string("  ") + json::as_string(manifest["signature"]).value() + "\n";
    // Whitespace around the signature text is trimmed before decoding, so the padded signature
    // still verifies.
    EXPECT_TRUE(verify_text(manifest.dump()));
}

TEST(RuntimeManifest, LoaderResolutionAndVersionIds) {
    struct Case {
        std::optional<std::string> loader;
        std::optional<std::string> loader_version;
        std::optional<std::string> forge_version;
        std::optional<std::string> installed;
        LoaderKind kind;
        const char* signed_loader_version;
        const char* version_id;
    };
    // Each row gives the raw loader, loaderVersion, forgeVersion and installedVersionId, then the
    // expected kind, loader version and version id. In these rows the loader name is trimmed and
    // its case ignored. Without a loader, a forge version or the shape of the loader version picks
    // the kind. A blank or unrecognized loader gives way to the installed version id. Vanilla
    // reports an empty loader version and the bare game version as its id.
    const Case cases[] = {
        {"NeoForge ", "20.4.80", {}, {}, LoaderKind::NeoForge, "20.4.80", "neoforge-20.4.80"},
        {{}, {}, "47.2.0", "1.20.1-forge-47.2.0", LoaderKind::Forge, "47.2.0", "1.20.1-forge-47.2.0"},
        {{}, "20.4.80", {}, {}, LoaderKind::NeoForge, "20.4.80", "neoforge-20.4.80"},
        {{}, " 1.20.1-47.2.0 ", {}, {}, LoaderKind::Forge, "1.20.1-47.2.0", "1.20.1-forge-47.2.0"},
        {"fabric", "0.15.11", {}, {}, LoaderKind::Fabric, "0.15.11", "fabric-loader-0.15.11-1.20.1"},
        {"paper",
         "0.15.11",
         {},
         " fabric-loader-0.15.11-1.20.1 ",
         LoaderKind::Fabric,
         "0.15.11",
         "fabric-loader-0.15.11-1.20.1"},
        {" ", "0.5.0", {}, "quilt-loader-0.5.0-1.20.1", LoaderKind::Quilt, "0.5.0", "quilt-loader-0.5.0-1.20.1"},
        {"vanilla", {}, {}, {}, LoaderKind::Vanilla, "", "1.20.1"},
        {"quilt", "0.5.0", {}, {}, LoaderKind::Quilt, "0.5.0", "quilt-loader-0.5.0-1.20.1"},
    };
    std::vector<Value> descriptions;
    for (const auto& c : cases) {
        Value& d = descriptions.emplace_back(forge_description());
        // The base loader fields and the package are removed, so each row's own fields alone
        // decide the result.
        d.erase("loader");
        d.erase("loaderVersion");
        d.erase("runtimePackage");
        if (c.loader)
            d["loader"] = *c.loader;
        if (c.loader_version)
            d["loaderVersion"] = *c.loader_version;
        if (c.forge_version)
            d["forgeVersion"] = *c.forge_version;
        if (c.installed)
            d["installedVersionId"] = *c.installed;
        // The summary is signed with the row's expected results, and the checks below compare the
        // verified manifest against the same values.
        d["_signed"] = Value{{"loader", std::string(loader_name(c.kind))},
                             {"loaderVersion", c.signed_loader_version},
                             {"versionId", c.version_id}};
    }
    auto manifests = make_runtime_manifests(descriptions);
    ASSERT_EQ(manifests.size(), std::size(cases));
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.version_id);
        auto m = verify_text(manifests[i].dump());
        // Every row must verify; a failure prints the row's version id and the error.
        ASSERT_TRUE(m) << c.version_id << ": " << m.error().display();
        EXPECT_EQ(m->loader, c.kind) << c.version_id;
        EXPECT_EQ(m->version_id, c.version_id);
        EXPECT_EQ(m->loader_version, c.signed_loader_version);
    }
}

TEST(RuntimeManifest, BlankPlatformSignsAsAbsent) {
    Value d = forge_description();
    d["platform"] = "   ";
    // A platform of only spaces is signed as absent and comes back as no platform at all.
    auto m = verify_text(make_runtime_manifest(d));
    ASSERT_TRUE(m) << m.error().display();
    EXPECT_FALSE(m->platform);
}

TEST(RuntimeManifest, PlatformKeys) {
    // The test expects to run on linux-x64. Keys are matched exactly, so a capitalized key or an
    // unlisted architecture is unknown.
    EXPECT_EQ(platform::PlatformTraits::current().platform_key, "linux-x64");
    EXPECT_TRUE(is_known_platform_key("windows-x64"));
    EXPECT_TRUE(is_known_platform_key("macos-x64"));
    EXPECT_FALSE(is_known_platform_key("Linux-x64"));
    EXPECT_FALSE(is_known_platform_key("linux-arm64"));
}

TEST(RuntimeManifest, DownloadAddressesResolveOnlySitePaths) {
    // Only a path starting with a single slash gets the site base prepended. Protocol-relative,
    // absolute, relative and empty addresses are left unchanged.
    const std::pair<std::string, std::string> cases[] = {
        {"/files/a.jar", "https://site.test/files/a.jar"},
        {"//cdn.test/a.jar", "//cdn.test/a.jar"},
        {"https://cdn.test/a.jar", "https://cdn.test/a.jar"},
        {"files/a.jar", "files/a.jar"},
        {"", ""},
    };
    for (auto [address, expected] : cases) {
        SCOPED_TRACE(::testing::PrintToString(address));
        // resolve_download_url rewrites its argument in place, which is why the loop binds copies
        // of each pair.
        resolve_download_url(address, kSite);
        EXPECT_EQ(address, expected);
    }
}

TEST(RuntimeManifest, UnreadableDocumentsAreJsonErrors) {
    const Value& base = signed_forge();
    // Each edit makes a field unreadable rather than wrong: a negative or non-numeric count, an
    // absent required field, a non-string mirror, a null file list, a non-numeric package size, or
    // a non-string loader.
    const std::function<void(Value&)> edits[] = {
        [](Value& m) { m["fileCount"] = -1; },
        [](Value& m) { m["fileCount"] = "1x"; },
        [](Value& m) { m.erase("generatedAt"); },
        [](Value& m) { m["files"][0].erase("group"); },
        [](Value& m) { m["files"][0]["mirrorUrls"] = Value::array({1}); },
        [](Value& m) { m["files"] = nullptr; },
        [](Value& m) { m["runtimePackage"]["size"] = "big"; },
        [](Value& m) { m["loader"] = 5; },
    };
    for (const auto& edit : edits) {
        // The case number is the edit's offset from the start of the array.
        SCOPED_TRACE(::testing::Message() << "edit " << (&edit - edits));
        // Each edit is applied to a fresh copy of the shared signed manifest.
        Value m = base;
        edit(m);
        auto r = verify_text(m.dump());
        ASSERT_FALSE(r) << m.dump();
        EXPECT_EQ(r.error().kind(), LauncherError::Kind::Json) << r.error().display();
    }
    // fileCount as a text with spaces is a count.
    Value spaced = forge_description();
    // Set before signing, so the document stays validly signed and the count is read through the
    // flexible reader, which trims it.
    spaced["fileCount"] = " 2 ";
    auto m = verify_text(make_runtime_manifest(spaced));
    ASSERT_TRUE(m) << m.error().display();
    EXPECT_EQ(m->file_count, 2u);
}

TEST(RuntimeManifest, FetchAsksForThePlatformWithoutAToken) {
    httplib::Server server;
    // seen_authorization starts non-empty, so an empty value afterwards shows the request carried
    // no Authorization text.
    std::string seen_target, seen_authorization = "unset";
    std::string body = signed_forge().dump();
    int status = 200;
    // The handler records the path with its platform parameter and the Authorization header, then
    // replies with whatever status and body the test has set by then.
    server.Get("/runtime/public/manifest", [&](const httplib::Request& req, httplib::Response& res) {
        seen_target = req.path + "?platform=" + req.get_param_value("platform");
        seen_authorization = req.get_header_value("Authorization");
        res.status = status;
        res.set_content(body, "application/json");
    });
    int port = server.bind_to_any_port("127.0.0.1");
    // The server runs on a background thread until it is stopped at the end of the test.
    std::thread thread = velmora::testing::listen_in_background(server);

    net::HttpClientOptions options;
    options.site_base_url = "http://127.0.0.1:" + std::to_string(port);
    auto client = net::build_http_client(options);
    ASSERT_TRUE(client);
    const std::string key = TestKey::get().spki_base64;

    // The client is built from the options alone and given no token, so the public manifest must
    // be fetched without one.
    auto fetched = fetch_runtime_manifest(**client, key, "linux-x64");
    ASSERT_TRUE(fetched) << fetched.error().display();
    EXPECT_EQ(seen_target, "/runtime/public/manifest?platform=linux-x64");
    EXPECT_EQ(seen_authorization, "");
    // Site-relative paths resolve against the client's base address, not against kSite.
    EXPECT_EQ(fetched->files[0].download_url, options.site_base_url + "/files/libraries/a.jar");

    // An empty body reads as null and fails as a Json error before any signature check.
    body = "";
    auto empty = fetch_runtime_manifest(**client, key, "linux-x64");
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error().kind(), LauncherError::Kind::Json);

    // A non-success status becomes a BackendStatus error whose display text is the reply's message
    // field.
    status = 503;
    body = R"({"message":"maintenance"})";
    auto failed = fetch_runtime_manifest(**client, key, "linux-x64");
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().kind(), LauncherError::Kind::BackendStatus);
    EXPECT_EQ(failed.error().display(), "maintenance");

    // stop ends the listening loop, and only then can the thread be joined without blocking
    // forever.
    server.stop();
    thread.join();
}

// A hostile manifest: nesting far beyond any real one, or a token-like text cut off, is a reader error that names
// the position and carries none of the text.
TEST(RuntimeManifest, HostileDocumentsAreJsonErrorsWithoutTheirText) {
    const std::string signed_text = make_runtime_manifest(forge_description());
    const std::string token = "vrt_Q2hhcmxpZUJyb3duU2VjcmV0";
    // 200,000 nested arrays, opened and then closed.
    const std::string deep = std::string(200'000, '[') + std::string(200'000, ']');
    // Two cases bury the deep nesting, one under files and one under an extra key of a signed
    // document. Two cut the document inside the signature string, one at the end of the token and
    // one at a raw control character followed by a closing quote.
    const std::string cases[] = {
        R"({"files":)" + deep + "}",
        signed_text.substr(0, signed_text.rfind('}')) + R"(,"extra":{"a":)" + deep + "}}",
        signed_text.substr(0, signed_text.find("\"signature\"")) + "\"signature\":\"" + token,
        signed_text.substr(0, signed_text.find("\"signature\"")) + "\"signature\":\"" + token + "\x01\"}",
    };
    for (const auto& text : cases) {
        SCOPED_TRACE(::testing::Message() << "case " << (&text - cases));
        auto r = verify_text(text);
        ASSERT_FALSE(r) << text.substr(0, 60);
        EXPECT_EQ(r.error().kind(), LauncherError::Kind::Json) << r.error().display();
        // The message starts with the position only; a fragment of the token is searched for to
        // show that none of the input text is echoed.
        EXPECT_TRUE(r.error().message().starts_with("parse error at line ")) << r.error().message();
        EXPECT_EQ(r.error().display().find("Q2hh"), std::string::npos) << r.error().display();
    }
}

// Text of a few bytes per value parses to many times its size: refused once what it would cost passes the manifest's
// budget, the reading stopped there.
TEST(RuntimeManifest, AReplyParsingToManyTimesItsSizeIsRefused) {
    // For both the file list and a key verification ignores, the reply holds empty objects under
    // that key and is sized by kManifestReplyLimit.
    for (const char* key : {"files", "extra"}) {
        SCOPED_TRACE(key);
        OneReplySite site("/runtime/public/manifest", empty_objects_reply(key, net::kManifestReplyLimit));
        net::HttpClientOptions options;
        options.site_base_url = site.base_url();
        auto client = net::build_http_client(options);
        ASSERT_TRUE(client);
        // The refusal must name the 64 MiB budget, so this reply is stopped by its parsed size
        // rather than by its byte count.
        auto refused = fetch_runtime_manifest(**client, TestKey::get().spki_base64, "linux-x64");
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().display(),
                  "json: the value is too large: reading it would take more than 64 MiB of memory");
    }
}
