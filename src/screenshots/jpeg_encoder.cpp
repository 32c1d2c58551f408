/*
 * Compresses an 8-bit RGB Image into an in-memory JPEG and returns its bytes as a string.
 * encode_jpeg checks the size and layout first, then configures libjpeg and writes one row at a
 * time. Any libjpeg error reaches encoder_fail, which formats the message and longjmps back to the
 * setjmp in encode_jpeg, where the heap-held Job's destructor releases the compressor and the
 * output buffer.
 */
#include "screenshots/jpeg_encoder.hpp"

#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <fmt/format.h>
#include <jpeglib.h>
#include <memory>

namespace velmora::screenshots {

namespace {

// manager must stay the first member, because encoder_fail casts libjpeg's error pointer, which
// points at it, back to the whole Failure.
struct Failure {
    jpeg_error_mgr manager;
    std::jmp_buf jump;
    char message[JMSG_LENGTH_MAX] = {};
};

[[noreturn]] void encoder_fail(j_common_ptr info) {
    auto* failure = reinterpret_cast<Failure*>(info->err);
    (*info->err->format_message)(info, failure->message);
    std::longjmp(failure->jump, 1);
}

// Takes the place of libjpeg's message printer, so warnings print nothing.
void quiet(j_common_ptr) {}

// Lives on the heap so that a longjmp out of libjpeg cannot leave it in a register.
struct Job {
    Failure failure;
    jpeg_compress_struct info{};
    // Set only after jpeg_create_compress returns, so the destructor never destroys a compressor
    // that was never created.
    bool created = false;
    unsigned char* buffer = nullptr;
    unsigned long size = 0;
    ~Job() {
        if (created)
            jpeg_destroy_compress(&info);
        std::free(buffer);
    }
};

} // namespace

Result<std::string> encode_jpeg(const Image& image, int quality) {
    // Checked before libjpeg runs, so these cases get this message rather than the library's.
    if (image.width == 0 || image.height == 0 || image.width >= 65536 || image.height >= 65536)
        return fail(LauncherError::backend(
            fmt::format("the image has a side of {} x {} pixels, outside 1 to 65535", image.width, image.height)));
    // The size_t cast keeps width x height from wrapping in 32 bits. A 2 x 2 picture must carry
    // exactly 12 bytes.
    if (image.channels != 3 || image.pixels.size() != std::size_t(image.width) * image.height * 3)
        return fail(LauncherError::backend("the encoder takes 8-bit RGB pixels only"));

    auto job = std::make_unique<Job>();
    job->info.err = jpeg_std_error(&job->failure.manager);
    job->failure.manager.error_exit = encoder_fail;
    job->failure.manager.output_message = quiet;
    // Nonzero only after encoder_fail's longjmp. Returning here destroys the Job, which frees any
    // buffer libjpeg had already allocated.
    if (setjmp(job->failure.jump))
        return fail(LauncherError::backend(job->failure.message));

    jpeg_create_compress(&job->info);
    job->created = true;
    jpeg_mem_dest(&job->info, &job->buffer, &job->size);
    job->info.image_width = image.width;
    job->info.image_height = image.height;
    job->info.input_components = 3;
    job->info.in_color_space = JCS_RGB;
    jpeg_set_defaults(&job->info);
    // libjpeg's quality scaling is exactly (entry x (200 - 2q) + 50) / 100, clamped to 1..255 with force_baseline.
    jpeg_set_quality(&job->info, quality, TRUE);
    // Replaces the chroma subsampling chosen by jpeg_set_defaults, so every component keeps full
    // resolution.
    for (int i = 0; i < job->info.num_components; ++i) {
        job->info.comp_info[i].h_samp_factor = 1;
        job->info.comp_info[i].v_samp_factor = 1;
    }
    job->info.write_JFIF_header = TRUE;
    job->info.optimize_coding = FALSE;
    jpeg_start_compress(&job->info, TRUE);
    const std::size_t stride = std::size_t(image.width) * 3;
    while (job->info.next_scanline < job->info.image_height) {
        JSAMPROW row[1] = {const_cast<JSAMPLE*>(image.pixels.data() + job->info.next_scanline * stride)};
        jpeg_write_scanlines(&job->info, row, 1);
    }
    jpeg_finish_compress(&job->info);
    // Copied out before returning, since ~Job frees the buffer.
    return std::string(reinterpret_cast<const char*>(job->buffer), job->size);
}

} // namespace velmora::screenshots
