/*
 * Drives download_file against in-process TestServer instances, trusted through the test CA except
 * where plain HTTP is chosen. It fixes the routine's contract: skipping a complete target,
 * streaming into a .part file and moving it into place, Range resume and its fallbacks, mirror
 * order, three cycles with 200 and 400 ms pauses, size and digest limits, refusal of links and
 * FIFOs, and the partial file's lock. Fixture gives each test a fresh folder, a progress recorder
 * and a Pauses timing whose frozen clock records pauses instead of sleeping. file_handler is the
 * shared Range-aware server, and LogCapture reads the warning each failed attempt writes.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <fcntl.h>
#include <fmt/format.h>
#include <fstream>
#include <future>
#include <map>
#include <sys/stat.h>
#include <thread>

#include "common/file_events.hpp"
#include "common/log_capture.hpp"
#include "config/log.hpp"
#include "core/fs.hpp"
#include "net/download.hpp"
#include "support.hpp"

using namespace velmora;
using namespace velmora::net;
using namespace velmora::net::testing;
using namespace std::chrono_literals;

namespace {

using velmora::testing::LogCapture;
// What the download routine logs when an attempt fails.
constexpr std::string_view kAttemptFailed = "download attempt failed";

// Records each pause the routine asks for instead of sleeping, so tests can assert the back-off
// sequence exactly; the timing captures this, so the Pauses must outlive the download.
struct Pauses {
    std::vector<std::chrono::milliseconds> asked;
    DownloadTiming timing() {
        DownloadTiming t;
        t.pause = [this](std::chrono::milliseconds d) { asked.push_back(d); };
        t.now = [] { return std::chrono::steady_clock::time_point{}; }; // frozen: only forced reports
        return t;
    }
};

// site_base_url is the server's origin, so relative addresses such as "files/a.jar" resolve
// against it; extra_ca_file trusts the test CA.
std::shared_ptr<HttpClient> client_for(const TestServer& server) {
    HttpClientOptions options;
    options.site_base_url = server.origin();
    options.extra_ca_file = TestPki::get().ca_pem.string();
    return *build_http_client(options);
}

// Serves `content`, answering "Range: bytes=N-" with 206 like a normal file server.
TestServer::Handler file_handler(std::string content) {
    return [content = std::move(content)](const httplib::Request& req, httplib::Response& res) {
        auto range = req.get_header_value("Range");
        if (range.starts_with("bytes=")) {
            // stoull stops at the trailing '-', so "1000-" parses as 1000.
            std::uint64_t from = std::stoull(range.substr(6));
            if (from >= content.size()) {
                res.status = 416;
                res.set_header("Content-Range", "bytes */" + std::to_string(content.size()));
                return;
            }
            res.status = 206;
            res.set_header("Content-Range", "bytes " + std::to_string(from) + "-" + std::to_string(content.size() - 1) +
                                                "/" + std::to_string(content.size()));
            res.set_content(content.substr(from), "application/octet-stream");
            return;
        }
        // Without a Range header: 200 and the whole content.
        res.set_content(content, "application/octet-stream");
    };
}

// Each Fixture makes a fresh "dl" folder; part spells out a.jar.part, the name part_file_path
// gives the target.
struct Fixture {
    stdfs::path dir = fresh_dir("dl");
    stdfs::path target = dir / "mods" / "a.jar";
    stdfs::path part = dir / "mods" / "a.jar.part";
    Pauses pauses;
    std::vector<std::pair<std::uint64_t, std::optional<std::uint64_t>>> reports;

    // with_size and with_digest set to false leave those fields empty, for the paths that run
    // without a size or a digest.
    DownloadRequest request(std::shared_ptr<HttpClient> client, std::vector<std::string> urls,
                            const std::string& content, bool with_size = true, bool with_digest = true) {
        DownloadRequest r;
        r.client = std::move(client);
        r.urls = std::move(urls);
        r.target = target;
        if (with_size)
            r.expected_size = content.size();
        if (with_digest)
            r.expected_sha256 = sha256_hex(content);
        // Captures this, so reports fill on the Fixture that built the request.
        r.progress = [this](std::uint64_t w, std::optional<std::uint64_t> t) { reports.emplace_back(w, t); };
        return r;
    }
    // Every run uses a new timing from the same Pauses, so pauses.asked collects across runs.
    Status run(const DownloadRequest& r) { return download_file(r, pauses.timing()); }
    void put_part(const std::string& bytes) {
        // The fresh folder has no mods subfolder yet.
        stdfs::create_directories(part.parent_path());
        write_text(part, bytes);
    }
};

std::string upper(std::string s) {
    for (auto& c : s)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

} // namespace

// Shared with the nginx tests of this executable, which must not install a second logger.
std::function<std::vector<std::string>()> capture_download_warnings() {
    // Held in a shared_ptr, so the capture lives as long as the returned function; only lines
    // logged after this call are returned.
    auto capture = std::make_shared<LogCapture>();
    return [capture] { return capture->lines(kAttemptFailed); };
}

TEST(Download, CompleteTargetIsLeftAloneWithoutAnyRequest) {
    TestServer server;
    server.start();
    auto client = client_for(server);
    const std::string content = pattern_bytes(1500);
    struct Case {
        std::optional<std::uint64_t> size;
        std::optional<std::string> sha;
        std::vector<std::string> urls;
    };
    // Cases: exact digest, uppercase digest, digest with surrounding whitespace, digest of spaces
    // only, neither size nor digest, and no address at all. Each must succeed with a file already
    // in place.
    const Case cases[] = {
        {content.size(), sha256_hex(content), {"/x"}},
        {content.size(), upper(sha256_hex(content)), {"/x"}},
        {content.size(), "  " + sha256_hex(content) + "\n", {"/x"}},
        {content.size(), "   ", {"/x"}},
        {std::nullopt, std::nullopt, {"/x"}},
        {content.size(), sha256_hex(content), {}}, // no address needed when nothing is fetched
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message()
                     << "sha " << ::testing::PrintToString(c.sha) << ", " << c.urls.size() << " address(es)");
        Fixture f;
        stdfs::create_directories(f.target.parent_path());
        write_text(f.target, content);
        auto r = f.request(client, c.urls, content);
        // Overrides the size and digest the Fixture filled in from content.
        r.expected_size = c.size;
        r.expected_sha256 = c.sha;
        ASSERT_TRUE(f.run(r)) << (c.sha ? *c.sha : "-");
        // With a size the routine forces one report, (1500, 1500); without one it reports nothing.
        if (c.size) {
            ASSERT_EQ(f.reports.size(), 1u);
            EXPECT_EQ(f.reports[0], std::make_pair(std::uint64_t(1500), std::optional<std::uint64_t>(1500)));
        } else {
            EXPECT_TRUE(f.reports.empty());
        }
    }
    // No case made any request.
    EXPECT_EQ(server.request_count(), 0u);
}

