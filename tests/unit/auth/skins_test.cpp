/*
 * Tests the skin commands (list, equip, delete, import) against a local site that serves a fixed
 * profile, a skin library body the tests can replace, an upload route, and one shared action
 * handler for activation and deletion. Each SkinApp signs in with an account that never expires,
 * so the session check reads the profile without refreshing. The tests inspect the recorded
 * requests by method, the stored account, and the emitted events. The last test calls
 * `apply_active_skin` directly to pin down which library entry becomes the account's skin.
 */
#include <gtest/gtest.h>

#include "auth/account_store.hpp"
#include "auth/skins.hpp"
#include "core/base64.hpp"
#include "ipc/command_bodies.hpp"
#include "support.hpp"

using namespace velmora;
using namespace velmora::auth;
using namespace velmora::auth::testing;

namespace {

// Two uploaded skins (s1 active with "SLIM", s2 with "slim " and its trailing space) and one
// active preset.
const std::string library_json =
    R"({"skins":[{"id":"s1","name":"Mine","url":"https://t/s1.png","model":"SLIM","active":true},)"
    R"({"id":"s2","name":"Other","url":"https://t/s2.png","model":"slim "}],)"
    R"("presets":[{"id":"p1","name":"Knight","nameKey":"skins.knight","url":"https://t/p1.png","model":"classic",)"
    R"("active":true}]})";

struct SkinSite {
    TestSite site;
    // Served for every library GET; tests assign it to change the next listing.
    std::string library = library_json;
    // When set, answers activation and deletion requests; otherwise they get an empty 204.
    std::function<void(httplib::Response&)> on_action;

    SkinSite() {
        site.get("/api/v1/launcher/profile",
                 [](const httplib::Request&, httplib::Response& res) { reply_json(res, 200, profile_json()); });
        site.get("/api/v1/launcher/skins",
                 [this](const httplib::Request&, httplib::Response& res) { reply_json(res, 200, library); });
        auto action = [this](const httplib::Request&, httplib::Response& res) {
            if (on_action)
                return on_action(res);
            res.status = 204;
        };
        site.post("/api/v1/launcher/skins", [](const httplib::Request&, httplib::Response& res) {
            // Uploads always answer 201 with a new skin s3, whatever the body holds.
            reply_json(res, 201, R"({"skin":{"id":"s3","name":"New","url":"https://t/s3.png","model":"classic"}})");
        });
        // The activation and deletion routes share `action`, so one `on_action` covers equip and
        // delete.
        site.post(R"(/api/v1/launcher/skins/(.+)/activate)", action);
        site.post(R"(/api/v1/launcher/skin-presets/(.+)/activate)", action);
        site.del(R"(/api/v1/launcher/skins/(.+))", action);
        site.start();
    }
};

struct SkinApp {
    SkinSite site;
    TestApp app{site.site.origin()};
    explicit SkinApp(bool signed_in = true) {
        if (signed_in) {
            // An expiry at the int64 maximum never falls within the refresh window, so no refresh
            // request ever appears.
            Account account = sample_account(std::numeric_limits<std::int64_t>::max());
            EXPECT_TRUE(save_account(app.state->paths, account));
            // Stored at generation 4.
            app.put_account(account, 4);
        }
    }
    // Keeps only the recorded requests with the given method, in their recorded order.
    std::vector<Recorded> site_requests(const std::string& method) const {
        std::vector<Recorded> out;
        for (auto& r : site.site.requests())
            if (r.method == method)
                out.push_back(r);
        return out;
    }
};

// A PNG data address whose image header gives these sides, `extra` bytes after the header.
std::string skin_texture(std::uint32_t width, std::uint32_t height, std::size_t extra = 0) {
    std::string bytes = "\x89PNG\r\n\x1a\n";
    auto be32 = [&](std::uint32_t v) {
        for (int shift = 24; shift >= 0; shift -= 8)
            bytes += static_cast<char>((v >> shift) & 0xff);
    };
    // The chunk length is written before the chunk type, both in the big-endian form that `be32`
    // produces.
    be32(13);
    bytes += "IHDR";
    be32(width);
    be32(height);
    bytes += std::string("\x08\x06\x00\x00\x00", 5);
    be32(0); // the CRC: not looked at
    // With `extra` at 2 MiB (2 << 20 = 2,097,152 bytes), the texture becomes the "too large" case
    // below.
    bytes += std::string(extra + 40, '\0');
    return "data:image/png;base64," + base64::encode(bytes);
}

} // namespace

// Listing lowercases the model, maps "slim " to classic, gives uploaded skins a null `nameKey`,
// prefixes preset ids with "preset:", and marks `equipped` from each entry's `active` flag.
TEST(Skins, ListAnswersTheLibraryAndStoresTheRefreshedAccount) {
    SkinApp s;
    auto reply = ipc::skins_list(*s.app.state);
    ASSERT_TRUE(reply) << reply.error().display();
    EXPECT_EQ(json::to_compact(*reply),
              R"([{"id":"s1","name":"Mine","nameKey":null,"textureUrl":"https://t/s1.png","model":"slim",)"
              R"("source":"account","equipped":true},)"
              R"({"id":"s2","name":"Other","nameKey":null,"textureUrl":"https://t/s2.png","model":"classic",)"
              R"("source":"account","equipped":false},)"
              R"({"id":"preset:p1","name":"Knight","nameKey":"skins.knight","textureUrl":"https://t/p1.png",)"
              R"("model":"classic","source":"preset","equipped":true}])");
    auto gets = s.site_requests("GET");
    // Two GETs: the session check's profile read, then the library.
    ASSERT_EQ(gets.size(), 2u);
    EXPECT_EQ(gets[1].get("Authorization"), "Bearer w0");
    // Listing keeps the profile's skin (none here), not the library's active one.
    EXPECT_EQ(s.app.state->account_snapshot().second->active_skin_url, std::nullopt);
    EXPECT_EQ(s.app.sink->payloads("account://changed").size(), 1u);
}

// `skins` is required and may be empty; `presets` may be left out.
TEST(Skins, LibraryShapes) {
    SkinApp s;
    s.site.library = R"({"skins":[]})";
    EXPECT_EQ(json::to_compact(*ipc::skins_list(*s.app.state)), "[]");
    s.site.library = R"({"presets":[]})";
    auto missing = ipc::skins_list(*s.app.state);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().display(), "json: missing field `skins`");
}

