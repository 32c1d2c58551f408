/*
 * Decodes PNG, JPEG and WebP screenshots into 8-bit grey or RGB rows and hands them to a RowSink.
 * decode_rows picks the decoder by format: PNG and JPEG read through a buffered FILE, and WebP
 * reads the whole file into memory. Each decoder first checks the picture's size against the
 * caller's byte limit with decode_limit_error, and against kWholePictureLimitBytes when it must
 * hold the whole picture. It then calls sink.begin once and sink.row for each row, top to bottom.
 * decode_image uses a WholePicture sink to collect every row into one Image.
 */
#include "screenshots/image.hpp"

#include <csetjmp>
#include <cstdio>
#include <fmt/format.h>
#include <jpeglib.h>
// After jpeglib.h, which it needs.
#include <jerror.h>
#include <memory>
#include <png.h>
#include <vector>
#include <webp/decode.h>

#include "core/fs.hpp"

namespace velmora::screenshots {

namespace {

// Stdio buffer size given to setvbuf for the PNG and JPEG readers.
constexpr std::size_t kReadBuffer = 8192;

LauncherError decoder_error(std::string message) {
    return LauncherError::backend(std::move(message));
}

// Closes the stream on every return from decode_rows, which holds it outside any setjmp.
struct File {
    std::FILE* f = nullptr;
    ~File() {
        if (f)
            std::fclose(f);
    }
};

Result<std::FILE*> open_buffered(const std::filesystem::path& path, File& owner) {
    // The "e" in the mode is glibc's close-on-exec flag, so launched processes do not inherit the
    // stream.
    owner.f = std::fopen(path.c_str(), "rbe");
    if (!owner.f)
        return fail(decoder_error(LauncherError::io(errno).display()));
    std::setvbuf(owner.f, nullptr, _IOFBF, kReadBuffer);
    return owner.f;
}

// --- PNG -------------------------------------------------------------------------------------------------------

struct PngFailure {
    // A fixed buffer, since libpng's error callback fills it just before a longjmp.
    char message[256] = {};
};

// libpng's error handler: it copies the message, truncated to 255 characters, and jumps back to
// decode_png's setjmp; it must not return.
[[noreturn]] void png_fail(png_structp png, png_const_charp message) {
    auto* failure = static_cast<PngFailure*>(png_get_error_ptr(png));
    std::snprintf(failure->message, sizeof failure->message, "%s", message);
    png_longjmp(png, 1);
}

// Warnings are dropped; only errors end the decode.
void png_ignore_warning(png_structp, png_const_charp) {}

struct PngReader {
    png_structp png = nullptr;
    png_infop info = nullptr;
    // Runs whether or not the info struct was created, since a failed png_create_info_struct also
    // returns through here.
    ~PngReader() { png_destroy_read_struct(&png, info ? &info : nullptr, nullptr); }
};

struct PngJob {
    PngFailure failure;
    PngReader reader;
    std::vector<std::uint8_t> pixels; // one row, or the whole picture when it is interlaced
    std::vector<png_bytep> rows;
};

// What a longjmp may cut short lives on the heap behind a pointer that is set before setjmp; the sink is only
// called between libpng's calls.
Status decode_png(std::FILE* file, std::uint64_t limit, RowSink& sink) {
    auto job = std::make_unique<PngJob>();
    auto& [failure, reader, pixels, rows] = *job;
    // &failure becomes the error pointer that png_fail reads back through png_get_error_ptr.
    reader.png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &failure, png_fail, png_ignore_warning);
    if (!reader.png)
        return fail(decoder_error("out of memory"));
    reader.info = png_create_info_struct(reader.png);
    if (!reader.info)
        return fail(decoder_error("out of memory"));
    // Every later libpng error lands here, with failure.message filled by png_fail.
    if (setjmp(png_jmpbuf(reader.png)))
        return fail(decoder_error(failure.message));

    png_init_io(reader.png, file);
    png_read_info(reader.png, reader.info);
    png_uint_32 width = png_get_image_width(reader.png, reader.info);
    png_uint_32 height = png_get_image_height(reader.png, reader.info);
    int depth = png_get_bit_depth(reader.png, reader.info);
    int type = png_get_color_type(reader.png, reader.info);
    bool has_trns = png_get_valid(reader.png, reader.info, PNG_INFO_tRNS) != 0;

