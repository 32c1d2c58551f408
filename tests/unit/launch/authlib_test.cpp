/*
 * Tests ensure_authlib_injector and authlib_injector_url against a local HTTPS test server that
 * serves one agent jar at a fixed Maven path. AgentSite owns that server and the body it serves,
 * and builds HTTP clients that point at the server and trust the test CA. Each digest case
 * prepares the shared folder and an optional bundled copy, runs ensure_authlib_injector, and then
 * checks three things: that the shared jar ends up holding kAgent, how many requests reached the
 * server, and which log lines were written. Each failure case checks the error kind, the start of
 * its message, and that no jar is left behind.
 */
#include <gtest/gtest.h>

#include "common/log_capture.hpp"
#include "launch/authlib.hpp"
#include "net/support.hpp"

using namespace velmora;
using namespace velmora::launch;
using namespace velmora::net::testing;

namespace {

const std::string kJarPath = "/maven2/org/glavo/hmcl/authlib-injector/1.2.7/authlib-injector-1.2.7.jar";

// pause does nothing and now always returns the clock's epoch, so any waiting between download
// attempts costs no real time.
net::DownloadTiming no_pauses() {
    net::DownloadTiming t;
    t.pause = [](std::chrono::milliseconds) {};
    t.now = [] { return std::chrono::steady_clock::time_point{}; };
    return t;
}

// The handler captures `this` and reads `served` on every request, so a site must stay where it
// was built for as long as its server runs.
struct AgentSite {
    TestServer server;
    std::string served;
    explicit AgentSite(std::string body) : served(std::move(body)) {
        server.get(kJarPath, [this](const httplib::Request&, httplib::Response& res) {
            res.set_content(served, "application/java-archive");
        });
        server.start();
    }
    // The handler reads `served`: it ends (and the server's threads join) before that goes.
    ~AgentSite() { server.stop(); }
    // Every call builds a new client whose base URL is this server's origin and which also trusts
    // the test CA file; the build result is dereferenced directly.
    std::shared_ptr<net::HttpClient> client() const {
        net::HttpClientOptions options;
        options.site_base_url = server.origin();
        options.extra_ca_file = TestPki::get().ca_pem.string();
        return *net::build_http_client(options);
    }
};

// The jar body the site serves; its SHA-256 is the expected digest in the digest cases.
const std::string kAgent = pattern_bytes(4096, 11);

} // namespace

TEST(AuthlibInjector, DownloadAddressIsTheReleaseJarBelowTheRepository) {
    // Both repository spellings must give the same address, so the join adds exactly one slash
    // between the repository and the jar path.
    for (const char* repository : {"https://repo.example/maven2", "https://repo.example/maven2/"})
        EXPECT_EQ(authlib_injector_url(repository),
                  "https://repo.example/maven2/org/glavo/hmcl/authlib-injector/1.2.7/authlib-injector-1.2.7.jar")
            << repository;
}

