/*
 * Builds the 24-byte start of a PNG: the signature, the 13-byte IHDR length and name, then width
 * and height as big-endian 32-bit words.
 */
#include "screenshots/support.hpp"

namespace velmora::screenshots::testing {

std::string png_header(std::uint32_t width, std::uint32_t height) {
    std::string out("\x89PNG\r\n\x1a\n\0\0\0\x0dIHDR", 16);
    for (std::uint32_t v : {width, height})
        for (int shift = 24; shift >= 0; shift -= 8)
            out.push_back(static_cast<char>((v >> shift) & 0xff));
    return out;
}

} // namespace velmora::screenshots::testing
