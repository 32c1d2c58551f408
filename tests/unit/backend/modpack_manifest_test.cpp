/*
 * Tests the reading, verifying and fetching of the signed modpack manifest. Most tests start from
 * description(), edit it before or after make_modpack_manifest signs it, and pass the result to
 * verify_value. verify_value decodes the JSON, checks it against TestKey's public key and resolves
 * site paths against kSite. The tests cover several kinds of outcome: word parsing, the fixed
 * error sentences for signature and integrity failures, refusals of paths that clash, shape errors
 * of kind Json, and fetching over HTTP under the reply size limit. signed_manifest signs one copy
 * and keeps it; each test edits its own copy.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <thread>

#include "backend/modpack_manifest.hpp"
#include "common/http_listen.hpp"
#include "core/text.hpp"
#include "net/backend.hpp"
#include "net/http_client.hpp"
#include "support.hpp"

using namespace velmora;
using namespace velmora::backend;
using namespace velmora::backend::testing;
using json::Value;
using velmora::testing::make_modpack_manifest;

namespace {

// Origin used to resolve download URLs that begin with a single slash, such as
// /modpack/files/core.jar.
constexpr const char* kSite = "https://site.test";

// _content is the file's content as make_modpack_manifest sees it: two entries that differ only
// there count as different content in the tests below.
Value file(const std::string& path, const std::string& bucket, const std::string& url) {
    Value f = Value::object();
    f["relativePath"] = path;
    f["_content"] = "content of " + path;
    f["bucket"] = bucket;
    f["downloadUrl"] = url;
    return f;
}

// Two policies and four files: an explicit lower-case sync mode, a backslash path without one, an optional mod
// disabled by default, and a file outside every known folder.
Value description() {
    Value d = Value::object();
    // Covered by the signature: changing it after signing gives "signature is invalid".
    d["generatedAt"] = "2026-12-01T10:00:00Z";
    d["policies"] = Value::array(
        {Value{{"label", "Mods"}, {"relativePath", "mods"}, {"mode", "SYNC"}},
         Value{
             {"label", "Config"}, {"relativePath", "config"}, {"mode", "seed_once"}, {"description", "Placed once."}}});
    Value a = file("mods/core.jar", "REQUIRED", "/modpack/files/core.jar");
    // Spaces are kept: the verified file still reports " sync ", while its kind reads as Sync.
    a["syncMode"] = " sync ";
    // No syncMode, so it is filled in by path; the protocol-relative URL is not joined to kSite.
    Value b = file("mods\\lib.jar", "REQUIRED", "//cdn.test/lib.jar");
    Value c = file("mods/zoom.jar", "OPTIONAL", "https://cdn.test/zoom.jar");
    c["optionalKey"] = "Zoom";
    c["disabledByDefault"] = true;
    // "Mods" with a capital is outside the known folders because path matching keeps letter case,
    // so its default is IGNORE; bucket "x" reads as Other.
    Value e = file("Mods/upper.jar", "x", "relative/upper.jar");
    d["files"] = Value::array({a, b, c, e});
    return d;
}

const Value& signed_manifest() {
    static const Value manifest = make_modpack_manifest(description());
    return manifest;
}

// A decoding failure returns early through VELMORA_TRY, so shape errors come back as Json errors
// and no signature is checked.
Result<ModpackManifest> verify_value(const Value& value, const std::string& key = TestKey::get().spki_base64) {
    VELMORA_TRY(RawModpackManifest raw, decode_raw_modpack_manifest(value));
    return verify_modpack_manifest(std::move(raw), key, kSite);
}

} // namespace

TEST(ModpackManifest, SyncModeWordsAndDefaults) {
    // Words are trimmed, Unicode white space included, and compared ignoring case, but only an
    // underscore separates SEED_ONCE: SEED-ONCE, SYNCED and the empty word all fall to Ignore.
    const std::pair<const char*, SyncMode> words[] = {
        {"SYNC", SyncMode::Sync},        {" sync\t", SyncMode::Sync},    {"Seed_Once", SyncMode::SeedOnce},
        {"SEED-ONCE", SyncMode::Ignore}, {"", SyncMode::Ignore},         {"IGNORE", SyncMode::Ignore},
        {"SYNCED", SyncMode::Ignore},    {"\u00a0SYNC", SyncMode::Sync}, // Unicode white space is trimmed
    };
    for (const auto& [word, mode] : words)
        EXPECT_EQ(parse_sync_mode(word), mode) << word;

    // Only the top folder decides, compared with its letter case and with either slash; a bare
    // "mods" with no slash and files at the top level are IGNORE.
    const std::pair<const char*, const char*> paths[] = {
        {"mods/a.jar", "SYNC"},          {"mods\\a.jar", "SYNC"},
        {"Mods/a.jar", "IGNORE"},        {"mods", "IGNORE"},
        {"config/a.toml", "SEED_ONCE"},  {"defaultconfigs/a.toml", "SEED_ONCE"},
        {"resourcepacks/", "SEED_ONCE"}, {"shaderpacks\\x.zip", "SEED_ONCE"},
        {"options.txt", "IGNORE"},       {"", "IGNORE"},
    };
    for (const auto& [path, word] : paths)
        EXPECT_EQ(default_sync_mode(path), word) << path;
}

TEST(ModpackManifest, BucketWordsKeepTheirTextAndReadTheirMeaningOnce) {
    // Unlike sync modes, bucket words are not trimmed: " OPTIONAL" reads as Other.
    const std::pair<const char*, Bucket> words[] = {
        {"OPTIONAL", Bucket::Optional}, {"optional", Bucket::Optional}, {"Required", Bucket::Required},
        {" OPTIONAL", Bucket::Other},   {"client", Bucket::Other},      {"", Bucket::Other},
    };
    for (const auto& [word, bucket] : words) {
        const BucketWord read(word);
        EXPECT_EQ(read.kind(), bucket) << word;
        EXPECT_EQ(read.text(), word) << word;
    }
    // The kind comes from the trimmed word, while text() keeps it as given.
    const SyncModeWord mode(" sync ");
    EXPECT_EQ(mode.kind(), SyncMode::Sync);
    EXPECT_EQ(mode.text(), " sync ");
}

TEST(ModpackManifest, VerifiesASignedManifestAndResolvesOnlySitePaths) {
    auto m = verify_value(signed_manifest());
    ASSERT_TRUE(m) << m.error().display();
    EXPECT_EQ(m->file_count, 4u);
    ASSERT_EQ(m->policies.size(), 2u);
    EXPECT_EQ(m->policies[1].description, "Placed once.");
    ASSERT_EQ(m->files.size(), 4u);
    // A given mode stays as received; a missing one is filled in by path; the stored path keeps its backslash.
    EXPECT_EQ(m->files[0].sync_mode, " sync ");
    EXPECT_EQ(m->files[1].sync_mode, "SYNC");
    EXPECT_EQ(m->files[1].relative_path, "mods\\lib.jar");
    EXPECT_EQ(m->files[3].sync_mode, "IGNORE");
    EXPECT_EQ(m->files[2].optional_key, "Zoom");
    EXPECT_TRUE(m->files[2].disabled_by_default);
    EXPECT_FALSE(m->files[0].disabled_by_default);
    // Only a path starting with one slash is joined to the site; a //host URL, an absolute URL and
    // a path with no leading slash stay as they are.
    EXPECT_EQ(m->files[0].download_url, std::string(kSite) + "/modpack/files/core.jar");
    EXPECT_EQ(m->files[1].download_url, "//cdn.test/lib.jar");
    EXPECT_EQ(m->files[2].download_url, "https://cdn.test/zoom.jar");
    EXPECT_EQ(m->files[3].download_url, "relative/upper.jar");
}

TEST(ModpackManifest, EmptyManifestAndUnsignedFieldsAndDigestCase) {
    Value empty = Value::object();
    // An upper-case digest set before signing is accepted.
    empty["manifestSha256"] = "E3B0C44298FC1C149AFBF4C8996FB92427AE41E4649B934CA495991B7852B855";
    auto m = verify_value(make_modpack_manifest(empty));
    ASSERT_TRUE(m) << m.error().display();
    EXPECT_TRUE(m->files.empty());
    EXPECT_TRUE(m->policies.empty());

    // A file's updatedAt and an unknown top-level key are outside the signature, so changing them
    // after signing still verifies.
    Value changed = signed_manifest();
    changed["files"][0]["updatedAt"] = "2030-01-01T00:00:00Z";
    changed["unknown"] = Value::array({1});
    EXPECT_TRUE(verify_value(changed));

    // The digest is compared ignoring case, but the signature covers it as received.
    Value upper = signed_manifest();
    upper["manifestSha256"] = text::ascii_uppercase(upper["manifestSha256"].get<std::string>());
    auto r = verify_value(upper);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), "Modpack manifest signature is invalid.");
}

TEST(ModpackManifest, CheckFailuresHaveTheirFixedSentences) {
    // before_signing edits the description so the signature fits the changed data; after_signing
    // edits the signed manifest. Either may be null.
    struct Case {
        const char* name;
        std::function<void(Value& description)> before_signing;
        std::function<void(Value& manifest)> after_signing;
        const char* error;
    };
    // A signature that is absent, null or blank after trimming is "missing". A count edited before
    // signing passes the signature and fails its own check. A path, digest, written-out default
    // mode, policy description or disabled flag changed after signing fails the integrity check.
    // The wrong key, a non-base64 signature or a changed generatedAt gives "invalid".
    const Case cases[] = {
        {"signature absent", nullptr, [](Value& m) { m.erase("signature"); }, "Modpack manifest signature is missing."},
        {"signature null", nullptr, [](Value& m) { m["signature"] = nullptr; },
         "Modpack manifest signature is missing."},
        {"signature blank", nullptr, [](Value& m) { m["signature"] = " \t"; },
         "Modpack manifest signature is missing."},
        {"count", [](Value& d) { d["fileCount"] = 3; }, nullptr, "Modpack manifest file count does not match payload."},
        {"wrong digest", nullptr, [](Value& m) { m["files"][0]["sha256"] = std::string(64, '0'); },
         "Modpack manifest integrity check failed."},
        {"path changed", nullptr, [](Value& m) { m["files"][0]["relativePath"] = "../escape.jar"; },
         "Modpack manifest integrity check failed."},
        {"default mode written out", nullptr, [](Value& m) { m["files"][3]["syncMode"] = "SYNC"; },
         "Modpack manifest integrity check failed."},
        {"policy description", nullptr, [](Value& m) { m["policies"][0]["description"] = "x"; },
         "Modpack manifest integrity check failed."},
        {"disabled flag", nullptr, [](Value& m) { m["files"][2]["disabledByDefault"] = false; },
         "Modpack manifest integrity check failed."},
        {"other key", [](Value& d) { d["signature"] = openssl_sign(TestKey::get("other"), "modpack"); }, nullptr,
         "Modpack manifest signature is invalid."},
        {"not base64", nullptr, [](Value& m) { m["signature"] = "%%%"; }, "Modpack manifest signature is invalid."},
        {"generatedAt changed", nullptr, [](Value& m) { m["generatedAt"] = "2027-01-01T00:00:00Z"; },
         "Modpack manifest signature is invalid."},
    };
    for (const auto& c : cases) {
        Value d = description();
        if (c.before_signing)
            c.before_signing(d);
        Value m = make_modpack_manifest(d);
        if (c.after_signing)
            c.after_signing(m);
        auto r = verify_value(m);
        ASSERT_FALSE(r) << c.name;
        // Every check failure is of kind Backend, unlike the Json kind of decoding errors.
        EXPECT_EQ(r.error().kind(), LauncherError::Kind::Backend) << c.name;
        EXPECT_EQ(r.error().display(), c.error) << c.name;
    }
}

// One path listed twice with different content is refused, naming the path; an identical repeat, and paths that
// differ in letter case only, pass.
TEST(ModpackManifest, APathListedTwiceWithDifferentContentIsRefused) {
    auto entry = [](const std::string& path, const std::string& content, const std::string& bucket = "REQUIRED") {
        Value f = file(path, bucket, "/modpack/files/x.jar");
        f["_content"] = content;
        return f;
    };
    struct Case {
        const char* name;
        Value files;
        const char* twice; // nullptr: accepted
    };
    // Backslashes count as slashes and the refusal names the slash form, so config\x.txt repeats
    // config/x.txt. Letter case counts, so mods/A.jar is another path. The bucket does not matter
    // when the content differs.
    const Case cases[] = {
        {"other content", Value::array({entry("mods/a.jar", "A"), entry("mods/a.jar", "B")}), "mods/a.jar"},
        {"other spelling",
         Value::array({entry("config/x.txt", "A"), entry("mods/b.jar", "b"), entry("config\\x.txt", "B")}),
         "config/x.txt"},
        {"optional and required", Value::array({entry("mods/o.jar", "A", "OPTIONAL"), entry("mods/o.jar", "B")}),
         "mods/o.jar"},
        {"identical repeat", Value::array({entry("mods/a.jar", "A"), entry("mods/a.jar", "A")}), nullptr},
        {"letter case", Value::array({entry("mods/a.jar", "A"), entry("mods/A.jar", "B")}), nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Value d = description();
        d["files"] = c.files;
        auto r = verify_value(make_modpack_manifest(d));
        if (c.twice == nullptr) {
            ASSERT_TRUE(r) << r.error().display();
            // An identical repeat is kept, not merged: both entries remain.
            EXPECT_EQ(r->files.size(), c.files.size());
            continue;
        }
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind(), LauncherError::Kind::Backend);
        EXPECT_EQ(r.error().display(),
                  std::string("Modpack manifest lists the path ") + c.twice + " twice with different content.");
    }
}

// Listings that would churn on every launch or overwrite the launcher's own files are refused, naming the path: one
// path listed twice to be handled differently (placed by one listing, removed as a disabled optional mod by the
// other), and a file at one of the launcher's own names in the game folder.
TEST(ModpackManifest, PathsThatWouldChurnOrReplaceTheLaunchersOwnFilesAreRefused) {
    // Every entry has the same content, so only handling and placement can clash; a key also marks
    // the mod disabled by default.
    auto entry = [](const std::string& path, const std::string& bucket = "REQUIRED",
                    std::optional<std::string> key = std::nullopt, std::optional<std::string> mode = std::nullopt) {
        Value f = file(path, bucket, "/modpack/files/x.jar");
        f["_content"] = "same content";
        if (key) {
            f["optionalKey"] = *key;
            f["disabledByDefault"] = true;
        }
        if (mode)
            f["syncMode"] = *mode;
        return f;
    };
    const std::string handling = " twice with different handling.";
    const std::string own = ", which is the launcher's own file.";
    struct Case {
        const char* name;
        Value files;
        std::string refusal; // empty: accepted
    };
    // Handling is compared by meaning, not spelling: " sync" on a mods path equals its default,
    // "required" equals REQUIRED, and " o " counts as key o. The launcher's own names are matched
    // exactly, even for an IGNORE file; a capital letter, an added suffix or another file in
    // config/velmora passes.
    const Case cases[] = {
        {"required and disabled optional", Value::array({entry("mods/o.jar"), entry("mods/o.jar", "OPTIONAL", "o")}),
         "mods/o.jar" + handling},
        {"two optional keys",
         Value::array({entry("mods/o.jar", "OPTIONAL", "o"), entry("mods\\o.jar", "OPTIONAL", "p")}),
         "mods/o.jar" + handling},
        {"synced and ignored",
         Value::array(
             {entry("config/a.toml", "x", std::nullopt, "SYNC"), entry("config/a.toml", "x", std::nullopt, "IGNORE")}),
         "config/a.toml" + handling},
        {"a default mode and its word",
         Value::array({entry("mods/o.jar", "REQUIRED", std::nullopt, " sync"), entry("mods/o.jar", "required")}), ""},
        {"one key spelled with spaces",
         Value::array({entry("mods/o.jar", "OPTIONAL", "o"), entry("mods/o.jar", "optional", " o ")}), ""},
        {"modpack state", Value::array({entry("mods/a.jar"), entry("config/velmora/modpack-state.json")}),
         "config/velmora/modpack-state.json" + own},
        {"disabled mods", Value::array({entry("config\\optionalmods\\disabled-mods.txt")}),
         "config/optionalmods/disabled-mods.txt" + own},
        {"game lock", Value::array({entry("velmora-game.lock", "x", std::nullopt, "IGNORE")}),
         "velmora-game.lock" + own},
        {"beside the launcher's files",
         Value::array({entry("config/velmora/notes.txt"), entry("Velmora-game.lock"), entry("velmora-game.lock.txt")}),
         ""},
        {"a parked mod over a required one",
         Value::array({entry("mods/Same-1.0.jar"), entry("mods/.optional_mods/Same-1.0.jar", "OPTIONAL", "same")}),
         "mods/Same-1.0.jar, where the parked mod mods/.optional_mods/Same-1.0.jar is placed."},
        {"a parked mod in a sub-folder over an optional one",
         Value::array(
             {entry("mods\\.optional_mods\\extra\\z.jar", "OPTIONAL", "z"), entry("mods/z.jar", "OPTIONAL", "y")}),
         "mods/z.jar, where the parked mod mods/.optional_mods/extra/z.jar is placed."},
        {"two parked mods of one file name",
         Value::array({entry("mods/.optional_mods/a/Twin-1.0.jar", "OPTIONAL", "twina"),
                       entry("mods/.optional_mods/b/Twin-1.0.jar", "OPTIONAL", "twinb")}),
         "mods/.optional_mods/b/Twin-1.0.jar, placed at mods/Twin-1.0.jar like the parked mod "
         "mods/.optional_mods/a/Twin-1.0.jar."},
        {"two parked mods of one file name under one key",
         Value::array({entry("mods/.optional_mods/Twin-1.0.jar", "OPTIONAL", "twin"),
                       entry("mods\\.optional_mods\\b\\Twin-1.0.jar", "OPTIONAL", "twin")}),
         "mods/.optional_mods/b/Twin-1.0.jar, placed at mods/Twin-1.0.jar like the parked mod "
         "mods/.optional_mods/Twin-1.0.jar."},
        {"one parked mod listed twice, and parked mods of other names",
         Value::array({entry("mods/.optional_mods/a/Twin-1.0.jar", "OPTIONAL", "twina"),
                       entry("mods\\.optional_mods\\a\\Twin-1.0.jar", "OPTIONAL", "twina"),
                       entry("mods/.optional_mods/b/Twin-1.1.jar", "OPTIONAL", "twinb"),
                       entry("mods/.optional_mods/b/twin-1.0.jar", "OPTIONAL", "twinc")}),
         ""},
        {"a parked mod beside other names",
         Value::array({entry("mods/.optional_mods/Same-1.0.jar", "OPTIONAL", "same"), entry("mods/Same-1.1.jar"),
                       entry("mods/sub/Same-1.0.jar")}),
         ""},
        {"a file in a folder's place", Value::array({entry("config/a"), entry("config/a/b/c.toml")}),
         "config/a as a file and as a folder of config/a/b/c.toml."},
        {"a file in a folder's place, listed after", Value::array({entry("config\\a\\b.toml"), entry("config/a")}),
         "config/a as a file and as a folder of config/a/b.toml."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Value d = description();
        d["files"] = c.files;
        const Value manifest = make_modpack_manifest(d);
        auto r = verify_value(manifest);
        if (c.refusal.empty()) {
            ASSERT_TRUE(r) << r.error().display();
            continue;
        }
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind(), LauncherError::Kind::Backend);
        EXPECT_EQ(r.error().display(), "Modpack manifest lists the path " + c.refusal);
        // The same refusal as the path rules give on their own.
        auto raw = decode_raw_modpack_manifest(manifest);
        ASSERT_TRUE(raw);
        // The whole Status is compared, so the kind and the sentence must both match.
        EXPECT_EQ(check_modpack_paths(raw->files), Status(fail(r.error())));
    }
}

// The runtime sync places its files first; a modpack file at one of their paths with other content would replace it,
// and the runtime sync would put it back, on every launch.
TEST(ModpackManifest, AFileTheRuntimeListsWithOtherContentIsRefused) {
    auto modpack_file = [](const std::string& path, std::uint64_t size, char digest) {
        ModpackFile f;
        f.relative_path = path;
        f.size = size;
        f.sha256 = std::string(64, digest);
        return f;
    };
    auto runtime_file = [](const std::string& path, std::uint64_t size, char digest) {
        RuntimeFile f;
        f.relative_path = path;
        f.size = size;
        f.sha256 = std::string(64, digest);
        return f;
    };
    const std::vector<RuntimeFile> runtime = {runtime_file("mods/loader.jar", 10, 'a'),
                                              runtime_file("config/fml.toml", 5, 'c')};
    // Same path and size with a digest that differs only in letter case count as the same content;
    // mods/other.jar is not in the runtime list.
    EXPECT_TRUE(refuse_paths_of_the_runtime(
        {modpack_file("mods/loader.jar", 10, 'A'), modpack_file("mods/other.jar", 1, 'b')}, runtime));
    // Mods/loader.jar is a different path because letter case counts, so its size and digest are
    // never compared.
    EXPECT_TRUE(refuse_paths_of_the_runtime({modpack_file("Mods/loader.jar", 3, 'b')}, runtime));
    // A different digest at the same size, or a backslash spelling with another size, clashes;
    // either way the message gives the path in slash form.
    for (const auto& clash : {modpack_file("mods/loader.jar", 10, 'b'), modpack_file("mods\\loader.jar", 11, 'a')}) {
        SCOPED_TRACE(clash.relative_path);
        auto r = refuse_paths_of_the_runtime({modpack_file("mods/other.jar", 1, 'b'), clash}, runtime);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind(), LauncherError::Kind::Backend);
        EXPECT_EQ(r.error().display(),
                  "Modpack manifest lists the path mods/loader.jar with other content than the runtime manifest.");
    }
}

TEST(ModpackManifest, UnreadableDocumentsAreJsonErrors) {
    // Every edit is made after signing, yet each fails in decoding, before any signature check.
    // The edits are: a negative, signed-string, fractional, empty or over-32-bit count; a missing
    // digest, updatedAt or policy label; a wrong type; null files; a null document.
    const std::function<void(Value&)> edits[] = {
        [](Value& m) { m["fileCount"] = -1; },
        [](Value& m) { m["fileCount"] = "-4"; },
        [](Value& m) { m["fileCount"] = "4.0"; },
        [](Value& m) { m["fileCount"] = ""; },
        [](Value& m) { m["fileCount"] = 4294967296ULL; },
        [](Value& m) { m.erase("manifestSha256"); },
        [](Value& m) { m["files"][0].erase("updatedAt"); },
        [](Value& m) { m["files"][0]["bucket"] = 1; },
        [](Value& m) { m["files"][0]["disabledByDefault"] = "yes"; },
        [](Value& m) { m["files"][0]["size"] = "big"; },
        [](Value& m) { m["policies"][0].erase("label"); },
        [](Value& m) { m["files"] = nullptr; },
        [](Value& m) { m = Value(); },
    };
    for (const auto& edit : edits) {
        Value m = signed_manifest();
        edit(m);
        auto r = verify_value(m);
        ASSERT_FALSE(r) << m.dump();
        EXPECT_EQ(r.error().kind(), LauncherError::Kind::Json) << m.dump() << " " << r.error().display();
    }
    Value spaced = description();
    // With spaces and a plus sign, the count set before signing still reads as 4, while "-4" above
    // does not.
    spaced["fileCount"] = " +4 ";
    auto m = verify_value(make_modpack_manifest(spaced));
    ASSERT_TRUE(m) << m.error().display();
    EXPECT_EQ(m->file_count, 4u);
}

TEST(ModpackManifest, FetchedWithoutATokenFromTheSite) {
    httplib::Server server;
    // Starts as "unset" so the check below also proves the handler ran, because an absent header
    // reads as an empty string.
    std::string seen_authorization = "unset";
    std::string body = signed_manifest().dump();
    // The handler reads body and status by reference on the server thread, so each fetch below
    // sees the values set just before it.
    int status = 200;
    server.Get("/modpack/public/manifest", [&](const httplib::Request& req, httplib::Response& res) {
        seen_authorization = req.get_header_value("Authorization");
        res.status = status;
        res.set_content(body, "application/json");
    });
    int port = server.bind_to_any_port("127.0.0.1");
    std::thread thread = velmora::testing::listen_in_background(server);

    net::HttpClientOptions options;
    options.site_base_url = "http://127.0.0.1:" + std::to_string(port);
    auto client = net::build_http_client(options);
    ASSERT_TRUE(client);
    const std::string key = TestKey::get().spki_base64;

    auto fetched = fetch_modpack_manifest(**client, key);
    ASSERT_TRUE(fetched) << fetched.error().display();
    EXPECT_EQ(seen_authorization, "");
    // Site paths are resolved against the client's site base URL, not kSite.
    EXPECT_EQ(fetched->files[0].download_url, options.site_base_url + "/modpack/files/core.jar");

    body = " ";
    auto blank = fetch_modpack_manifest(**client, key);
    ASSERT_FALSE(blank);
    EXPECT_EQ(blank.error().kind(), LauncherError::Kind::Json);

    // On a 500 reply, the message field of the JSON body becomes the displayed error text, with
    // kind BackendStatus.
    status = 500;
    body = R"({"message":"down for maintenance"})";
    auto failed = fetch_modpack_manifest(**client, key);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().kind(), LauncherError::Kind::BackendStatus);
    EXPECT_EQ(failed.error().display(), "down for maintenance");

    // stop() must come before join, or the listening thread would never return.
    server.stop();
    thread.join();
}

// Text of a few bytes per value parses to many times its size: such a reply is refused once what it would cost passes
// the manifest's budget, while a real manifest of 40,000 files, just under the reply limit, is read whole.
TEST(ModpackManifest, AReplyParsingToManyTimesItsSizeIsRefusedWhileARealOneAtTheReplyLimitIsRead) {
    const std::string key = TestKey::get().spki_base64;
    auto fetch_from = [&](const OneReplySite& site) {
        net::HttpClientOptions options;
        options.site_base_url = site.base_url();
        auto client = net::build_http_client(options);
        EXPECT_TRUE(client);
        return fetch_modpack_manifest(**client, key);
    };
    {
        // The refusal is about the memory that parsing would take, not the byte count; the reply
        // stays within kManifestReplyLimit.
        OneReplySite site("/modpack/public/manifest", empty_objects_reply("files", net::kManifestReplyLimit));
        auto refused = fetch_from(site);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().display(),
                  "json: the value is too large: reading it would take more than 64 MiB of memory");
    }

    Value d = Value::object();
    d["policies"] = Value::array({Value{{"label", "Mods"}, {"relativePath", "mods"}, {"mode", "SYNC"}}});
    Value files = Value::array();
    // Long mod names and 64-digit hex URL segments bring 40,000 entries close to the reply limit.
    for (int i = 0; i < 40'000; ++i) {
        const std::string name = fmt::format("mods/example-mod-{}-1.4.{}+mc1.21.1.jar", i, i % 10);
        Value f = file(name, "REQUIRED", fmt::format("https://cdn.example.com/modpack/files/{:064x}/{}", i, name));
        f["syncMode"] = "SYNC";
        files.push_back(std::move(f));
    }
    d["files"] = std::move(files);
    std::string text = make_modpack_manifest(d).dump();
    // Checks that the text is between nine tenths of the limit and the limit itself, so the read
    // below is a real test near the limit.
    ASSERT_LT(text.size(), net::kManifestReplyLimit);
    ASSERT_GT(text.size(), net::kManifestReplyLimit / 10 * 9);
    OneReplySite site("/modpack/public/manifest", std::move(text));
    auto fetched = fetch_from(site);
    ASSERT_TRUE(fetched) << fetched.error().display();
    EXPECT_EQ(fetched->files.size(), 40'000u);
}
