#include "backend/loader.hpp"

#include "core/text.hpp"

namespace velmora::backend {

namespace {
constexpr std::string_view kNames[] = {"vanilla", "fabric", "forge", "neoforge", "quilt"};
constexpr std::string_view kDisplayNames[] = {"Vanilla", "Fabric", "Forge", "NeoForge", "Quilt"};

LoaderKind infer_loader_kind(std::string_view installed_version_id, std::string_view loader_version) {
    std::string id = text::ascii_lowercase(text::trim(installed_version_id));
    std::string lv = text::ascii_lowercase(loader_version);
    if (id.find("neoforge") != std::string::npos)
        return LoaderKind::NeoForge;
    if (lv.starts_with("20.") || lv.starts_with("21."))
        return LoaderKind::NeoForge;
    if (id.find("-forge-") != std::string::npos || id.starts_with("forge-"))
        return LoaderKind::Forge;
    if (id.find("fabric") != std::string::npos)
        return LoaderKind::Fabric;
    if (id.find("quilt") != std::string::npos)
        return LoaderKind::Quilt;
    return LoaderKind::Forge;
}
} // namespace

std::string_view loader_name(LoaderKind kind) {
    return kNames[static_cast<int>(kind)];
}

std::string_view loader_display_name(LoaderKind kind) {
    return kDisplayNames[static_cast<int>(kind)];
}

std::optional<LoaderKind> loader_from_name(std::string_view name) {
    std::string lowered = text::ascii_lowercase(text::trim(name));
    for (int i = 0; i < 5; ++i)
        if (lowered == kNames[i])
            return static_cast<LoaderKind>(i);
    return std::nullopt;
}

LoaderKind resolve_loader_kind(const std::optional<std::string>& loader, std::string_view installed_version_id,
                               std::string_view loader_version) {
    if (loader)
        if (auto kind = loader_from_name(*loader))
            return *kind;
    return infer_loader_kind(installed_version_id, loader_version);
}

std::string derive_version_id(LoaderKind kind, std::string_view installed_version_id,
                              std::string_view minecraft_version, std::string_view loader_version) {
    auto installed = text::trim(installed_version_id);
    if (!installed.empty())
        return std::string(installed);
    std::string mc(text::trim(minecraft_version));
    std::string lv(loader_version);
    switch (kind) {
    case LoaderKind::Vanilla:
        return mc;
    case LoaderKind::Fabric:
        return "fabric-loader-" + lv + "-" + mc;
    case LoaderKind::Forge: {
        std::string prefix = mc + "-";
        std::string_view rest = lv;
        if (text::starts_with_ignore_ascii_case(rest, prefix))
            rest.remove_prefix(prefix.size());
        return mc + "-forge-" + std::string(rest);
    }
    case LoaderKind::NeoForge:
        return "neoforge-" + lv;
    case LoaderKind::Quilt:
        return "quilt-loader-" + lv + "-" + mc;
    }
    return mc;
}

} // namespace velmora::backend