// A file already in place with the expected size but other bytes (a cut-and-resumed copy, a local edit) is not
// trusted for its size: its digest decides, and it is fetched again.
TEST(Download, PresentTargetWithTheRightSizeButWrongContentIsFetchedAgain) {
    const std::string content = pattern_bytes(1500);
    TestServer server;
    server.get("/x", file_handler(content));
    server.start();
    auto client = client_for(server);
    struct Case {
        std::string name;
        std::size_t flipped; // the byte that differs
    };
    // The differing byte sits at the start, middle and end, so no partial comparison can pass.
    const Case cases[] = {{"first byte", 0}, {"middle byte", 700}, {"last byte", content.size() - 1}};
    std::size_t requests = 0;
    for (const auto& c : cases) {
        Fixture f;
        std::string wrong = content;
        // XOR with 0x01 changes one bit, keeping the length equal to the expected size.
        wrong[c.flipped] = static_cast<char>(wrong[c.flipped] ^ 0x01);
        stdfs::create_directories(f.target.parent_path());
        write_text(f.target, wrong);
        ASSERT_TRUE(f.run(f.request(client, {server.url("/x")}, content))) << c.name;
        EXPECT_EQ(read_text(f.target), content) << c.name;
        EXPECT_FALSE(stdfs::exists(f.part)) << c.name;
        // Exactly one request per case; the counter is cumulative across cases.
        EXPECT_EQ(server.request_count(), ++requests) << c.name;
    }
}

