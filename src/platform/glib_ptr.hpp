#pragma once

// Owners for what GLib-based libraries hand over with their reference (transfer full): the matching unref or free
// runs when the owner goes. A floating reference (a new widget) is not ours to own: the container sinks it.

#include <glib-object.h>
#include <memory>

#include "core/handle.hpp"

namespace velmora::platform {

template <class T, auto Release> using GOwned = CHandle<T, Release>;
template <class T> using GObjectPtr = CHandle<T, g_object_unref>;

using GCharPtr = GOwned<gchar, g_free>;
using GErrorPtr = GOwned<GError, g_error_free>;
using GVariantPtr = GOwned<GVariant, g_variant_unref>;

} // namespace velmora::platform