    // The pixels in the file's own format, expanded to whole bytes as a decoder would hold them.
    std::uint64_t samples = type == PNG_COLOR_TYPE_PALETTE
                                ? (has_trns ? 4 : 3)
                                : png_get_channels(reader.png, reader.info) + (has_trns ? 1 : 0);
    // The count matches the file's own format: a palette with tRNS counts 4 bytes a pixel and grey
    // counts 1, and depth 16 doubles them. A 1920 x 1080 16-bit RGBA picture thus counts 8 bytes a
    // pixel, 16,588,800 bytes in all.
    if (auto too_large = decode_limit_error(width, height, samples * (depth == 16 ? 2 : 1), limit); !too_large.empty())
        return fail(decoder_error(too_large));

    // Together these give 8-bit grey or RGB: palettes and low depths expand to whole bytes (tRNS
    // to alpha), 16-bit samples scale to 8, and alpha is stripped.
    png_set_expand(reader.png);
    png_set_scale_16(reader.png);
    png_set_strip_alpha(reader.png);
    // Returns the number of passes: 7 for an Adam7 picture, 1 otherwise.
    const bool interlaced = png_set_interlace_handling(reader.png) > 1;
    // Applies the transforms, so the channel count and row bytes read below describe the output.
    png_read_update_info(reader.png, reader.info);

