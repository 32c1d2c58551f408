#include "update/release.hpp"

#include "core/json.hpp"

namespace velmora::update {

namespace {

void replace_all(std::string& text, std::string_view from, std::string_view to) {
    for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
}

LauncherError invalid(std::string what) {
    return LauncherError::other("the release manifest is invalid: " + std::move(what));
}

} // namespace

std::string platform_key() {
    return std::string(kTarget) + "-" + std::string(kArch);
}

std::string fill_endpoint(std::string_view endpoint_template, std::string_view current_version) {
    std::string url(endpoint_template);
    replace_all(url, "{{target}}", kTarget);
    replace_all(url, "{{arch}}", kArch);
    replace_all(url, "{{current_version}}", current_version);
    return url;
}

Result<ReleaseManifest> parse_release_manifest(std::string_view text) {
    auto parsed = json::parse_strict(text);
    if (!parsed)
        return fail(invalid(parsed.error().message()));
    const auto& root = *parsed;
    if (auto object = json::expect_object(root); !object)
        return fail(invalid(object.error().message()));
    ReleaseManifest release;
    auto version = json::string_field(root, "version");
    if (!version)
        return fail(invalid(version.error().message()));
    release.version = *version;
    auto semver = SemVer::parse(release.version);
    if (!semver)
        return fail(invalid("version `" + release.version + "` is not a semantic version"));
    release.semver = *semver;
    auto notes = json::optional_string_field(root, "notes");
    auto pub_date = json::optional_string_field(root, "pub_date");
    if (!notes)
        return fail(invalid(notes.error().message()));
    if (!pub_date)
        return fail(invalid(pub_date.error().message()));
    release.notes = *notes;
    release.pub_date = *pub_date;

    auto platforms = json::require(root, "platforms");
    if (!platforms)
        return fail(invalid(platforms.error().message()));
    if (auto object = json::expect_object(**platforms); !object)
        return fail(invalid("platforms: " + object.error().message()));
    if (const auto* entry = json::find(**platforms, platform_key())) {
        auto url = json::string_field(*entry, "url");
        auto signature = json::string_field(*entry, "signature");
        if (!url)
            return fail(invalid(platform_key() + ": " + url.error().message()));
        if (!signature)
            return fail(invalid(platform_key() + ": " + signature.error().message()));
        release.url = *url;
        release.signature = *signature;
    }
    return release;
}

} // namespace velmora::update