// The id is percent-encoded into a single segment: "/", "?", "#", ":", spaces and UTF-8 bytes are
// escaped, "~-._" stay as they are, and only the first "preset:" chooses the preset route and is
// stripped.
TEST(Skins, EquipKeepsTheIdInOnePathSegment) {
    const std::pair<std::string, std::string> cases[] = {
        {"preset:a b/c?d#e", "/api/v1/launcher/skin-presets/a%20b%2Fc%3Fd%23e/activate"},
        {"preset:preset:x", "/api/v1/launcher/skin-presets/preset%3Ax/activate"},
        {"x/../y", "/api/v1/launcher/skins/x%2F..%2Fy/activate"},
        {"\xC3\xA9~-._", "/api/v1/launcher/skins/%C3%A9~-._/activate"},
    };
    for (const auto& [id, target] : cases) {
        SCOPED_TRACE(id);
        SkinApp s;
        auto reply = ipc::skins_equip(*s.app.state, id);
        ASSERT_TRUE(reply) << id << ": " << reply.error().display();
        auto posts = s.site_requests("POST");
        ASSERT_EQ(posts.size(), 1u) << id;
        EXPECT_EQ(posts[0].target, target);
        // Activation is a POST with no body and no Content-Type.
        EXPECT_EQ(posts[0].body, "");
        EXPECT_FALSE(posts[0].has("Content-Type"));
        // The library's first active uploaded skin becomes the account's.
        auto stored = s.app.state->account_snapshot().second;
        // Equipping s2 still stores s1, because the served library marks s1 as active.
        EXPECT_EQ(stored->active_skin_url, "https://t/s1.png");
        EXPECT_EQ(stored->active_skin_model, SkinModel::Slim);
        EXPECT_EQ(load_account(s.app.state->paths)->active_skin_url, "https://t/s1.png");
    }
}

