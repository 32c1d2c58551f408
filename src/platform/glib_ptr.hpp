#pragma once

// Owners for what GLib-based libraries hand over with their reference (transfer full): the matching unref or free
// runs when the owner goes. A floating reference (a new widget) is not ours to own: the container sinks it.

#include <glib-object.h>
#include <memory>

namespace velmora::platform {

// Releases with the library's own function (g_free, g_error_free, g_variant_unref, webkit_user_script_unref, …).
template <auto Release> struct GReleaseWith {
    template <class T> void operator()(T* pointer) const { Release(pointer); }
};
template <class T, auto Release> using GOwned = std::unique_ptr<T, GReleaseWith<Release>>;

struct GObjectUnref {
    void operator()(gpointer object) const { g_object_unref(object); }
};
template <class T> using GObjectPtr = std::unique_ptr<T, GObjectUnref>;

using GCharPtr = GOwned<gchar, g_free>;
using GErrorPtr = GOwned<GError, g_error_free>;
using GVariantPtr = GOwned<GVariant, g_variant_unref>;

} // namespace velmora::platform
