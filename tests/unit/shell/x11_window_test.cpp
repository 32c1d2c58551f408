// The window's kept contents, read back from the X server: what the reveal takes for the page's painted frame.
#include <gtest/gtest.h>

#include "gtk_support.hpp"
#include "shell/frame_colour.hpp"
#include "shell/x11_window.hpp"

namespace velmora::test {
namespace {

using namespace std::chrono_literals;

struct Paint {
    const char* name;
    bool outline;      // a 1 px light line around the edge, as the page's frame has
    bool inside;       // a small patch of art off the middle, crossing the middle row
    bool page_reached; // expected
};

void PrintTo(const Paint& paint, std::ostream* out) {
    *out << paint.name;
}

struct Drawing {
    const Paint* paint;
    int draws = 0;
};

gboolean draw(GtkWidget* widget, cairo_t* cr, gpointer data) {
    auto* drawing = static_cast<Drawing*>(data);
    int width = gtk_widget_get_allocated_width(widget);
    int height = gtk_widget_get_allocated_height(widget);
    gdk_cairo_set_source_rgba(cr, &shell::kFrameColour);
    cairo_paint(cr);
    if (drawing->paint->outline) {
        cairo_set_source_rgb(cr, 0.35, 0.35, 0.34);
        cairo_set_line_width(cr, 1);
        cairo_rectangle(cr, 0.5, 0.5, width - 1, height - 1);
        cairo_stroke(cr);
    }
    if (drawing->paint->inside) {
        cairo_set_source_rgb(cr, 0.33, 0.25, 0.12);
        cairo_rectangle(cr, width * 0.7, height / 2.0 - 10, 30, 20);
        cairo_fill(cr);
    }
    ++drawing->draws;
    return FALSE;
}

class KeptContents : public ::testing::TestWithParam<Paint> {};

TEST_P(KeptContents, CountAsThePageOnlyWithPaintInsideTheEdges) {
    VELMORA_REQUIRE_DISPLAY();
    const Paint paint = GetParam();
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_decorated(GTK_WINDOW(window), FALSE);
    gtk_window_set_default_size(GTK_WINDOW(window), 400, 300);
    GtkWidget* area = gtk_drawing_area_new();
    gtk_container_add(GTK_CONTAINER(window), area);
    Drawing drawing{&paint};
    g_signal_connect(area, "draw", G_CALLBACK(draw), &drawing);
    gtk_widget_realize(window);
    GdkWindow* gdk = gtk_widget_get_window(window);
    ASSERT_TRUE(shell::x11_keep_contents(gdk)) << "the X server keeps no window contents (Composite)";
    gtk_widget_show_all(window);
    ASSERT_TRUE(pump_until([&] { return drawing.draws > 0; }, 20s)) << "the window was never drawn";
    pump_for(100ms);

    EXPECT_EQ(shell::x11_contents_differ_from(gdk, shell::kFrameColour), paint.page_reached);
    gtk_widget_destroy(window);
}

INSTANTIATE_TEST_SUITE_P(Paints, KeptContents,
                         ::testing::Values(Paint{"plain", false, false, false},
                                           // The page's outline comes a frame or more before its art under load.
                                           Paint{"outline-only", true, false, false}, Paint{"art", false, true, true},
                                           Paint{"outline-and-art", true, true, true}),
                         [](const ::testing::TestParamInfo<Paint>& info) {
                             std::string name = info.param.name;
                             std::erase(name, '-');
                             return name;
                         });

} // namespace
} // namespace velmora::test