TEST(AuthlibInjector, OnlyAJarWithTheConfiguredDigestIsKept) {
    enum class Bundle { None, Good, Tampered };
    // existing is the shared jar's content before the call (nullopt means no file), bundle is the
    // state of the bundled copy, and downloads tells whether exactly one request should reach the
    // server.
    struct Case {
        const char* name;
        std::optional<std::string> existing;
        Bundle bundle;
        bool downloads;
        const char* log_line; // expected in the log, or empty
    };
    const Case cases[] = {
        {"matching jar is used as it is", kAgent, Bundle::Good, false, ""},
        {"empty jar is replaced by the bundled copy", std::string(), Bundle::Good, false,
         "authlib-injector taken from the bundled copy"},
        {"tampered jar is replaced by the bundled copy", "not the agent", Bundle::Good, false,
         "authlib-injector does not match its expected SHA-256; replacing it"},
        {"tampered jar without a bundle is downloaded again", "not the agent", Bundle::None, true,
         "downloading authlib-injector"},
        {"tampered bundle is passed over for the download", std::nullopt, Bundle::Tampered, true,
         "bundled authlib-injector could not be copied"},
        {"missing jar without a bundle is downloaded", std::nullopt, Bundle::None, true,
         "downloading authlib-injector"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new site per case, so request_count counts only this case's download.
        AgentSite site(kAgent);
        auto dir = fresh_dir("authlib");
        auto jar = dir / "shared" / "authlib-injector.jar";
        if (c.existing)
            write_text(jar, *c.existing);
        // The tampered bundle differs from kAgent by one trailing byte, which is enough to change
        // its digest.
        if (c.bundle != Bundle::None)
            write_text(dir / "app" / "resources" / "authlib-injector.jar",
                       c.bundle == Bundle::Good ? kAgent : kAgent + "!");
        velmora::testing::LogCapture logs;

        // The bundled copy is looked for under resource_folder, here dir/app/resources, and the
        // result must be the jar under shared_data.
        auto result = ensure_authlib_injector({.shared_data = dir / "shared",
                                               .resource_folder = dir / "app",
                                               .maven_repository_url = site.server.url("/maven2"),
                                               .expected_sha256 = sha256_hex(kAgent),
                                               .client = site.client()},
                                              no_pauses());
        // Every case must succeed and leave kAgent in the shared jar, whether it was kept, copied
        // from the bundle or downloaded.
        ASSERT_TRUE(result) << result.error().display();
        EXPECT_EQ(*result, jar);
        EXPECT_EQ(read_text(jar), kAgent);
        // A download happens only when neither the existing jar nor the bundled copy matched the
        // digest.
        EXPECT_EQ(site.server.request_count(), c.downloads ? 1u : 0u);
        // When no line is expected, nothing at all may be logged under the launch authlib target,
        // which is how the "used as it is" path stays silent.
        auto agent_lines = logs.lines("velmora_lib::launch::authlib");
        if (*c.log_line)
            EXPECT_EQ(logs.lines(c.log_line).size(), 1u);
        else
            EXPECT_EQ(agent_lines, std::vector<std::string>{});
        // Only a jar with other content is a mismatch: an empty one counts as missing.
        const bool other_content = c.existing && !c.existing->empty() && *c.existing != kAgent;
        EXPECT_EQ(logs.lines("authlib-injector does not match its expected SHA-256; replacing it").size(),
                  other_content ? 1u : 0u);
        // Nothing is left beside the jar.
        std::size_t entries = 0;
        // Exactly one entry means the jar alone: no temporary or partial file from a copy or
        // download remains.
        for ([[maybe_unused]] const auto& e : stdfs::directory_iterator(dir / "shared"))
            ++entries;
        EXPECT_EQ(entries, 1u);
    }
}

TEST(AuthlibInjector, FailuresNameWhatCouldNotBePrepared) {
    struct Case {
        const char* name;
        std::string served;
        std::string expected_sha256;
        bool site_up;
        const char* error_prefix;
    };
    const Case cases[] = {
        {"download with another digest", kAgent + "tampered", sha256_hex(kAgent), true,
         "Could not prepare authlib-injector: Downloaded file failed integrity verification"},
        {"site down", kAgent, sha256_hex(kAgent), false, "Could not prepare authlib-injector: network: "},
        {"configured digest is not a digest", kAgent, "abc", true,
         "Could not prepare authlib-injector: the configured SHA-256 is not 64 hexadecimal digits."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // For "site down" the client and repository URL are taken first and the server is stopped
        // afterwards, so the request goes to an address where nothing listens.
        AgentSite site(c.served);
        auto client = site.client();
        std::string repository = site.server.url("/maven2");
        if (!c.site_up)
            site.server.stop();
        auto dir = fresh_dir("authlib");
        // No resource folder is given, so the download is the only source and each of these cases
        // must fail.
        auto result = ensure_authlib_injector({.shared_data = dir,
                                               .resource_folder = std::nullopt,
                                               .maven_repository_url = repository,
                                               .expected_sha256 = c.expected_sha256,
                                               .client = client},
                                              no_pauses());
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().kind(), LauncherError::Kind::Launch);
        EXPECT_TRUE(result.error().display().starts_with(c.error_prefix)) << result.error().display();
        // shared_data is dir itself here, so this is where a jar would have been written; none may
        // exist after a failure.
        EXPECT_FALSE(stdfs::exists(dir / "authlib-injector.jar"));
    }
}