    const unsigned channels = png_get_channels(reader.png, reader.info);
    // Only tightly packed grey or RGB rows are accepted, since the sink reads exactly width *
    // channels bytes a row.
    if ((channels != 1 && channels != 3) || png_get_rowbytes(reader.png, reader.info) != std::size_t(width) * channels)
        return fail(decoder_error("unsupported PNG pixel layout"));
    const std::size_t row_bytes = std::size_t(width) * channels;
    // Without interlacing, one row buffer is reused, so memory stays at one row whatever the
    // height.
    if (!interlaced) {
        sink.begin(width, height, channels);
        pixels.resize(row_bytes);
        for (png_uint_32 y = 0; y < height; ++y) {
            png_read_row(reader.png, pixels.data(), nullptr);
            sink.row(pixels.data());
        }
        return {};
    }
    // Interlaced rows are complete only after the last pass.
    if (auto too_large = decode_limit_error(width, height, channels, kWholePictureLimitBytes); !too_large.empty())
        return fail(decoder_error(too_large));
    // Row pointers into one block, which png_read_image fills over all passes.
    pixels.resize(row_bytes * height);
    rows.resize(height);
    for (png_uint_32 y = 0; y < height; ++y)
        rows[y] = pixels.data() + y * row_bytes;
    png_read_image(reader.png, rows.data());
    // For interlaced pictures, begin comes only after the whole read, so a failure mid-read leaves
    // the sink unstarted.
    sink.begin(width, height, channels);
    for (png_uint_32 y = 0; y < height; ++y)
        sink.row(rows[y]);
    return {};
}

// --- JPEG ------------------------------------------------------------------------------------------------------

struct JpegFailure {
    // The first member, so libjpeg's err pointer to it also points at the whole JpegFailure, which
    // jpeg_fail and jpeg_count_scans cast back.
    jpeg_error_mgr manager;
    std::jmp_buf jump;
    char message[JMSG_LENGTH_MAX] = {};
};

// Replaces error_exit, which must not return: it formats libjpeg's message into the buffer and
// jumps back to decode_jpeg's setjmp.
[[noreturn]] void jpeg_fail(j_common_ptr info) {
    auto* failure = reinterpret_cast<JpegFailure*>(info->err);
    (*info->err->format_message)(info, failure->message);
    std::longjmp(failure->jump, 1);
}

void jpeg_quiet(j_common_ptr) {}

// A picture cut short is damaged: libjpeg would only warn and fill the missing rows with grey.
void jpeg_warning(j_common_ptr info, int level) {
    // A negative level is a warning; only the premature end of data is made an error, and every
    // other message is ignored.
    if (level < 0 && info->err->msg_code == JWRN_JPEG_EOF)
        jpeg_fail(info);
}

// Called by libjpeg as it takes in the file (between markers and rows): stops at the first scan past the limit.
void jpeg_count_scans(j_common_ptr info) {
    // Scan numbers count from 1, so a picture with exactly kJpegScanLimit scans passes.
    if (reinterpret_cast<j_decompress_ptr>(info)->input_scan_number <= kJpegScanLimit)
        return;
    auto* failure = reinterpret_cast<JpegFailure*>(info->err);
    std::snprintf(failure->message, sizeof failure->message, "the image has more than %d scans", kJpegScanLimit);
    std::longjmp(failure->jump, 1);
}

struct JpegReader {
    jpeg_decompress_struct info{};
    bool created = false;
    // `created` records that jpeg_create_decompress ran, since a failure can jump out before it
    // does.
    ~JpegReader() {
        if (created)
            jpeg_destroy_decompress(&info);
    }
};

struct JpegJob {
    JpegFailure failure;
    jpeg_progress_mgr progress{};
    JpegReader reader;
    std::vector<std::uint8_t> row;
    std::vector<std::uint8_t> rgb;
};

Status decode_jpeg(std::FILE* file, std::uint64_t limit, RowSink& sink) {
    // As in decode_png, everything a longjmp crosses lives on the heap behind `job`.
    auto job = std::make_unique<JpegJob>();
    auto& [failure, progress, reader, row, rgb] = *job;
    reader.info.err = jpeg_std_error(&failure.manager);
    failure.manager.error_exit = jpeg_fail;
    failure.manager.output_message = jpeg_quiet;
    failure.manager.emit_message = jpeg_warning;
    // Any later libjpeg error, a cut-short file or too many scans returns here with
    // failure.message set.
    if (setjmp(failure.jump))
        return fail(decoder_error(failure.message));

    jpeg_create_decompress(&reader.info);
    reader.created = true;
    // The progress monitor is how jpeg_count_scans gets called while the input is read.
    progress.progress_monitor = jpeg_count_scans;
    reader.info.progress = &progress;
    jpeg_stdio_src(&reader.info, file);
    jpeg_read_header(&reader.info, TRUE);
    // Components as stored, before the colour conversion below: 1 for grey, 3 for YCbCr, 4 for
    // CMYK.
    const std::uint64_t components = static_cast<std::uint64_t>(reader.info.num_components);
    if (auto too_large = decode_limit_error(reader.info.image_width, reader.info.image_height, components, limit);
        !too_large.empty())
        return fail(decoder_error(too_large));
    // Several scans (progressive and the like): libjpeg keeps every coefficient (2 bytes a sample) until the end.
    if (jpeg_has_multiple_scans(&reader.info)) {
        if (auto too_large = decode_limit_error(reader.info.image_width, reader.info.image_height, components * 2,
                                                kWholePictureLimitBytes);
            !too_large.empty())
            return fail(decoder_error(too_large));
    }
    // The coefficients were bounded above; libjpeg's own buffers come on top of them and need room of their own (a
    // picture just under the bound otherwise fails for want of a backing store).
    reader.info.mem->max_memory_to_use = static_cast<long>(kWholePictureLimitBytes + kJpegWorkingRoomBytes);

    // YCCK is asked for as CMYK and converted below like plain CMYK; every other non-grey space is
    // asked for as RGB.
    bool cmyk = reader.info.jpeg_color_space == JCS_CMYK || reader.info.jpeg_color_space == JCS_YCCK;
    bool grey = reader.info.jpeg_color_space == JCS_GRAYSCALE;
    reader.info.out_color_space = cmyk ? JCS_CMYK : grey ? JCS_GRAYSCALE : JCS_RGB;
    jpeg_start_decompress(&reader.info);

    const std::uint32_t width = reader.info.output_width;
    // The sink sees 1 channel for grey and 3 otherwise; CMYK rows become 3 channels before they
    // reach it.
    sink.begin(width, reader.info.output_height, grey ? 1 : 3);
    // output_components is 4 for CMYK, so this buffer holds the raw row before conversion.
    row.resize(std::size_t(width) * static_cast<std::size_t>(reader.info.output_components));
    if (cmyk)
        rgb.resize(std::size_t(width) * 3);
    while (reader.info.output_scanline < reader.info.output_height) {
        JSAMPROW rows[1] = {row.data()};
        jpeg_read_scanlines(&reader.info, rows, 1);
        if (!cmyk) {
            sink.row(row.data());
            continue;
        }
        // Adobe's inverted CMYK, as nearly every CMYK JPEG is written.
        for (std::size_t x = 0; x < width; ++x) {
            const std::uint8_t* p = row.data() + x * 4;
            for (int c = 0; c < 3; ++c)
                rgb[x * 3 + c] = static_cast<std::uint8_t>((unsigned(p[c]) * p[3] + 127) / 255);
        }
        sink.row(rgb.data());
    }
    // Lets libjpeg read on to the end of the image; an error there still jumps back to the setjmp.
    jpeg_finish_decompress(&reader.info);
    return {};
}

// --- WebP ------------------------------------------------------------------------------------------------------

std::string_view webp_status_text(VP8StatusCode status) {
    switch (status) {
    case VP8_STATUS_OUT_OF_MEMORY:
        return "out of memory";
    case VP8_STATUS_INVALID_PARAM:
        return "invalid parameter";
    case VP8_STATUS_BITSTREAM_ERROR:
        return "invalid WebP bitstream";
    case VP8_STATUS_UNSUPPORTED_FEATURE:
        return "unsupported WebP feature";
    case VP8_STATUS_NOT_ENOUGH_DATA:
        return "truncated WebP data";
    default:
        return "WebP decoding failed";
    }
}

Status decode_webp(const std::filesystem::path& path, std::uint64_t limit, RowSink& sink) {
    // WebP is decoded from memory, so the whole file is read, bounded by kWebPFileLimitBytes.
    auto bytes = fs::read_file(path, kWebPFileLimitBytes);
    if (!bytes)
        return fail(decoder_error(bytes.error().display()));
    const auto* data = reinterpret_cast<const std::uint8_t*>(bytes->data());
    WebPBitstreamFeatures features;
    if (auto status = WebPGetFeatures(data, bytes->size(), &features); status != VP8_STATUS_OK)
        return fail(decoder_error(std::string(webp_status_text(status))));
    // Animated files are refused before any pixel is decoded.
    if (features.has_animation)
        return fail(decoder_error("animated WebP images are not supported"));
    std::uint64_t width = static_cast<std::uint64_t>(features.width);
    std::uint64_t height = static_cast<std::uint64_t>(features.height);
    // Counts 4 bytes a pixel when the file has alpha, as a decoder keeping it would, although the
    // output below is RGB only.
    if (auto too_large = decode_limit_error(width, height, features.has_alpha ? 4 : 3, limit); !too_large.empty())
        return fail(decoder_error(too_large));
    // libwebp decodes the whole picture at once.
    if (auto too_large = decode_limit_error(width, height, 3, kWholePictureLimitBytes); !too_large.empty())
        return fail(decoder_error(too_large));
    // Cannot overflow: the check above bounded width * height * 3 by kWholePictureLimitBytes.
    std::vector<std::uint8_t> pixels(width * height * 3);
    // Decodes straight into the buffer with a stride of width * 3; asking for RGB drops any alpha.
    if (!WebPDecodeRGBInto(data, bytes->size(), pixels.data(), pixels.size(), int(width * 3)))
        return fail(decoder_error("invalid WebP bitstream"));
    bytes->clear();
    sink.begin(static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height), 3);
    for (std::uint64_t y = 0; y < height; ++y)
        sink.row(pixels.data() + y * width * 3);
    return {};
}