// Preset ids are refused even with no account signed in, so this check runs before the sign-in
// check and before any request.
TEST(Skins, DeleteRefusesPresetsAndSendsTheDelete) {
    SkinApp none(false);
    for (const std::string id : {"preset:", "preset:x"}) {
        auto reply = ipc::skins_delete(*none.app.state, id);
        EXPECT_EQ(reply.error(), LauncherError::backend("Built-in presets cannot be deleted.")) << id;
    }
    EXPECT_TRUE(none.site.site.requests().empty());

    SkinApp s;
    // A 200 with a JSON body is accepted for a delete, as well as the default 204.
    s.site.on_action = [](httplib::Response& res) { reply_json(res, 200, R"({"deleted":true})"); };
    ASSERT_TRUE(ipc::skins_delete(*s.app.state, "s 2"));
    auto deletes = s.site_requests("DELETE");
    ASSERT_EQ(deletes.size(), 1u);
    EXPECT_EQ(deletes[0].target, "/api/v1/launcher/skins/s%202");
}

// Empty, "." and ".." would not name a single path segment, so they are refused, also after a
// "preset:" prefix; for delete, "preset:" still gets the preset error above instead.
TEST(Skins, IdsNamingNoSkinAreRefusedBeforeAnyRequest) {
    SkinApp s;
    for (const std::string id : {"", ".", "..", "preset:", "preset:.", "preset:.."}) {
        auto reply = ipc::skins_equip(*s.app.state, id);
        EXPECT_EQ(reply.error(), LauncherError::backend("Invalid skin id.")) << id;
    }
    for (const std::string id : {"", ".", ".."}) {
        auto reply = ipc::skins_delete(*s.app.state, id);
        EXPECT_EQ(reply.error(), LauncherError::backend("Invalid skin id.")) << id;
    }
    EXPECT_TRUE(s.site.site.requests().empty());
}

TEST(Skins, ImportPostsTheTextsUnchanged) {
    SkinApp s;
    const std::string texture = skin_texture(64, 64);
    auto reply = ipc::skins_import(*s.app.state, "My \"skin\"", texture, "slim");
    ASSERT_TRUE(reply) << reply.error().display();
    auto posts = s.site_requests("POST");
    ASSERT_EQ(posts.size(), 1u);
    EXPECT_EQ(posts[0].target, "/api/v1/launcher/skins");
    // The name is escaped only as JSON requires, and the texture is sent exactly as given.
    EXPECT_EQ(posts[0].body, R"({"name":"My \"skin\"","model":"slim","texture":")" + texture + R"("})");
    EXPECT_EQ(posts[0].get("Content-Type"), "application/json");
    // The reply has three entries, as many as the served library (s1, s2, p1), not counting the
    // uploaded s3.
    EXPECT_EQ(reply->size(), 3u);
}

