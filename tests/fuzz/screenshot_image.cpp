// Screenshot files: the 24-byte size probe and the three decoders, then the preview of whatever decodes. A decoded
// image must hold exactly its pixels and always make a preview.
#include <string>
#include <unistd.h>

#include "core/fs.hpp"
#include "fuzz_support.hpp"
#include "screenshots/entries.hpp"
#include "screenshots/image.hpp"
#include "screenshots/jpeg_encoder.hpp"
#include "screenshots/scale.hpp"

using namespace velmora;

namespace {
// Far below the real 512 MiB, so the fuzzer's memory limit is never what stops a large header.
constexpr std::uint64_t kLimit = 16ull * 1024 * 1024;
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto bytes = fuzz::as_text(data, size);
    if (auto probed = screenshots::png_header_size(bytes))
        FUZZ_CHECK(size >= 24);

    static const std::string path = "/dev/shm/velmora-fuzz-image-" + std::to_string(::getpid());
    if (!fs::write_in_place(path, bytes))
        return 0;
    struct Remove {
        ~Remove() { ::unlink(path.c_str()); }
    } remove;
    for (auto format :
         {screenshots::ImageFormat::Png, screenshots::ImageFormat::Jpeg, screenshots::ImageFormat::WebP}) {
        auto image = screenshots::decode_image(path, format, kLimit);
        if (!image)
            continue;
        FUZZ_CHECK(image->channels == 1 || image->channels == 3);
        FUZZ_CHECK(image->pixels.size() == std::size_t(image->width) * image->height * image->channels);
        auto [width, height] = screenshots::thumbnail_size(image->width, image->height);
        FUZZ_CHECK(width >= 1 && height >= 1 && width <= 640 && height <= 360);
        auto preview = screenshots::to_rgb(screenshots::scale_area(*image, width, height));
        FUZZ_CHECK(screenshots::encode_jpeg(preview).has_value());
    }
    return 0;
}
