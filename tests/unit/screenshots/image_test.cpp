/*
 * Tests the screenshot image path end to end: decode_image on files made by ImageMagick's convert
 * or built byte by byte, the pixel-size limits checked from headers before decoding,
 * thumbnail_size and scale_area, encode_jpeg's stream layout, and make_thumbnail, whose data URL
 * is decoded back and read by a separate tool. Helpers in the anonymous namespace read pixels,
 * build minimal PNG headers with valid CRCs and walk JPEG markers and scans. Each test writes into
 * its own fresh directory or GameData folder, so tests share no files. Several tests run external
 * commands (convert, identify, head), so those tools must be installed.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <unistd.h>
#include <zlib.h>

#include "common/read_watch.hpp"
#include "core/base64.hpp"
#include "screenshots/image.hpp"
#include "screenshots/jpeg_encoder.hpp"
#include "screenshots/scale.hpp"
#include "screenshots/screenshots.hpp"
#include "screenshots/support.hpp"

namespace velmora::screenshots {
namespace {

using namespace testing;

// Reads one pixel from row-major, channel-interleaved bytes, widening the index to size_t before
// multiplying so large images do not wrap 32-bit arithmetic. Grey images repeat their one sample
// three times, so callers can compare any image against an RGB triple; any other channel count
// reads the first three bytes.
std::array<int, 3> pixel(const Image& image, std::uint32_t x, std::uint32_t y) {
    const auto* p = image.pixels.data() + (std::size_t(y) * image.width + x) * image.channels;
    if (image.channels == 1)
        return {p[0], p[0], p[0]};
    return {p[0], p[1], p[2]};
}

// Compares all three channels with the same tolerance and labels each failure with its channel
// index, so one call reports every channel that is off.
void expect_near(std::array<int, 3> actual, std::array<int, 3> expected, int tolerance, const std::string& what) {
    for (int i = 0; i < 3; ++i)
        EXPECT_NEAR(actual[i], expected[i], tolerance) << what << " channel " << i;
}

// A PNG of only its signature, IHDR (with a correct CRC), an empty IDAT and IEND: enough for the size checks before
// decoding.
std::string png_with_ihdr(std::uint32_t width, std::uint32_t height, int depth, int colour_type) {
    // The CRC covers the chunk type and its data but not the length, so the buffer the CRC is
    // computed over starts with the type name.
    std::string chunk = "IHDR";
    for (std::uint32_t v : {width, height})
        for (int shift = 24; shift >= 0; shift -= 8)
            chunk.push_back(static_cast<char>((v >> shift) & 0xff));
    // After width and height come bit depth, colour type, then compression, filter and interlace
    // methods, all zero; that makes 13 data bytes, the length written at the end of the signature
    // string.
    chunk += {static_cast<char>(depth), static_cast<char>(colour_type), 0, 0, 0};
    auto crc = crc32(0, reinterpret_cast<const Bytef*>(chunk.data()), static_cast<uInt>(chunk.size()));
    // The explicit count of 12 is needed because the literal holds NUL bytes, the eight signature
    // bytes plus the four-byte length, and without it the string would end at the first NUL.
    std::string out("\x89PNG\r\n\x1a\n\0\0\0\x0d", 12);
    out += chunk;
    for (int shift = 24; shift >= 0; shift -= 8)
        out.push_back(static_cast<char>((crc >> shift) & 0xff));
    // Both trailing chunks have zero length, so their CRC bytes are fixed and can be written as
    // constants.
    out += std::string("\0\0\0\0IDAT\x35\xaf\x06\x1e", 12);
    out += std::string("\0\0\0\0IEND\xae\x42\x60\x82", 12);
    return out;
}

// Checks that the URL is a base64 JPEG data URL and returns the decoded bytes; the checks are
// non-fatal, so on a bad URL the test goes on with an empty string.
std::string jpeg_of_data_url(const std::string& url) {
    const std::string prefix = "data:image/jpeg;base64,";
    EXPECT_TRUE(url.starts_with(prefix));
    auto bytes = base64::decode(std::string_view(url).substr(prefix.size()));
    EXPECT_TRUE(bytes);
    return bytes.value_or("");
}

TEST(DecodeImage, ReadsRealFilesOfEachFormat) {
    auto dir = fresh_dir("decode-formats");
    struct Case {
        std::string file;
        std::string convert_args;
        ImageFormat format;
        unsigned channels;
        std::array<int, 3> colour;
        int tolerance;
    } cases[] = {
        {"rgb.png", "-size 40x30 xc:'rgb(200,30,40)'", ImageFormat::Png, 3, {200, 30, 40}, 0},
        {"rgb16.png", "-size 40x30 xc:'rgb(200,30,40)' -depth 16", ImageFormat::Png, 3, {200, 30, 40}, 0},
        {"grey.png", "-size 40x30 xc:'gray(100)' -define png:color-type=0", ImageFormat::Png, 1, {100, 100, 100}, 0},
        {"palette.png", "-size 40x30 xc:'rgb(10,120,250)' -type Palette", ImageFormat::Png, 3, {10, 120, 250}, 0},
        {"interlaced.png", "-size 40x30 xc:'rgb(1,2,3)' -interlace PNG", ImageFormat::Png, 3, {1, 2, 3}, 0},
        {"rgb.jpg", "-size 40x30 xc:'rgb(200,30,40)' -quality 95", ImageFormat::Jpeg, 3, {200, 30, 40}, 4},
        {"grey.jpg", "-size 40x30 xc:'gray(100)' -colorspace Gray", ImageFormat::Jpeg, 1, {100, 100, 100}, 2},
        {"lossless.webp",
         "-size 40x30 xc:'rgba(200,30,40,0.5)' -define webp:lossless=true",
         ImageFormat::WebP,
         3,
         {200, 30, 40},
         0},
        {"lossy.webp", "-size 40x30 xc:'rgb(200,30,40)' -quality 90", ImageFormat::WebP, 3, {200, 30, 40}, 6},
    };
    // Each case creates its file with convert and decodes it under the format the case names; the
    // centre pixel (20, 15) is compared, with a tolerance only for the lossy JPEG and WebP cases.
    for (const auto& c : cases) {
        convert(c.convert_args, dir / c.file);
        auto image = decode_image(dir / c.file, c.format);
        // The streamed message is evaluated only when the check fails, so error() is read only
        // when image holds an error.
        EXPECT_TRUE(image) << c.file << ": " << image.error().display();
        if (!image)
            continue;
        EXPECT_EQ(image->width, 40u) << c.file;
        EXPECT_EQ(image->height, 30u) << c.file;
        // The lossless WebP carries half alpha, yet it is expected with three channels and its
        // stored colour exact, so alpha is dropped rather than blended.
        EXPECT_EQ(image->channels, c.channels) << c.file;
        expect_near(pixel(*image, 20, 15), c.colour, c.tolerance, c.file);
    }
}

TEST(DecodeImage, TransparentPixelsKeepTheirStoredColour) {
    auto dir = fresh_dir("decode-alpha");
    // Colour type 6 forces an RGBA PNG; with alpha zero, the colour (200, 30, 40) must still come
    // back exactly rather than being blended away.
    convert("-size 8x4 xc:'rgba(200,30,40,0)' -define png:color-type=6", dir / "clear.png");
    auto image = decode_image(dir / "clear.png", ImageFormat::Png);
    ASSERT_TRUE(image) << image.error().display();
    expect_near(pixel(*image, 3, 2), {200, 30, 40}, 0, "transparent pixel");
}

TEST(DecodeImage, ContentIsNotSniffedAndDamageIsReported) {
    auto dir = fresh_dir("decode-mismatch");
    convert("-size 8x4 xc:red", dir / "real.png");
    convert("-size 8x4 xc:red", dir / "real.jpg");
    // short.png keeps only the first 40 bytes of a real PNG: the signature and the whole IHDR fit,
    // but the image data is cut.
    write_text(dir / "short.png", read_text(dir / "real.png").substr(0, 40));
    struct Case {
        std::string file;
        ImageFormat format;
    } cases[] = {
        {"real.png", ImageFormat::Jpeg}, {"real.png", ImageFormat::WebP},   {"real.jpg", ImageFormat::Png},
        {"short.png", ImageFormat::Png}, {"missing.png", ImageFormat::Png},
    };
    // Every case must fail: a real file under the wrong declared format, a truncated file, and one
    // that does not exist; each failure must carry a non-empty message.
    for (const auto& c : cases) {
        auto image = decode_image(dir / c.file, c.format);
        EXPECT_FALSE(image) << c.file << " as format " << static_cast<int>(c.format);
        if (image)
            continue;
        EXPECT_FALSE(image.error().message().empty()) << c.file;
    }
}

TEST(DecodeImage, PicturesTheDecoderHoldsWholeHaveTheSmallerBound) {
    auto dir = fresh_dir("decode-whole");
    // An interlaced PNG header of 8000 x 8000 RGB (192 MiB): under the pixel limit, past the whole-picture bound.
    std::string header = png_with_ihdr(8000, 8000, 8, 2);
    header[28] = 1; // interlace method, then the CRC
    // The IHDR CRC spans the type at offset 12 and the 13 data bytes, 17 bytes in all, and is
    // rewritten at offsets 29 to 32 because the interlace byte changed.
    auto crc = crc32(0, reinterpret_cast<const Bytef*>(header.data() + 12), 17);
    for (int i = 0; i < 4; ++i)
        header[29 + i] = static_cast<char>((crc >> (24 - 8 * i)) & 0xff);
    write_text(dir / "interlaced.png", header);
    // A progressive JPEG: libjpeg keeps every coefficient until the last scan.
    convert("-size 6000x3000 xc:red -quality 10 -interlace JPEG", dir / "progressive.jpg");
    // Both files must be refused by the 64 MiB bound for pictures the decoder holds whole, not by
    // the larger general pixel limit, which is why the message must name 64 MiB.
    for (auto [file, format] :
         {std::pair{"interlaced.png", ImageFormat::Png}, {"progressive.jpg", ImageFormat::Jpeg}}) {
        auto image = decode_image(dir / file, format);
        EXPECT_FALSE(image) << file;
        if (image)
            continue;
        EXPECT_NE(image.error().message().find("need more than the 64 MiB decoding limit"), std::string::npos)
            << file << ": " << image.error().message();
    }
}

// Just under the coefficient bound (3344 x 3344 blocks of 4:4:4, 2 bytes a sample: 63.98 MiB), libjpeg still has
// room for its own buffers: the picture decodes instead of failing for want of a backing store.
TEST(DecodeImage, AProgressiveJpegJustUnderTheBoundDecodes) {
    auto dir = fresh_dir("decode-progressive");
    // Sampling 1x1 keeps every component at full resolution, which is what brings the coefficients
    // near the bound; 3340 rounds up to 418 blocks of 8, giving the 3344 of the comment above.
    convert("-size 3340x3340 xc:red -quality 10 -sampling-factor 1x1 -interlace JPEG", dir / "under.jpg");
    auto image = decode_image(dir / "under.jpg", ImageFormat::Jpeg);
    ASSERT_TRUE(image) << image.error().message();
    EXPECT_EQ(image->width, 3340u);
}

TEST(DecodeImage, RefusesImagesWhosePixelsNeedMoreThanTheLimit) {
    auto dir = fresh_dir("decode-limit");
    // Against a 4 KiB limit, counted in the file's own sample format; nothing here carries pixel data, so an image
    // within the limit fails later, for its missing data.
    struct Case {
        std::uint32_t width, height;
        int depth, type;
        bool refused;
    } cases[] = {
        {32, 32, 8, 6, false}, // RGBA: exactly 4 KiB
        {32, 33, 8, 6, true},  // one row more
        {32, 32, 16, 2, true}, // 16-bit RGB: 6 bytes a pixel
        {64, 64, 8, 0, false}, // grey: exactly 4 KiB
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message()
                     << c.width << "x" << c.height << ", depth " << c.depth << ", type " << c.type);
        auto path = dir / "big.png";
        write_text(path, png_with_ihdr(c.width, c.height, c.depth, c.type));
        // The third argument overrides the limit: 32 x 32 RGBA is 32 x 32 x 4 = 4096 bytes and
        // passes, 32 x 33 is 4224 and is refused, so a size equal to the limit is allowed.
        auto image = decode_image(path, ImageFormat::Png, 4096);
        EXPECT_FALSE(image);
        if (image)
            continue;
        // A refusal is told apart from the later missing-data failure only by the message naming
        // the decoding limit.
        bool by_limit = image.error().message().find("decoding limit") != std::string::npos;
        EXPECT_EQ(by_limit, c.refused) << c.width << "x" << c.height << ": " << image.error().message();
    }
    // The real limit is 512 MiB.
    write_text(dir / "huge.png", png_with_ihdr(16384, 8193, 8, 6));
    // Without the third argument the default applies: 16384 x 8193 x 4 = 536,936,448 bytes, one
    // row of 65,536 bytes past 512 MiB, so that single extra row is refused.
    auto huge = decode_image(dir / "huge.png", ImageFormat::Png);
    ASSERT_FALSE(huge);
    EXPECT_EQ(huge.error().message(),
              "the image is too large: 16384 x 8193 pixels need more than the 512 MiB decoding limit");
    // 16384 x 8192 x 4 is exactly 536,870,912 bytes, 512 MiB, and an empty string means allowed;
    // 2^31 x 2^31 x 8 = 2^65 bytes does not fit in 64 bits, yet it must still be refused.
    EXPECT_TRUE(decode_limit_error(16384, 8192, 4, kDecodeLimitBytes).empty());
    EXPECT_FALSE(decode_limit_error(1u << 31, 1u << 31, 8, kDecodeLimitBytes).empty());
}

TEST(ThumbnailSize, FitsIn640By360KeepingTheRatio) {
    struct Case {
        std::uint32_t w, h, tw, th;
    } cases[] = {
        {1920, 1080, 640, 360}, {1000, 1000, 360, 360}, {3840, 1600, 640, 267}, {641, 361, 639, 360},
        {100, 50, 640, 320},    {5000, 10, 640, 1},     {10, 5000, 1, 360},     {1, 1, 360, 360},
    };
    // Worked: 3840 x 1600 is bound by width, 1600 x 640 / 3840 = 266.7, rounded to 267; 641 x 361
    // is bound by height, 641 x 360 / 361 = 639.2, giving 639; small pictures grow, 1 x 1 to 360 x
    // 360; thin strips keep one pixel, 1.28 and 0.72 both ending as 1.
    for (const auto& c : cases)
        EXPECT_EQ(thumbnail_size(c.w, c.h), std::pair(c.tw, c.th)) << c.w << "x" << c.h;
}

TEST(ScaleArea, AveragesTheCoveredAreaAndBlendsWhenGrowing) {
    // Builds a one-row grey image, so each case exercises horizontal scaling alone.
    auto row = [](std::vector<std::uint8_t> values) {
        Image image;
        image.width = static_cast<std::uint32_t>(values.size());
        image.height = 1;
        image.channels = 1;
        image.pixels = std::move(values);
        return image;
    };
    // Worked: {0, 90, 180} to 2 gives (0 + 90 x 0.5) / 1.5 = 30 and (90 x 0.5 + 180) / 1.5 = 150;
    // {0, 100, 200, 30} to 1 averages 330 / 4 = 82.5, rounded to 83; growing {0, 200} to 4 keeps
    // the two end values and blends 50 and 150 between them.
    struct Case {
        std::vector<std::uint8_t> in;
        std::uint32_t width;
        std::vector<std::uint8_t> out;
    } cases[] = {
        {{0, 0, 255, 255}, 2, {0, 255}},
        {{0, 90, 180}, 2, {30, 150}}, // each output pixel covers one and a half source
                                      // pixels
        {{0, 100, 200, 30}, 1, {83}},
        {{0, 200}, 4, {0, 50, 150, 200}},
        {{7}, 5, {7, 7, 7, 7, 7}},
    };
    for (const auto& c : cases) {
        auto scaled = scale_area(row(c.in), c.width, 1);
        EXPECT_EQ(scaled.pixels, c.out);
    }
    // A flat colour stays flat at any size, in both directions.
    Image flat;
    flat.width = 97;
    flat.height = 31;
    flat.pixels.assign(std::size_t(97) * 31 * 3, 0);
    for (std::size_t i = 0; i < flat.pixels.size(); i += 3)
        flat.pixels[i] = 17, flat.pixels[i + 1] = 128, flat.pixels[i + 2] = 250;
    for (auto [w, h] : {std::pair{640u, 205u}, {10u, 3u}, {97u, 31u}, {1u, 1u}}) {
        SCOPED_TRACE(::testing::Message() << w << "x" << h);
        auto scaled = scale_area(flat, w, h);
        // The size is checked first and the pixel loop is skipped on a mismatch, so a wrong-sized
        // result cannot make pixel() read past the buffer.
        EXPECT_EQ(scaled.pixels.size(), std::size_t(w) * h * 3);
        if (scaled.pixels.size() != std::size_t(w) * h * 3)
            continue;
        // The step h - 1 jumps from the first row straight to the last, so only those two rows of
        // the last column are checked; when h is 1 the step is 1 and only row 0 is read.
        for (std::uint32_t y = 0; y<h; y += h> 1 ? h - 1 : 1)
            expect_near(pixel(scaled, w - 1, y), {17, 128, 250}, 0, std::to_string(w) + "x" + std::to_string(h));
    }
}

// The markers of a JPEG stream up to the start of scan: (marker, segment payload).
std::vector<std::pair<int, std::string>> jpeg_segments(const std::string& jpeg) {
    std::vector<std::pair<int, std::string>> out;
    EXPECT_TRUE(jpeg.starts_with("\xff\xd8"));
    // Offset 2 skips the SOI marker.
    std::size_t at = 2;
    while (at + 4 <= jpeg.size() && static_cast<unsigned char>(jpeg[at]) == 0xff) {
        int marker = static_cast<unsigned char>(jpeg[at + 1]);
        // The big-endian segment length counts its own two bytes but not the marker, so the
        // payload is length - 2 bytes after the four header bytes, and the next marker sits 2 +
        // length bytes on.
        std::size_t length =
            (std::size_t(static_cast<unsigned char>(jpeg[at + 2])) << 8) | static_cast<unsigned char>(jpeg[at + 3]);
        out.emplace_back(marker, jpeg.substr(at + 4, length - 2));
        // SOS ends the walk because entropy-coded data follows it, and that data has no segment
        // length.
        if (marker == 0xda)
            break;
        at += 2 + length;
    }
    return out;
}

TEST(EncodeJpeg, BaselineJfifWithFullResolutionChromaAndScaledAnnexKTables) {
    Image image;
    image.width = 33;
    image.height = 17;
    image.pixels.assign(std::size_t(33) * 17 * 3, 90);
    // A flat grey 33 x 17 picture; only the stream's header segments are examined, not its pixels.
    auto jpeg = encode_jpeg(image);
    ASSERT_TRUE(jpeg) << jpeg.error().display();
    auto segments = jpeg_segments(*jpeg);

    static constexpr int luminance[64] = {16, 11, 10, 16, 24,  40,  51,  61,  12, 12, 14, 19, 26,  58,  60,  55,
                                          14, 13, 16, 24, 40,  57,  69,  56,  14, 17, 22, 29, 51,  87,  80,  62,
                                          18, 22, 37, 56, 68,  109, 103, 77,  24, 35, 55, 64, 81,  104, 113, 92,
                                          49, 64, 78, 87, 103, 121, 120, 101, 72, 92, 95, 98, 112, 100, 103, 99};
    static constexpr int natural_order[64] = {0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,
                                              12, 19, 26, 33, 40, 48, 41, 34, 27, 20, 13, 6,  7,  14, 21, 28,
                                              35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23, 30, 37, 44, 51,
                                              58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63};
    ASSERT_FALSE(segments.empty());
    // The first segment after SOI must be APP0 carrying the JFIF identifier with its NUL.
    EXPECT_EQ(segments[0].first, 0xe0);
    EXPECT_TRUE(segments[0].second.starts_with(std::string("JFIF\0", 5)));
    bool saw_luminance = false, saw_frame = false;
    for (const auto& [marker, body] : segments) {
        // SOF2 (0xC2) would mean a progressive frame, which must not appear.
        EXPECT_NE(marker, 0xc2) << "progressive";
        // A DQT segment whose first byte is 0 holds an 8-bit table with id 0, the luminance table;
        // its 64 entries follow in zigzag order, so entry i is checked against
        // luminance[natural_order[i]] scaled by 36 / 100, rounded, and clamped to 1 to 255.
        if (marker == 0xdb && static_cast<unsigned char>(body[0]) == 0) {
            saw_luminance = true;
            EXPECT_EQ(static_cast<unsigned char>(body[1]), 6); // (16 x 36 + 50) / 100
            for (int i = 0; i < 64; ++i)
                EXPECT_EQ(static_cast<unsigned char>(body[1 + i]),
                          std::clamp((luminance[natural_order[i]] * 36 + 50) / 100, 1, 255))
                    << "entry " << i;
        }
        // The SOF0 payload is precision, two-byte height and width, and component count, then
        // three bytes per component: id, sampling factors and table; 0x11 means one horizontal by
        // one vertical, so chroma stays at full resolution.
        if (marker == 0xc0) {
            saw_frame = true;
            ASSERT_EQ(body.size(), 6u + 3 * 3);
            EXPECT_EQ(static_cast<unsigned char>(body[5]), 3);
            for (int c = 0; c < 3; ++c)
                EXPECT_EQ(static_cast<unsigned char>(body[6 + c * 3 + 1]), 0x11) << "component " << c;
        }
    }
    EXPECT_TRUE(saw_luminance);
    EXPECT_TRUE(saw_frame);
}

TEST(EncodeJpeg, RefusesSidesOutsideTheFormat) {
    // Zero sides, and 65536, one past the largest side a JPEG frame header's 16-bit fields can
    // hold, must each fail as a Backend error.
    for (auto [w, h] : {std::pair{0u, 5u}, {5u, 0u}, {65536u, 1u}}) {
        SCOPED_TRACE(::testing::Message() << w << "x" << h);
        Image image;
        image.width = w;
        image.height = h;
        // The buffer matches the declared size, so a refusal comes from the sides and not from a
        // short pixel array.
        image.pixels.resize(std::size_t(w) * h * 3);
        auto jpeg = encode_jpeg(image);
        EXPECT_FALSE(jpeg) << w << "x" << h;
        if (jpeg)
            continue;
        EXPECT_EQ(jpeg.error().kind(), LauncherError::Kind::Backend);
    }
}

TEST(MakeThumbnail, PreviewsEachFormatAndAnIndependentDecoderAgrees) {
    GameData game("thumbnail-formats");
    struct Case {
        std::string id;
        std::string convert_args;
        std::string size;
    } cases[] = {
        {"wide.png", "-size 1920x1080 gradient:red-blue", "640x360"},
        {"banner.jpg", "-size 3840x1600 xc:'rgb(20,200,90)'", "640x267"},
        {"odd.webp", "-size 641x361 xc:'rgb(250,250,0)'", "639x360"},
        {"small.png", "-size 100x50 xc:'rgb(0,0,255)'", "640x320"},
        {"strip.jpeg", "-size 5000x10 xc:white", "640x1"},
    };
    // Each source goes into the screenshots folder and is previewed by its file name; the data URL
    // is decoded into a file so identify can check it independently.
    for (const auto& c : cases) {
        convert(c.convert_args, game.shots / c.id);
        auto url = make_thumbnail(game.root, c.id);
        EXPECT_TRUE(url) << c.id << ": " << url.error().display();
        if (!url)
            continue;
        auto out = game.root / (c.id + ".preview.jpg");
        write_text(out, jpeg_of_data_url(*url));
        // ImageMagick reads the preview back: size, 1x1 sampling for all three components, and libjpeg's own
        // estimate of the quality its tables stand for.
        run("identify -format '%wx%h %[jpeg:sampling-factor] %Q' " + shell_quote(out.string()) + " > " +
            shell_quote(out.string() + ".txt"));
        // The expected quality of 82 matches libjpeg's table scaling of 200 - 2 x 82 = 36 per
        // cent, the factor the EncodeJpeg test checks in the quantisation table.
        EXPECT_EQ(read_text(out.string() + ".txt"), c.size + " 1x1,1x1,1x1 82") << c.id;
    }
}

TEST(MakeThumbnail, ATransparentPngPreviewsInItsStoredColour) {
    GameData game("thumbnail-alpha");
    // 64 x 36 has a 16 : 9 ratio, so the preview is 640 x 360 and (320, 180) is its centre; the
    // tolerance of 4 allows for JPEG loss.
    convert("-size 64x36 xc:'rgba(200,30,40,0)' -define png:color-type=6", game.shots / "clear.png");
    auto url = make_thumbnail(game.root, "clear.png");
    ASSERT_TRUE(url) << url.error().display();
    write_text(game.root / "clear.jpg", jpeg_of_data_url(*url));
    auto preview = decode_image(game.root / "clear.jpg", ImageFormat::Jpeg);
    ASSERT_TRUE(preview);
    expect_near(pixel(*preview, 320, 180), {200, 30, 40}, 4, "preview centre");
}

TEST(MakeThumbnail, APictureCutShortFailsInsteadOfPreviewingGrey) {
    GameData game("thumbnail-cut");
    const std::string noise = "-size 600x400 -seed 7 gradient:navy-orange -attenuate 0.3 +noise Gaussian";
    struct Case {
        std::string name;
        std::string convert_args;
        std::string message; // part of the decoder's message
    } cases[] = {
        {"baseline.jpg", noise + " -quality 90", "Premature end of JPEG file"},
        {"progressive.jpg", noise + " -quality 90 -interlace JPEG", "Premature end of JPEG file"},
        {"shot.png", noise, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto whole = game.root / ("whole-" + c.name);
        convert(c.convert_args, whole);
        auto cut = game.shots / c.name;
        // head keeps the first third of the whole file under the screenshot's name, so the header
        // is intact but the data ends early.
        run("head -c " + std::to_string(stdfs::file_size(whole) / 3) + " " + shell_quote(whole.string()) + " > " +
            shell_quote(cut.string()));
        auto url = make_thumbnail(game.root, c.name);
        EXPECT_FALSE(url) << c.name;
        // With an empty expected message, as for the PNG, only the "could not decode <path>: "
        // prefix is checked.
        if (!url) {
            EXPECT_EQ(url.error().kind(), LauncherError::Kind::Backend);
            EXPECT_TRUE(url.error().display().starts_with("could not decode " + cut.string() + ": " + c.message))
                << url.error().display();
        }
        // Restoring the whole file under the same name must make the preview succeed, which shows
        // the failure came from the cut.
        stdfs::copy_file(whole, cut, stdfs::copy_options::overwrite_existing);
        EXPECT_TRUE(make_thumbnail(game.root, c.name)) << c.name << " whole";
    }
}

// Where each scan (its SOS marker) of a JPEG starts, and last where EOI does: markers are walked by their lengths, and
// a scan's coded data runs to the first marker that is neither a stuffed 0xFF nor a restart.
std::vector<std::size_t> scan_starts(const std::string& jpeg) {
    std::vector<std::size_t> out;
    auto byte = [&](std::size_t at) { return static_cast<unsigned char>(jpeg[at]); };
    std::size_t at = 2;
    // The walk stops at EOI (0xD9) or where the bytes no longer begin with a marker.
    while (at + 4 <= jpeg.size() && byte(at) == 0xff && byte(at + 1) != 0xd9) {
        const bool scan = byte(at + 1) == 0xda;
        if (scan)
            out.push_back(at);
        at += 2 + ((std::size_t(byte(at + 2)) << 8) | byte(at + 3));
        // Inside a scan, 0xFF 0x00 is a stuffed data byte and 0xFF 0xD0 to 0xD7 are restart
        // markers; the cursor moves on until it reaches any other marker.
        while (scan && at + 1 < jpeg.size() &&
               !(byte(at) == 0xff && byte(at + 1) != 0 && (byte(at + 1) < 0xd0 || byte(at + 1) > 0xd7)))
            ++at;
    }
    // The last offset pushed is where EOI starts, so the result holds one entry per scan plus one.
    EXPECT_EQ(byte(at + 1), 0xd9) << "no EOI where the walk ended";
    out.push_back(at);
    return out;
}

TEST(MakeThumbnail, AJpegWithMoreScansThanTheLimitIsABrokenImage) {
    GameData game("thumbnail-scans");
    const auto made = game.root / "progressive.jpg";
    convert("-size 32x32 gradient:navy-orange -interlace JPEG", made);
    const std::string jpeg = read_text(made);
    const auto starts = scan_starts(jpeg);
    // starts ends with the EOI offset, so the scan count is one less than its size; the original
    // must have several scans but fewer than the limit, leaving room for copies.
    const std::size_t scans = starts.size() - 1;
    ASSERT_GT(scans, 1u);
    ASSERT_LT(scans, std::size_t(kJpegScanLimit));
    // The last scan again and again (libjpeg only warns about the repeated refinement), up to `total` scans.
    const std::string last = jpeg.substr(starts[scans - 1], starts[scans] - starts[scans - 1]);
    // with_scans(total) inserts total - scans copies of the last scan just before EOI, so the file
    // holds exactly total scans; when total is at most scans, nothing is added.
    auto with_scans = [&](std::size_t total) {
        std::string out = jpeg.substr(0, starts[scans]);
        for (std::size_t i = scans; i < total; ++i)
            out += last;
        return out + jpeg.substr(starts[scans]);
    };
    write_text(game.shots / "at-limit.jpg", with_scans(kJpegScanLimit));
    write_text(game.shots / "past-limit.jpg", with_scans(kJpegScanLimit + 1));
    // Walking the written file again confirms the added copies are seen as separate scans.
    EXPECT_EQ(scan_starts(read_text(game.shots / "past-limit.jpg")).size() - 1, std::size_t(kJpegScanLimit + 1));

    // A file with exactly kJpegScanLimit scans still previews, while one more scan is refused with
    // a Backend error.
    auto kept = make_thumbnail(game.root, "at-limit.jpg");
    EXPECT_TRUE(kept) << kept.error().display();
    auto refused = make_thumbnail(game.root, "past-limit.jpg");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), LauncherError::Kind::Backend);
    EXPECT_EQ(refused.error().display(),
              "could not decode " + (game.shots / "past-limit.jpg").string() + ": the image has more than 100 scans");
}

TEST(MakeThumbnail, AWebPFileLargerThanItsBoundIsABrokenImageNeverRead) {
    GameData game("thumbnail-webp-size");
    const auto file = game.shots / "huge.webp";
    convert("-size 40x30 xc:'rgb(200,30,40)' -define webp:lossless=true", file);
    // The small real picture must preview first, so the later failure comes only from the size.
    ASSERT_TRUE(make_thumbnail(game.root, "huge.webp"));
    // A real picture, then holes up to a byte past the bound (a sparse file).
    ASSERT_EQ(::truncate(file.c_str(), static_cast<off_t>(kWebPFileLimitBytes + 1)), 0);
    // Marks the file's access time so that a later read can be detected; the refusal must come
    // from the size alone, with no content read.
    velmora::testing::mark_unread(file);
    auto refused = make_thumbnail(game.root, "huge.webp");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), LauncherError::Kind::Backend);
    EXPECT_EQ(refused.error().display(), "could not decode " + file.string() +
                                             ": io: the file is larger than 128 MiB (file " + file.string() + ")");
    // On file systems that record no reads in access times the difference cannot be seen, so the
    // last check is skipped there.
    if (!velmora::testing::reads_leave_a_mark(game.root))
        GTEST_SKIP() << "this file system records no reads in access times";
    EXPECT_FALSE(velmora::testing::read_since_marked(file));
}

TEST(MakeThumbnail, APngNamedJpgListsWithItsSizeButDoesNotDecode) {
    GameData game("thumbnail-mismatch");
    convert("-size 30x20 xc:red", game.shots / "shot.png");
    // Renaming keeps the PNG content under a .jpg name.
    stdfs::rename(game.shots / "shot.png", game.shots / "shot.jpg");
    auto entries = list_screenshots(game.root);
    ASSERT_EQ(entries.size(), 1u);
    // Listing reads the width, 30, from the content, while decoding follows the extension and
    // fails.
    EXPECT_EQ(entries[0].width, 30u);
    auto url = make_thumbnail(game.root, "shot.jpg");
    ASSERT_FALSE(url);
    EXPECT_EQ(url.error().kind(), LauncherError::Kind::Backend);
    EXPECT_TRUE(url.error().display().starts_with("could not decode " + (game.shots / "shot.jpg").string() + ": "))
        << url.error().display();
    // A name that reaches outside the screenshots folder is refused as no such screenshot.
    EXPECT_EQ(make_thumbnail(game.root, "../shot.jpg").error().display(), "no such screenshot: ../shot.jpg");
}

} // namespace
} // namespace velmora::screenshots