// A texture that is no 64 x 64 or 64 x 32 PNG, or far larger than a skin, is refused before anything is sent.
TEST(Skins, ImportRefusesAnythingButASkinTextureBeforeSending) {
    SkinApp s;
    const std::string png = "data:image/png;base64,";
    struct Case {
        std::string name;
        std::string texture;
        bool accepted;
    };
    // The media type in the data address is not checked, but the ";base64" marker, the PNG header,
    // the sides and the size are.
    const std::vector<Case> cases = {
        {"64 x 32", skin_texture(64, 32), true},
        {"another media type", "data:application/octet-stream;base64," + skin_texture(64, 64).substr(png.size()), true},
        {"128 x 128", skin_texture(128, 128), false},
        {"64 x 48", skin_texture(64, 48), false},
        {"no data address", skin_texture(64, 64).substr(png.size()), false},
        {"not base64", "data:image/png," + skin_texture(64, 64).substr(png.size()), false},
        {"too short", "data:image/png;base64,AAA=", false},
        {"no PNG", png + base64::encode(std::string(40, 'x')), false},
        {"too large", skin_texture(64, 64, std::size_t{2} << 20), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::size_t before = s.site_requests("POST").size();
        auto reply = ipc::skins_import(*s.app.state, "n", c.texture, "classic");
        // A request is sent only for accepted textures, so every refusal happens before sending.
        EXPECT_EQ(s.site_requests("POST").size(), before + (c.accepted ? 1 : 0));
        if (c.accepted) {
            EXPECT_TRUE(reply) << reply.error().display();
            continue;
        }
        ASSERT_FALSE(reply);
        EXPECT_EQ(reply.error(), LauncherError::backend("Invalid skin texture. Use a 64x64 or 64x32 PNG."));
    }
}

// Each failing equip leaves the stored skin unset and sends no event, except the one event that
// the sign-out itself emits.
TEST(Skins, FailuresStoreNothing) {
    struct Case {
        std::string name;
        bool signed_in;
        std::function<void(SkinApp&)> arrange;
        LauncherError error;
    };
    const std::vector<Case> cases = {
        {"no account", false, [](SkinApp&) {}, LauncherError::auth("Connect a Thornvale account first.")},
        {"activate answers an object", true,
         [](SkinApp& s) { s.site.on_action = [](httplib::Response& res) { reply_json(res, 200, "{}"); }; },
         LauncherError::json("invalid type: map, expected unit")},
        {"site refuses", true,
         [](SkinApp& s) {
             s.site.on_action = [](httplib::Response& res) { reply_json(res, 404, R"({"message":"No such skin."})"); };
         },
         LauncherError::backend_status(404, "No such skin.")},
        {"signed out meanwhile", true,
         [](SkinApp& s) {
             // Signs out while the activation is being answered, so the account changes under the
             // running command.
             s.site.on_action = [&s](httplib::Response& res) {
                 EXPECT_TRUE(sign_out(s.app.accounts(), s.app.state->cancel_requested));
                 reply_json(res, 200, "null");
             };
         },
         LauncherError::auth("The account changed during the request.")},
    };
    for (const auto& c : cases) {
        SkinApp s(c.signed_in);
        c.arrange(s);
        auto reply = ipc::skins_equip(*s.app.state, "s2");
        ASSERT_FALSE(reply) << c.name;
        EXPECT_EQ(reply.error().display(), c.error.display()) << c.name;
        EXPECT_EQ(reply.error().kind(), c.error.kind()) << c.name;
        // At most the sign-out's own event; a failed equip adds none.
        EXPECT_TRUE(s.app.sink->payloads("account://changed").size() <= (c.name == "signed out meanwhile" ? 1u : 0u))
            << c.name;
        if (c.signed_in && c.name != "signed out meanwhile") {
            EXPECT_EQ(s.app.state->account_snapshot().second->active_skin_url, std::nullopt) << c.name;
        }
        // The session lock is free again.
        EXPECT_TRUE(s.app.state->session_lock.try_lock()) << c.name;
        s.app.state->session_lock.unlock();
    }
}

// The first active uploaded skin wins over any preset; failing that, the first active preset; with
// none active, both the URL and the model are cleared, replacing the old values.
TEST(Skins, ActiveSkinChoice) {
    auto library = [](std::vector<bool> skins, std::vector<bool> presets) {
        LauncherSkinLibraryEnvelope out;
        int i = 0;
        for (bool active : skins)
            out.skins.push_back({"s" + std::to_string(i), "n", "skin" + std::to_string(i++), "slim", active});
        for (bool active : presets)
            out.presets.push_back({"p" + std::to_string(i), "n", "k", "preset" + std::to_string(i++), "x", active});
        return out;
    };
    // For example, skins {false, true, true} and preset {true} give skin1: s1 is the first active
    // skin, so the later s2 and the active preset3 are passed over.
    const std::pair<LauncherSkinLibraryEnvelope, std::optional<std::string>> cases[] = {
        {library({false, true, true}, {true}), "skin1"},
        {library({false}, {false, true}), "preset2"},
        {library({false}, {false}), std::nullopt},
        {library({}, {}), std::nullopt},
    };
    for (const auto& [lib, url] : cases) {
        SCOPED_TRACE(::testing::Message() << lib.skins.size() << " skins, " << lib.presets.size() << " presets, active "
                                          << url.value_or("none"));
        Account account = sample_account();
        account.active_skin_url = "old";
        account.active_skin_model = SkinModel::Slim;
        apply_active_skin(account, lib);
        EXPECT_EQ(account.active_skin_url, url);
        if (url)
            EXPECT_EQ(account.active_skin_model, url->starts_with("skin") ? SkinModel::Slim : SkinModel::Classic);
        else
            EXPECT_EQ(account.active_skin_model, std::nullopt);
    }
}
