// The Wardrobe's 3-D figure in the real window as the launcher paints it without a GPU: on the CPU, without composited
// layers. Such a web view paints the figure's canvas again from its drawing buffer whenever the page around it is
// repainted, long after the figure's one render, so the figure must still be there by then.
#include <gtest/gtest.h>

#include <algorithm>
#include <gdk-pixbuf/gdk-pixbuf.h>

#include "gtk_support.hpp"
#include "shell/app_config.hpp"

namespace velmora::test {
namespace {

using namespace std::chrono_literals;

// The interface on its development stand-in for the back end (`?mock`), answering the skin list with one skin of 64 x
// 64, red on its left half and blue on its right (an RGBA PNG), the locale English.
constexpr const char* kScriptedBackEnd = R"(
localStorage.setItem("velmora.locale", "en");
window.__VELMORA_MOCK_SETUP__ = (control) => {
  control.reply("skins_list", [{ id: "mine", name: "mine", nameKey: null, model: "classic", source: "account",
    equipped: true, textureUrl: "data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAEAAAABACAYAAACqaXHeAAAAa0lEQVR42u3QQQ0AMAgEMOScCPwHV0MGWdJHDbQmeZfSc6oECBAgQIAAAQIECBAgQIAAAQIECBAgQIAAAQIECBAgQIAAAQIECBAgQIAAAQIECBAgQIAAAQIECBAgQIAAAQIECBAgQICA/wMWhqUR/17S+N0AAAAASUVORK5CYII=" }]);
};
)";

class WardrobeWindow : public ::testing::Test {
protected:
    PageWindow page;
    std::filesystem::path dir;

    void SetUp() override {
        VELMORA_REQUIRE_DISPLAY();
        if (shell::embedded_assets_are_fallback())
            GTEST_FAIL() << "the interface is not built into the program (ui/dist was missing at build time)";
        dir = fresh_dir("wardrobe");
        page.app = local_app_state(dir);
        shell::ShellOptions options;
        options.config = shell::build_app_config(config::Deployment::defaults());
        options.data_dir = dir / "webview";
        options.cache_dir = dir / "webview-cache";
        options.reveal_fallback_ms = 0;
        options.opener = std::make_shared<RecordingOpener>();
        // Painted as on a machine without a GPU.
        options.composite_layers = false;
        auto created = shell::Shell::create(std::move(options));
        ASSERT_TRUE(created) << created.error().display();
        page.shell = std::move(*created);
        WebKitUserContentManager* content = webkit_web_view_get_user_content_manager(page.shell->web_view());
        WebKitUserScript* script =
            webkit_user_script_new(kScriptedBackEnd, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                   WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
        webkit_user_content_manager_add_script(content, script);
        webkit_user_script_unref(script);
        const std::string entry = std::string(shell::kEntryUrl) + "?mock";
        webkit_web_view_load_uri(page.shell->web_view(), entry.c_str());
        ASSERT_TRUE(pump_until([&] {
            auto up = js("return window.__VELMORA_STORE__?.getState().initialized === true && "
                         "!document.documentElement.classList.contains('brand-reveal-active')");
            return up && *up == true;
        })) << "the interface never came up";
        // On screen, as the player sees it (the stand-in back end does not show the window).
        ASSERT_TRUE(page.shell->show());
        ASSERT_TRUE(pump_until([&] { return page.shell->revealed(); }));
    }
    void TearDown() override { page.close(); }

    Result<json::Value> js(const std::string& body) { return run_js(page.shell->web_view(), body); }
};

TEST_F(WardrobeWindow, TheFigureAtRestStaysDrawnAfterThePageAroundItIsRepainted) {
    ASSERT_TRUE(js(R"([...document.querySelectorAll(".launcher-nav button")]
                        .find((button) => button.textContent.trim() === "Wardrobe").click(); return null)"));
    // The figure is drawn with its skin once the Walk button can be pressed.
    ASSERT_TRUE(pump_until([&] {
        auto ready = js(R"(const walk = document.querySelector("[data-preview='viewer'] button[title='Walk']");
                           return walk !== null && !walk.disabled)");
        return ready && *ready == true;
    })) << "the Wardrobe's figure never became ready";

    // Frames later, after something else on the page was repainted, the canvas still holds the figure: a pixel read of
    // it counts the skin's red and blue (the panel behind it shows through where it is empty).
    auto seen = js(R"(
        const frame = () => new Promise((resolve) => requestAnimationFrame(() => setTimeout(resolve, 0)));
        for (let i = 0; i < 3; i++) await frame();
        document.body.style.outline = "1px solid transparent";
        for (let i = 0; i < 3; i++) await frame();
        const canvas = document.querySelector("[data-testid='skin-preview']");
        const picture = new Image();
        picture.src = canvas.toDataURL("image/png");
        await picture.decode();
        const copy = document.createElement("canvas");
        copy.width = canvas.width;
        copy.height = canvas.height;
        const context = copy.getContext("2d");
        context.drawImage(picture, 0, 0);
        const data = context.getImageData(0, 0, copy.width, copy.height).data;
        let red = 0, blue = 0;
        for (let i = 0; i < data.length; i += 4) {
            if (data[i + 3] === 0) continue;
            if (data[i] > 90 && data[i] > data[i + 2]) red++;
            if (data[i + 2] > 90 && data[i + 2] > data[i]) blue++;
        }
        const box = canvas.getBoundingClientRect();
        return {red, blue, x: box.x, y: box.y, width: box.width, height: box.height, ratio: devicePixelRatio};)");
    ASSERT_TRUE(seen) << seen.error().display();

    // And on screen: the window's picture of the canvas shows the skin's red and blue too. The whole window is kept
    // in the test's folder for a look when the checks fail.
    GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(page.shell->gtk_window()));
    const auto path = dir / "wardrobe.png";
    GdkPixbuf* shot = gdk_pixbuf_get_from_window(gdk, 0, 0, gdk_window_get_width(gdk), gdk_window_get_height(gdk));
    ASSERT_NE(shot, nullptr);
    gdk_pixbuf_save(shot, path.c_str(), "png", nullptr, nullptr);
    const double ratio = (*seen)["ratio"].get<double>();
    const int left = static_cast<int>((*seen)["x"].get<double>() * ratio),
              top = static_cast<int>((*seen)["y"].get<double>() * ratio),
              right =
                  std::min(gdk_pixbuf_get_width(shot), left + static_cast<int>((*seen)["width"].get<double>() * ratio)),
              bottom = std::min(gdk_pixbuf_get_height(shot),
                                top + static_cast<int>((*seen)["height"].get<double>() * ratio));
    const int channels = gdk_pixbuf_get_n_channels(shot), stride = gdk_pixbuf_get_rowstride(shot);
    const guchar* pixels = gdk_pixbuf_read_pixels(shot);
    int red = 0, blue = 0;
    for (int y = std::max(top, 0); y < bottom; ++y)
        for (int x = std::max(left, 0); x < right; ++x) {
            const guchar* p = pixels + y * stride + x * channels;
            red += p[0] > 90 && p[0] > p[2];
            blue += p[2] > 90 && p[2] > p[0];
        }
    g_object_unref(shot);

    EXPECT_GT((*seen)["red"].get<int>(), 500) << seen->dump() << "; see " << path;
    EXPECT_GT((*seen)["blue"].get<int>(), 500) << seen->dump() << "; see " << path;
    EXPECT_GT(red, 500) << "on screen; see " << path;
    EXPECT_GT(blue, 500) << "on screen; see " << path;
}

} // namespace
} // namespace velmora::test
