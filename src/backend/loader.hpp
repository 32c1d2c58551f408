#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace velmora::backend {

enum class LoaderKind { Vanilla, Fabric, Forge, NeoForge, Quilt };

// "vanilla", "fabric", "forge", "neoforge", "quilt": the form of manifests and signed texts.
std::string_view loader_name(LoaderKind kind);
// "Vanilla", "Fabric", "Forge", "NeoForge", "Quilt": where the loader is shown.
std::string_view loader_display_name(LoaderKind kind);
std::optional<LoaderKind> loader_from_name(std::string_view name); // trimmed, ASCII case ignored

// The manifest's loader when it names a known one, else inferred from the installed version id and the loader
// version.
LoaderKind resolve_loader_kind(const std::optional<std::string>& loader, std::string_view installed_version_id,
                               std::string_view loader_version);

// The installed version id when given (trimmed, not empty), else built from the kind and versions.
std::string derive_version_id(LoaderKind kind, std::string_view installed_version_id,
                              std::string_view minecraft_version, std::string_view loader_version);

} // namespace velmora::backend
