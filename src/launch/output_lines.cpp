#include "launch/output_lines.hpp"

namespace velmora::launch {

std::size_t OutputLines::piece_length(std::string_view text) const {
    std::string_view piece = text.substr(0, max_piece_);
    auto byte = [&](std::size_t i) { return static_cast<unsigned char>(piece[i]); };
    std::size_t cut = piece.size();
    // piece[lead - 1] is the last byte that is not a continuation byte, looking at most three back.
    std::size_t lead = cut;
    while (lead > 0 && cut - lead < 3 && (byte(lead - 1) & 0xC0) == 0x80)
        --lead;
    if (lead > 0 && byte(lead - 1) >= 0xC0) {
        std::size_t need = byte(lead - 1) >= 0xF0 ? 4 : byte(lead - 1) >= 0xE0 ? 3 : 2;
        if (cut - (lead - 1) < need)
            cut = lead - 1;
    }
    return cut == 0 ? piece.size() : cut;
}

} // namespace velmora::launch