TEST(Download, FreshDownloadStreamsVerifiesAndMovesIntoPlace) {
    const std::string content = pattern_bytes(300'000);
    TestServer server;
    server.get("/files/a.jar", file_handler(content));
    // Chunked in 40,000-byte pieces with no Content-Length, so the routine never learns the total.
    server.get("/chunked/a.jar", [&](const auto&, auto& res) {
        res.set_chunked_content_provider("application/octet-stream", [&](std::size_t offset, httplib::DataSink& sink) {
            if (offset < content.size())
                sink.write(content.data() + offset, std::min<std::size_t>(40'000, content.size() - offset));
            else
                sink.done();
            return true;
        });
    });
    server.start();
    auto client = client_for(server);
    using Report = std::pair<std::uint64_t, std::optional<std::uint64_t>>;

    Fixture f;
    // A relative address, resolved against the client's site_base_url.
    ASSERT_TRUE(f.run(f.request(client, {"files/a.jar"}, content)));
    EXPECT_EQ(read_text(f.target), content);
    EXPECT_FALSE(stdfs::exists(f.part));
    // The clock stands still: the open, the first chunk and the chunk that reaches the total.
    ASSERT_EQ(f.reports.size(), 3u);
    EXPECT_EQ(f.reports.front(), Report(0, 300'000));
    // The middle report shows a real chunk arrived between the open and the end.
    EXPECT_GT(f.reports[1].first, 0u);
    EXPECT_EQ(f.reports.back(), Report(300'000, 300'000));

    auto seen = server.requests();
    ASSERT_EQ(seen.size(), 1u);
    // Accept-Encoding identity asks for the body uncompressed, so the bytes written are the ones
    // hashed; a fresh download sends no Range, and no Authorization goes to a file host.
    EXPECT_EQ(seen[0].get("Accept"), "*/*");
    EXPECT_EQ(seen[0].get("Accept-Encoding"), "identity");
    EXPECT_EQ(seen[0].get("User-Agent"), "Velmora/1.0.7");
    EXPECT_FALSE(seen[0].has("Range"));
    EXPECT_FALSE(seen[0].has("Authorization"));

    // Unknown length: the end of the body is reported without a total.
    Fixture g;
    // Without a size: the chunked body's end is reported with no total.
    ASSERT_TRUE(g.run(g.request(client, {server.url("/chunked/a.jar")}, content, false, true)));
    EXPECT_EQ(read_text(g.target), content);
    EXPECT_EQ(g.reports.front(), Report(0, std::nullopt));
    EXPECT_EQ(g.reports.back(), Report(300'000, std::nullopt));
}

TEST(Download, ThrottlesProgressToOneReportPer100ms) {
    const std::string content = pattern_bytes(400'000);
    TestServer server;
    server.get("/a.jar", file_handler(content));
    server.start();
    Fixture f;
    auto timing = f.pauses.timing();
    auto now = std::make_shared<std::chrono::steady_clock::time_point>();
    // Every call to now() moves the clock 40 ms, so a recorded gap counts the routine's clock
    // reads: 100 ms needs at least three of them.
    timing.now = [now] { return *now += 40ms; }; // each chunk arrives 40 ms after the previous one
    auto request = f.request(client_for(server), {server.url("/a.jar")}, content);
    std::vector<std::chrono::steady_clock::time_point> at;
    request.progress = [&](std::uint64_t w, std::optional<std::uint64_t> t) {
        f.reports.emplace_back(w, t);
        at.push_back(*now);
    };
    ASSERT_TRUE(download_file(request, timing));
    // [0] opening, [1] first chunk, [last] total reached; everything between is at least 100 ms apart.
    ASSERT_GE(f.reports.size(), 5u);
    // Starts at 2 and stops before the last because the open, the first chunk and the end are
    // forced reports that may come sooner than 100 ms.
    for (std::size_t i = 2; i + 1 < f.reports.size(); ++i) {
        EXPECT_GE(at[i] - at[i - 1], 100ms) << i;
        EXPECT_GT(f.reports[i].first, f.reports[i - 1].first);
    }
    EXPECT_EQ(f.reports.back().first, 400'000u);
}

TEST(Download, ResumesAPartialFileWithARangeRequest) {
    const std::string content = pattern_bytes(2000);
    TestServer server;
    server.get("/a.jar", file_handler(content));
    server.get("/ignores-range.jar", [&](const auto&, auto& res) { res.set_content(content, "x/y"); });
    server.start();
    auto client = client_for(server);

    Fixture f;
    // 1,000 of 2,000 bytes already on disk: the request asks for bytes=1000- and the first report
    // is (1000, 2000).
    f.put_part(content.substr(0, 1000));
    ASSERT_TRUE(f.run(f.request(client, {server.url("/a.jar")}, content)));
    EXPECT_EQ(read_text(f.target), content);
    EXPECT_EQ(server.requests().back().get("Range"), "bytes=1000-");
    EXPECT_EQ(f.reports.front(), std::make_pair(std::uint64_t(1000), std::optional<std::uint64_t>(2000)));

    // A server that ignores Range sends everything: the partial file starts over.
    Fixture g;
    // The 'z' bytes would corrupt the file if they were kept; a 200 reply discards them.
    g.put_part(std::string(1000, 'z'));
    ASSERT_TRUE(g.run(g.request(client, {server.url("/ignores-range.jar")}, content)));
    EXPECT_EQ(read_text(g.target), content);
}

TEST(Download, APartialFileWithAnotherNameIsReplacedNotResumedOrWrittenThrough) {
    const std::string content = pattern_bytes(2000);
    TestServer server;
    server.get("/a.jar", file_handler(content));
    server.start();
    auto client = client_for(server);

    Fixture f;
    const auto other = f.dir / "other.bin";
    // The part name is made a hard link to other.bin with mode 0640, a file the download must not
    // write through.
    write_text(other, content.substr(0, 1000));
    ASSERT_EQ(::chmod(other.c_str(), 0640), 0);
    stdfs::create_directories(f.part.parent_path());
    stdfs::create_hard_link(other, f.part);
    ASSERT_TRUE(f.run(f.request(client, {server.url("/a.jar")}, content)));
    EXPECT_EQ(read_text(f.target), content);
    ASSERT_EQ(server.requests().size(), 1u);
    // The hard-linked part is not resumed: the request carries no Range.
    EXPECT_FALSE(server.requests().back().has("Range"));
    // other.bin keeps its bytes and its mode, and its link count drops to 1, so the part name was
    // replaced rather than written.
    EXPECT_EQ(read_text(other), content.substr(0, 1000));
    struct stat st {};
    ASSERT_EQ(::stat(other.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(st.st_nlink, 1u);
}

TEST(Download, MirrorsAreTriedWhenThePrimaryFails) {
    const std::string content = pattern_bytes(2000);
    TestServer server;
    server.get("/good.jar", file_handler(content));
    // Answers 206 from byte 0 even when asked for 1000 onward, a mismatch the routine rejects as a
    // failed attempt.
    server.get("/from-zero.jar", [&](const auto&, auto& res) {
        res.status = 206;
        res.set_header("Content-Range", "bytes 0-1999/2000");
        res.set_content(content, "x/y");
    });
    server.start();
    auto client = client_for(server);

    struct Case {
        std::string primary;
        std::string part;
        std::string message;
    };
    // A 404 with no part file, and a wrong-offset 206 against a 1,000-byte part; both must fall
    // through to the mirror.
    const Case cases[] = {
        {"/missing.jar", "", "Download failed with HTTP 404."},
        {"/from-zero.jar", content.substr(0, 1000), "Partial response starts at 0 instead of 1000."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.primary);
        LogCapture logs;
        Fixture f;
        if (!c.part.empty())
            f.put_part(c.part);
        // The blank entry between the two addresses produces no warning of its own, as the count
        // of one shows.
        ASSERT_TRUE(f.run(f.request(client, {server.url(c.primary), "  ", server.url("/good.jar")}, content)));
        EXPECT_EQ(read_text(f.target), content);
        auto warned = logs.lines(kAttemptFailed);
        ASSERT_EQ(warned.size(), 1u) << c.primary;
        EXPECT_NE(warned[0].find("WARN"), std::string::npos);
        EXPECT_NE(warned[0].find("velmora_lib::net::download"), std::string::npos);
        EXPECT_NE(warned[0].find("url=\"" + server.url(c.primary) + "\""), std::string::npos) << warned[0];
        EXPECT_NE(warned[0].find("attempt=1"), std::string::npos) << warned[0];
        EXPECT_NE(warned[0].find("error=" + c.message), std::string::npos) << warned[0];
        // Success on the third address within the first cycle means no pause.
        EXPECT_TRUE(f.pauses.asked.empty());
    }
}

TEST(Download, ARefusedRedirectEndsOnlyItsAttemptAndTheMirrorIsUsed) {
    const std::string content = pattern_bytes(2000);
    TestServer plain(/*use_other_ca=*/false, /*tls=*/false);
    plain.get("/a.jar", file_handler(content));
    plain.start();
    TestServer server;
    server.get("/good.jar", file_handler(content));
    // From the test server (https) to a plain http address, and to a file: URL; each must be
    // refused.
    server.get("/to-http", [&](const auto&, auto& res) { res.set_redirect(plain.url("/a.jar")); });
    server.get("/to-file", [](const auto&, auto& res) { res.set_redirect("file:///etc/hostname"); });
    server.start();
    auto client = client_for(server);

    for (const char* primary : {"/to-http", "/to-file"}) {
        SCOPED_TRACE(primary);
        // Twice on one client: a handle that carried a refused redirect serves the next download too.
        for (int round = 0; round < 2; ++round) {
            Fixture f;
            auto result = f.run(f.request(client, {server.url(primary), server.url("/good.jar")}, content));
            ASSERT_TRUE(result) << result.error().display();
            EXPECT_EQ(read_text(f.target), content);
            EXPECT_TRUE(f.pauses.asked.empty()) << "the mirror was not reached in the first cycle";
        }
    }
    // The refused redirect was never followed to the plain server.
    EXPECT_EQ(plain.request_count(), 0u) << "the redirect reached the plain address";
}

TEST(Download, AFolderSwappedForALinkWhileFilesDownloadGetsNothingWrittenOutside) {
    // A thread exchanges the mods folder with a link to a folder outside the game folder, over and over, while
    // files download into it: whatever each download meets, no byte lands outside.
    const std::string content = pattern_bytes(16 * 1024);
    TestServer server(/*use_other_ca=*/false, /*tls=*/false);
    server.get("/a.jar", file_handler(content));
    server.start();
    HttpClientOptions options;
    options.site_base_url = server.origin();
    auto client = *build_http_client(options);

    const auto dir = fresh_dir("dl-swap");
    const auto game = dir / "game";
    const auto outside = dir / "outside";
    stdfs::create_directories(game / "mods");
    stdfs::create_directories(outside);
    // A second name in the game folder, a link to the outside folder, which the swapper trades
    // places with mods.
    stdfs::create_directory_symlink(outside, game / "mods-link");
    std::atomic<std::uint64_t> swaps{0};
    int completed = 0;
    {
        // RENAME_EXCHANGE swaps the two names atomically, so game/mods is by turns the real folder
        // and the link to outside.
        std::jthread swapper([&](std::stop_token stop) {
            const auto a = (game / "mods").string(), b = (game / "mods-link").string();
            while (!stop.stop_requested())
                if (::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) == 0)
                    ++swaps;
        });
        // On a busy machine most downloads meet the link for a while: they go on (within a bound) until a few are
        // done, so that the test always reaches the writes.
        for (int i = 0; i < 400 || (completed < 5 && i < 40000); ++i) {
            Pauses pauses;
            DownloadRequest request;
            request.client = client;
            request.urls = {server.url("/a.jar")};
            // A distinct name each time, so every download starts fresh and none is skipped as
            // complete.
            request.target = game / "mods" / fmt::format("a{}.jar", i);
            request.expected_size = content.size();
            request.expected_sha256 = sha256_hex(content);
            // Refused or done: either is fine, as long as some are done while the folder moves.
            if (download_file(request, pauses.timing()))
                ++completed;
        }
    }
    EXPECT_GT(swaps.load(), 0u);
    EXPECT_GT(completed, 0) << "no download got as far as writing";
    std::vector<std::string> written;
    // Any entry found here means a byte landed outside the game folder.
    for (const auto& entry : stdfs::recursive_directory_iterator(outside))
        written.push_back(entry.path().filename().string());
    EXPECT_TRUE(written.empty()) << "written outside: " << ::testing::PrintToString(written);
}

TEST(Download, AFileErrorNamesTheFile) {
    // A folder in the target's place: the finished download cannot be moved there.
    TestServer server;
    server.get("/a", [](const auto&, auto& res) { res.set_content("abc", "application/octet-stream"); });
    server.start();
    Fixture f;
    // A folder at the target's path: the finished download cannot be renamed onto it.
    stdfs::create_directories(f.target / "taken");
    auto result = f.run(f.request(client_for(server), {server.url("/a")}, "abc"));
    ASSERT_FALSE(result);
    // An Io error whose display names the target.
    EXPECT_EQ(result.error().kind(), LauncherError::Kind::Io);
    EXPECT_TRUE(result.error().display().ends_with(fmt::format(" (file {})", f.target.string())))
        << result.error().display();
}

TEST(Download, EveryAddressFailingRunsThreeCyclesAndReturnsTheLastError) {
    TestServer server;
    // Both addresses always fail, so every cycle fails.
    server.get("/a", [](const auto&, auto& res) { res.status = 500; });
    server.get("/b", [](const auto&, auto& res) { res.status = 503; });
    server.start();
    LogCapture logs;
    Fixture f;
    auto result = f.run(f.request(client_for(server), {server.url("/a"), server.url("/b")}, "x"));
    ASSERT_FALSE(result);
    // The fixed text stays; the player also learns which file and which address failed.
    EXPECT_EQ(result.error().message(), "Download failed with HTTP 503.");
    EXPECT_EQ(result.error().display(),
              fmt::format("Download failed with HTTP 503. (file {} from {})", f.target.string(), server.url("/b")));
    // Three cycles need two pauses: 200 ms, then 400 ms.
    EXPECT_EQ(f.pauses.asked, (std::vector<std::chrono::milliseconds>{200ms, 400ms}));
    auto warned = logs.lines(kAttemptFailed);
    ASSERT_EQ(warned.size(), 6u);
    // Order of attempts: each cycle tries /a then /b, so the final error is the 503 from /b in
    // cycle 3.
    const char* expected[] = {"/a\" attempt=1", "/b\" attempt=1", "/a\" attempt=2",
                              "/b\" attempt=2", "/a\" attempt=3", "/b\" attempt=3"};
    for (std::size_t i = 0; i < 6; ++i)
        EXPECT_NE(warned[i].find(expected[i]), std::string::npos) << warned[i];
    // No target is created when every attempt fails.
    EXPECT_FALSE(stdfs::exists(f.target));
}

TEST(Download, AddressListProblems) {
    TestServer server;
    server.start();
    auto client = client_for(server);

    Fixture empty;
    // An empty list fails before any cycle: no pause is asked for.
    auto none = empty.run(empty.request(client, {}, "x"));
    EXPECT_EQ(none.error().display(), "Download URL is missing.");
    EXPECT_TRUE(empty.pauses.asked.empty());

    Fixture blank;
    // Blank addresses are skipped, yet the three cycles still run, with their pauses, and end in a
    // Backend error with no request made.
    auto blanks = blank.run(blank.request(client, {"", " \t"}, "x"));
    EXPECT_EQ(blanks.error().kind(), LauncherError::Kind::Backend);
    EXPECT_EQ(blanks.error().display(), "Backend download failed.");
    EXPECT_EQ(blank.pauses.asked, (std::vector<std::chrono::milliseconds>{200ms, 400ms}));
    EXPECT_EQ(server.request_count(), 0u);
}

TEST(Download, AcceptsA416ForAPartialFileThatIsAlreadyWhole) {
    const std::string content = pattern_bytes(1000);
    TestServer server;
    server.get("/a.jar", file_handler(content));
    server.start();
    auto client = client_for(server);
    for (bool with_size : {true, false}) {
        SCOPED_TRACE(with_size ? "with size" : "without size");
        Fixture f;
        f.put_part(content);
        ASSERT_TRUE(f.run(f.request(client, {server.url("/a.jar")}, content, with_size, true)));
        EXPECT_EQ(read_text(f.target), content);
        // A single report (1000, 1000), even without an expected size, since the total comes from
        // the 416.
        EXPECT_EQ(f.reports, (decltype(f.reports){{1000, 1000}}));
    }
}

TEST(Download, A416ForAnIncompletePartialFileRestartsFromZero) {
    const std::string content = pattern_bytes(2000);
    TestServer server;
    std::atomic<int> calls{0};
    server.get("/a.jar", [&](const auto& req, auto& res) {
        // Only the first request gets 416, although the part holds just 1,000 of 2,000 bytes.
        if (calls++ == 0) {
            res.status = 416;
            res.set_header("Content-Range", "bytes */2000");
            return;
        }
        file_handler(content)(req, res);
    });
    server.start();
    LogCapture logs;
    Fixture f;
    f.put_part(content.substr(0, 1000));
    ASSERT_TRUE(f.run(f.request(client_for(server), {server.url("/a.jar")}, content)));
    EXPECT_EQ(read_text(f.target), content);
    auto seen = server.requests();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].get("Range"), "bytes=1000-");
    // The second attempt starts over without a Range.
    EXPECT_FALSE(seen[1].has("Range"));
    auto warned = logs.lines(kAttemptFailed);
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_NE(warned[0].find("Server rejected the saved partial download; restarting it."), std::string::npos);
}

TEST(Download, ContentRangeParsing) {
    struct Case {
        std::optional<std::string> value;
        std::optional<std::uint64_t> start;
        std::optional<std::uint64_t> total;
        std::string error;
    };
    // Rules shown by the cases: unit bytes; start ≤ end < total; a leading '+' allowed but not
    // '-'; total required, though "*" is allowed; no space after '/'; an end too large for 64 bits
    // rejected. A control byte or a non-ASCII byte makes the header count as missing.
    const Case cases[] = {
        {"bytes 0-9/10", 0, 10, ""},
        {"bytes 0-9/*", 0, std::nullopt, ""},
        {"bytes +5-+9/+10", 5, 10, ""},
        {"bytes 1000-1999/2000", 1000, 2000, ""},
        {"bytes 5-3/10", {}, {}, "Invalid Content-Range: bytes 5-3/10"},
        {"bytes 0-10/10", {}, {}, "Invalid Content-Range: bytes 0-10/10"},
        {"items 0-9/10", {}, {}, "Invalid Content-Range: items 0-9/10"},
        {"bytes 0-9", {}, {}, "Invalid Content-Range: bytes 0-9"},
        {"bytes -0-9/10", {}, {}, "Invalid Content-Range: bytes -0-9/10"},
        {"bytes 0-9/ 10", {}, {}, "Invalid Content-Range: bytes 0-9/ 10"},
        {"bytes 0-18446744073709551616/*", {}, {}, "Invalid Content-Range: bytes 0-18446744073709551616/*"},
        {"", {}, {}, "Invalid Content-Range: "},
        {std::nullopt, {}, {}, "Partial response is missing Content-Range."},
        {"bytes 0-9/10\x01", {}, {}, "Partial response is missing Content-Range."},
        {"bytes 0-9/10 \xC3\xA9", {}, {}, "Partial response is missing Content-Range."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value ? ::testing::PrintToString(*c.value) : "(no header)");
        HttpResponseHead head;
        head.status = 206;
        // The header name is lowercase here and capitalised in the next test, so the lookup
        // ignores case.
        if (c.value)
            head.headers.emplace_back("content-range", *c.value);
        auto range = parse_content_range(head);
        if (c.error.empty()) {
            ASSERT_TRUE(range) << *c.value << ": " << range.error().display();
            EXPECT_EQ(range->start, *c.start);
            EXPECT_EQ(range->total, c.total);
        } else {
            ASSERT_FALSE(range) << c.error;
            EXPECT_EQ(range.error().kind(), LauncherError::Kind::Backend);
            EXPECT_EQ(range.error().display(), c.error);
        }
    }
}

TEST(Download, RangeAlreadyCompleteNeedsTheExactLength) {
    struct Case {
        std::optional<std::string> value;
        std::uint64_t offset;
        bool complete;
    };
    const Case cases[] = {
        {"bytes */1000", 1000, true},   {"bytes */+1000", 1000, true},   {"bytes */2000", 1000, false},
        {"bytes */1000 ", 1000, false}, {"bytes 0-9/1000", 1000, false}, {std::nullopt, 1000, false},
        {"bytes */", 0, false},
    };
    for (const auto& c : cases) {
        HttpResponseHead head;
        head.status = 416;
        if (c.value)
            head.headers.emplace_back("Content-Range", *c.value);
        EXPECT_EQ(range_already_complete(head, c.offset), c.complete) << (c.value ? *c.value : "-");
    }
}

TEST(Download, OversizedRepliesEndTheDownloadAtOnce) {
    TestServer server;
    auto endless = [](std::uint64_t announced) {
        return [announced](const httplib::Request&, httplib::Response& res) {
            // Announces the given length, then writes 16,384-byte blocks for as long as the client
            // reads.
            res.set_content_provider(static_cast<std::size_t>(announced), "x/y",
                                     [](std::size_t, std::size_t, httplib::DataSink& sink) {
                                         static const std::string block(16384, 'b');
                                         return sink.write(block.data(), block.size());
                                     });
        };
    };
    server.get("/huge", endless(2ULL << 30));
    server.get("/bigger", endless(3000));
    server.get("/streamed", [](const auto&, auto& res) {
        res.set_chunked_content_provider("x/y", [](std::size_t, httplib::DataSink& sink) {
            static const std::string block(1000, 'c');
            return sink.write(block.data(), block.size());
        });
    });
    server.start();
    auto client = client_for(server);

    struct Case {
        std::string path;
        std::optional<std::uint64_t> expected_size;
    };
    // /huge announces 2 GiB with no expected size; /bigger announces 3,000 against 2,000 expected;
    // /streamed has no length and passes 2,500 while streaming.
    const Case cases[] = {{"/huge", std::nullopt}, {"/bigger", 2000}, {"/streamed", 2500}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        Fixture f;
        std::size_t before = server.request_count();
        // The same address twice: an oversized reply must not move on to the mirror.
        auto r = f.request(client, {server.url(c.path), server.url(c.path)}, "");
        r.expected_size = c.expected_size;
        r.expected_sha256.reset();
        auto result = f.run(r);
        ASSERT_FALSE(result) << c.path;
        EXPECT_EQ(result.error().kind(), LauncherError::Kind::Security) << c.path;
        EXPECT_EQ(result.error().display(), "Download exceeds the expected file size.");
        // One request and no pause: the Security error ends the whole download, not just the
        // attempt.
        EXPECT_EQ(server.request_count() - before, 1u) << c.path;
        // The oversized bytes are not kept for a resume.
        EXPECT_FALSE(stdfs::exists(f.part)) << c.path;
        EXPECT_TRUE(f.pauses.asked.empty());
    }
}

TEST(Download, StalePartialFileLongerThanTheFileIsDiscarded) {
    const std::string content = pattern_bytes(2000);
    TestServer server;
    server.get("/a.jar", file_handler(content));
    server.start();
    LogCapture logs;
    Fixture f;
    // 5,000 bytes against a 2,000-byte file: it cannot be a prefix, so it is discarded and not
    // resumed.
    f.put_part(pattern_bytes(5000, 99));
    ASSERT_TRUE(f.run(f.request(client_for(server), {server.url("/a.jar")}, content)));
    EXPECT_EQ(read_text(f.target), content);
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_FALSE(server.requests().back().has("Range"));
    EXPECT_EQ(logs.lines("discarding oversized partial download").size(), 1u);
}

// A FIFO at the target or at the partial path (nothing ever writes to it) is replaced like a damaged file; neither
// the check of the target nor the open of the partial file waits for a writer.
TEST(Download, AFifoAtTheTargetOrThePartialPathIsReplaced) {
    const std::string content = pattern_bytes(2000);
    TestServer server;
    server.get("/a.jar", file_handler(content));
    server.start();
    for (bool at_part : {false, true}) {
        SCOPED_TRACE(at_part ? "FIFO at the partial path" : "FIFO at the target");
        Fixture f;
        stdfs::create_directories(f.target.parent_path());
        // Nothing opens the FIFO's other end; a blocking open or read of it would hang.
        ASSERT_EQ(::mkfifo((at_part ? f.part : f.target).c_str(), 0644), 0);
        auto done = f.run(f.request(client_for(server), {server.url("/a.jar")}, content));
        ASSERT_TRUE(done) << at_part << ": " << done.error().display();
        // symlink_status looks at the entry itself, so the target must now be a regular file.
        EXPECT_TRUE(stdfs::is_regular_file(stdfs::symlink_status(f.target))) << at_part;
        EXPECT_EQ(read_text(f.target), content) << at_part;
        EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(f.part))) << at_part;
    }
    // One request per case, two in all.
    EXPECT_EQ(server.requests().size(), 2u);
}

namespace {

// The first request gets `content` in pieces of `piece` bytes until `cut`, then the connection drops; later ones
// get it whole.
void serve_cut_short_once(TestServer& server, const std::string& path, const std::string& content, std::size_t cut,
                          std::size_t piece) {
    // The counter is in a shared_ptr so that every copy of the handler counts the same calls;
    // content is captured by reference and must outlive the server.
    auto calls = std::make_shared<std::atomic<int>>(0);
    server.get(path, [&content, calls, cut, piece](const auto& req, auto& res) {
        if ((*calls)++ > 0)
            return file_handler(content)(req, res);
        res.set_content_provider(content.size(), "x/y",
                                 [&content, cut, piece](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                     // Returning false drops the connection. With cut 700 and
                                     // piece 700: bytes 0-699 are sent, then the next call at
                                     // offset 700 ends the body.
                                     if (offset >= cut)
                                         return false;
                                     // min keeps the last piece from reading past the end.
                                     sink.write(content.data() + offset, std::min(piece, content.size() - offset));
                                     return true;
                                 });
    });
}

} // namespace

TEST(Download, BodyEndingEarlyKeepsTheBytesForTheNextAttempt) {
    const std::string content = pattern_bytes(2000);
    TestServer server;
    serve_cut_short_once(server, "/a.jar", content, 700, 700);
    server.start();
    LogCapture logs;
    Fixture f;
    ASSERT_TRUE(f.run(f.request(client_for(server), {server.url("/a.jar")}, content)));
    EXPECT_EQ(read_text(f.target), content);
    auto seen = server.requests();
    ASSERT_EQ(seen.size(), 2u);
    // The second request resumes at the 700 bytes that arrived.
    EXPECT_EQ(seen[1].get("Range"), "bytes=700-");
    auto warned = logs.lines(kAttemptFailed);
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_NE(warned[0].find("Incomplete download for " + f.part.string() +
                             ": expected response body of 2000 bytes, got 700."),
              std::string::npos)
        << warned[0];
    // One address, so the retry comes in the next cycle, after one 200 ms pause.
    EXPECT_EQ(f.pauses.asked, (std::vector<std::chrono::milliseconds>{200ms}));
}

// A body of many hash blocks cut short leaves nothing of its hashing behind: the resumed attempt, and the next
// file on the same thread, hash only their own bytes.
TEST(Download, LargeBodyEndingEarlyResumesWithAFreshHash) {
    // 3,000,017 bytes for the cut body, 1,100,003 for the next file.
    const std::string content = pattern_bytes(3'000'017);
    const std::string next = pattern_bytes(1'100'003, 11);
    TestServer server;
    serve_cut_short_once(server, "/a.jar", content, 1'700'000, 100'000); // several whole hash blocks
    server.get("/b.jar", file_handler(next));
    server.start();
    Fixture f;
    ASSERT_TRUE(f.run(f.request(client_for(server), {server.url("/a.jar")}, content)));
    EXPECT_TRUE(read_text(f.target) == content);
    auto seen = server.requests();
    ASSERT_EQ(seen.size(), 2u);
    // The retry resumes at 1,700,000; the final content check shows its hash covers the kept
    // prefix plus the new bytes and nothing else.
    EXPECT_EQ(seen[1].get("Range"), "bytes=1700000-");

    // A second file on the same Fixture, downloaded on the same thread.
    auto second = f.request(client_for(server), {server.url("/b.jar")}, next);
    second.target = f.dir / "mods" / "b.jar";
    ASSERT_TRUE(f.run(second));
    EXPECT_TRUE(read_text(second.target) == next);
}

TEST(Download, WrongDigestIsFetchedTwiceThenRefused) {
    const std::string content = pattern_bytes(2000);
    TestServer server;
    server.get("/a.jar", file_handler(content));
    server.start();
    auto client = client_for(server);

    Fixture f;
    auto r = f.request(client, {server.url("/a.jar")}, content);
    r.expected_sha256 = sha256_hex("something else");
    auto result = f.run(r);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), LauncherError::Kind::Backend);
    EXPECT_EQ(result.error().display(), "Downloaded file failed integrity verification: a.jar");
    // Fetched twice, both failing the digest, then refused.
    EXPECT_EQ(server.request_count(), 2u);
    EXPECT_FALSE(stdfs::exists(f.part));
    EXPECT_FALSE(stdfs::exists(f.target));

    // A target whose size differs from the expected one is fetched again, even with a matching digest.
    Fixture g;
    stdfs::create_directories(g.target.parent_path());
    write_text(g.target, content);
    auto s = g.request(client, {server.url("/a.jar")}, content);
    // The file on disk has 2,000 bytes against an expected 2,001, so it is fetched again; the
    // 2,000-byte reply fails the check.
    s.expected_size = 2001;
    EXPECT_EQ(g.run(s).error().display(), "Downloaded file failed integrity verification: a.jar");
    // A failed fetch leaves the existing target alone.
    EXPECT_EQ(read_text(g.target), content) << "the target stays untouched";
}

// Another file is put at the partial file's name after the body's last write (on the report of the whole body, from
// the downloading thread itself): the download moves into place or removes only the file it wrote, never the one now
// at the name.
TEST(Download, AFilePutAtThePartialNameMeanwhileIsNeitherMovedIntoPlaceNorRemoved) {
    const std::string content = pattern_bytes(2000);
    const std::string put = "put there by someone else";
    TestServer server;
    server.get("/a.jar", file_handler(content));
    server.start();
    auto client = client_for(server);
    struct Case {
        const char* name;
        // A good digest makes the routine notice the swapped file once; a bad one runs two
        // fetches, each firing the hook.
        bool good_digest; // moved into place; otherwise refused twice, emptied and removed
        std::string error;
    };
    const Case cases[] = {
        {"rename", true, "was replaced meanwhile"},
        {"removal", false, "Downloaded file failed integrity verification: a.jar"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        auto r = f.request(client, {server.url("/a.jar")}, content);
        if (!c.good_digest)
            r.expected_sha256 = sha256_hex("something else");
        int replaced = 0;
        r.progress = [&](std::uint64_t written, std::optional<std::uint64_t> total) {
            // Acts only on the report that reaches the total.
            if (!total || written != *total)
                return;
            write_text(f.dir / "other", put);
            // rename swaps a new file in at the part name; the routine's open descriptor still
            // points at the file it wrote.
            stdfs::rename(f.dir / "other", f.part);
            ++replaced;
        };
        auto result = f.run(r);
        EXPECT_FALSE(result) << "the download ended well although its partial file was replaced";
        if (!result) {
            EXPECT_NE(result.error().display().find(c.error), std::string::npos) << result.error().display();
        }
        // Two replacements in the bad-digest case: each of the two fetches ends with the hook.
        EXPECT_EQ(replaced, c.good_digest ? 1 : 2);
        EXPECT_FALSE(stdfs::exists(f.target)) << "the file put at the partial name was moved into place";
        ASSERT_TRUE(stdfs::exists(f.part)) << "the file put at the partial name was removed";
        EXPECT_EQ(read_text(f.part), put);
    }
}

TEST(Download, LinksInThePathAreRefused) {
    TestServer server;
    server.start();
    auto client = client_for(server);

    Fixture f;
    stdfs::create_directories(f.dir / "real");
    // mods is a link to real, so the target's folder passes through a link.
    stdfs::create_directory_symlink(f.dir / "real", f.dir / "mods");
    auto via_dir = f.run(f.request(client, {server.url("/a.jar")}, "x"));
    ASSERT_FALSE(via_dir);
    EXPECT_EQ(via_dir.error().kind(), LauncherError::Kind::Security);
    EXPECT_EQ(via_dir.error().display(), "Filesystem link is not allowed: " + (f.dir / "mods").string());

    Fixture g;
    stdfs::create_directories(g.part.parent_path());
    write_text(g.dir / "elsewhere", "");
    // The part name is a link to another file.
    stdfs::create_symlink(g.dir / "elsewhere", g.part);
    auto via_part = g.run(g.request(client, {server.url("/a.jar")}, "x"));
    EXPECT_EQ(via_part.error().display(), "Filesystem link is not allowed: " + g.part.string());
    // Both refusals come before any request.
    EXPECT_EQ(server.request_count(), 0u);
}

TEST(Download, PartFilePath) {
    // ".part" is appended to the whole file name, keeping the original extension.
    EXPECT_EQ(part_file_path("/g/mods/a.jar"), stdfs::path("/g/mods/a.jar.part"));
    EXPECT_EQ(part_file_path("runtime.zip"), stdfs::path("runtime.zip.part"));
}

TEST(Download, CorruptResumedPrefixIsCaughtAndTheSecondPassStartsOver) {
    const std::string content = pattern_bytes(2000);
    TestServer server;
    server.get("/a.jar", file_handler(content));
    server.start();
    Fixture f;
    // A prefix of zeros that passes the size check but not the digest.
    f.put_part(std::string(1000, '\0'));
    ASSERT_TRUE(f.run(f.request(client_for(server), {server.url("/a.jar")}, content)));
    EXPECT_EQ(read_text(f.target), content);
    auto seen = server.requests();
    ASSERT_EQ(seen.size(), 2u);
    // The first pass resumes at 1000, the digest fails, and the second pass fetches from zero
    // without a Range.
    EXPECT_EQ(seen[0].get("Range"), "bytes=1000-");
    EXPECT_FALSE(seen[1].has("Range"));
}

TEST(Download, UnannouncedBodyCutShortIsANetworkError) {
    const std::string content = pattern_bytes(5000);
    TestServer server;
    server.get("/a.jar", [&](const auto&, auto& res) {
        res.set_chunked_content_provider("x/y", [&](std::size_t offset, httplib::DataSink& sink) {
            // Chunked, with no length announced; the connection drops after 3,000 bytes.
            if (offset >= 3000)
                return false; // drop the connection mid-body
            sink.write(content.data() + offset, 1000);
            return true;
        });
    });
    server.start();
    Fixture f;
    auto r = f.request(client_for(server), {server.url("/a.jar")}, content, false, true);
    auto result = f.run(r);
    ASSERT_FALSE(result);
    // With no length to compare against, the cut shows up as a Network error.
    EXPECT_EQ(result.error().kind(), LauncherError::Kind::Network) << result.error().display();
    EXPECT_EQ(read_text(f.part), content.substr(0, 3000)) << "kept for a later resume";
    EXPECT_FALSE(stdfs::exists(f.target));
}

// A writer that does not ask for the partial file's lock (an earlier launcher version sharing the folder, a file
// system without locks) overwrites the start of the partial file while the body streams in. The bytes that arrived
// were right, the file is not: it is checked as it is on disk, never moved into place, and the next pass fetches it
// whole. A second download of the same file meanwhile waits for the first instead of writing into it.
TEST(Download, TheFileOnDiskIsCheckedNotTheBytesThatArrived) {
    // 4 MiB. The first reply sends half, then waits for release; later replies send everything.
    const std::string content = pattern_bytes(4 << 20);
    std::mutex mutex;
    std::condition_variable cv;
    bool let_go = false;
    std::atomic<int> served{0};
    TestServer server;
    server.get("/a.jar", [&](const httplib::Request&, httplib::Response& res) {
        const bool hold = served++ == 0;
        res.set_content_provider(content.size(), "application/octet-stream",
                                 [&, hold](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                     const std::size_t half = content.size() / 2;
                                     // The first half goes out at once, so the part file reaches
                                     // half its size while the reply is held.
                                     if (offset < half)
                                         return sink.write(content.data() + offset, half - offset);
                                     if (hold) {
                                         std::unique_lock lock(mutex);
                                         cv.wait(lock, [&] { return let_go; });
                                     }
                                     return sink.write(content.data() + offset, content.size() - offset);
                                 });
    });
    server.start();
    auto release = [&] {
        {
            std::lock_guard lock(mutex);
            let_go = true;
        }
        cv.notify_all();
    };
    // Releases the held reply on every way out of the test, an early ASSERT return included, so
    // the server thread can finish.
    struct Release {
        decltype(release)& f;
        ~Release() { f(); }
    } release_at_exit{release};
    auto client = client_for(server);

    Fixture f;
    auto r = f.request(client, {server.url("/a.jar")}, content);
    // Runs on its own thread; it blocks while the reply is held.
    auto first = std::async(std::launch::async, [&] { return download_file(r, f.pauses.timing()); });
    auto half_written = [&] {
        std::error_code ec;
        auto size = stdfs::file_size(f.part, ec);
        return !ec && size >= content.size() / 2;
    };
    // The foreign write must come after these bytes are on disk.
    ASSERT_EQ(velmora::testing::wait_for_file_change(f.part, half_written, std::chrono::seconds(60)),
              velmora::testing::WaitEnd::ready);
    // The foreign write: zeros over the first 64 KiB, through a descriptor of its own.
    {
        // A separate descriptor that takes no lock, like a writer that ignores the partial file's
        // lock.
        velmora::fs::UniqueFd other(::open(f.part.c_str(), O_WRONLY | O_CLOEXEC));
        ASSERT_TRUE(other);
        const std::string zeros(64 << 10, '\0');
        ASSERT_EQ(::pwrite(other.get(), zeros.data(), zeros.size(), 0), static_cast<ssize_t>(zeros.size()));
    }
    // A second download of the same file (another launcher's) finds the partial file held and waits for the first;
    // the first goes on only once the second says it waits.
    LogCapture log;
    DownloadRequest second_request = r;
    // Cleared so the two downloads do not both append to f.reports from different threads.
    second_request.progress = nullptr;
    // Shares f.pauses with the first download; it must wait on the held partial file.
    auto second = std::async(std::launch::async, [&] { return download_file(second_request, f.pauses.timing()); });
    ASSERT_EQ(velmora::testing::wait_for_file_change(
                  log.folder() / "velmora.log",
                  [&] { return !log.lines("waiting for another download of the same file").empty(); },
                  std::chrono::seconds(60)),
              velmora::testing::WaitEnd::ready)
        << "the second download did not wait for the partial file";
    // Released only after the second download has logged that it waits.
    release();
    auto result = first.get();
    ASSERT_TRUE(result) << result.error().display();
    EXPECT_TRUE(read_text(f.target) == content) << "a file other than the one that was checked is in place";
    // The check on disk fails and the second pass fetches the whole file again: two replies in
    // all.
    EXPECT_EQ(served.load(), 2) << "the spoiled file was fetched again whole";
    auto second_result = second.get();
    ASSERT_TRUE(second_result) << second_result.error().display();
    EXPECT_TRUE(read_text(f.target) == content);
    // The second download finds the finished target and makes no request of its own.
    EXPECT_EQ(served.load(), 2) << "the second download fetched what the first had finished";
    EXPECT_FALSE(stdfs::exists(f.part));
}