// Keeps every row: the whole picture.
class WholePicture : public RowSink {
public:
    // Sizes the picture to width * height * channels and starts writing at its first byte.
    void begin(std::uint32_t width, std::uint32_t height, unsigned channels) override {
        image.width = width;
        image.height = height;
        image.channels = channels;
        image.pixels.resize(std::size_t(width) * height * channels);
        next_ = image.pixels.data();
    }
    // Copies one row of width * channels bytes and moves on; the decoders call this once for each
    // row after begin.
    void row(const std::uint8_t* pixels) override {
        const std::size_t bytes = std::size_t(image.width) * image.channels;
        std::copy(pixels, pixels + bytes, next_);
        next_ += bytes;
    }

    Image image;

private:
    std::uint8_t* next_ = nullptr;
};

} // namespace

std::string decode_limit_error(std::uint64_t width, std::uint64_t height, std::uint64_t bytes_per_pixel,
                               std::uint64_t limit_bytes) {
    // Sides are at most 2^32, so the product of the sides fits; the last step is checked by division.
    std::uint64_t pixels = width * height;
    // A bytes_per_pixel of 0 never fails. Example: 8000 x 8000 at 3 bytes against 128 MiB gives
    // 64,000,000 > 134,217,728 / 3 = 44,739,242, so the message names 128 MiB.
    if (bytes_per_pixel != 0 && pixels > limit_bytes / bytes_per_pixel)
        return fmt::format("the image is too large: {} x {} pixels need more than the {} MiB decoding limit", width,
                           height, limit_bytes / (1024 * 1024));
    return {};
}

Status decode_rows(const std::filesystem::path& path, ImageFormat format, RowSink& sink, std::uint64_t limit_bytes) {
    // WebP reads its own file through fs::read_file; the others share the FILE opened here, closed
    // by `owner` on return.
    if (format == ImageFormat::WebP)
        return decode_webp(path, limit_bytes, sink);
    File owner;
    VELMORA_TRY(std::FILE * file, open_buffered(path, owner));
    // Any format other than Png and WebP goes to the JPEG decoder.
    return format == ImageFormat::Png ? decode_png(file, limit_bytes, sink) : decode_jpeg(file, limit_bytes, sink);
}

Result<Image> decode_image(const std::filesystem::path& path, ImageFormat format, std::uint64_t limit_bytes) {
    // The Image is moved out only once decode_rows succeeds; on failure the partly filled picture
    // is dropped.
    WholePicture whole;
    VELMORA_TRY_VOID(decode_rows(path, format, whole, limit_bytes));
    return std::move(whole.image);
}

} // namespace velmora::screenshots
