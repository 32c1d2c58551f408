/*
 * Decodes UTF-8 with a lead-byte table that fixes each sequence's length and the range of its
 * first follower, and builds validation, lossy repair, code-point stepping and White_Space
 * trimming on that one decoder. The ASCII helpers change only A–Z and a–z, so multi-byte UTF-8
 * passes through them unchanged, and comparison is by byte after that mapping. Hex and byte-size
 * formatting round out the helpers; nothing here reads the locale.
 */
#include "core/text.hpp"

#include <algorithm>
#include <fmt/format.h>
#include <iterator>
#include <optional>

namespace velmora::text {

namespace {

struct Decoded {
    char32_t cp;
    std::size_t len; // 0 when invalid
};

// The well-formed UTF-8 sequences by lead byte: the lead's payload bits, how many bytes follow, and the range of the
// first of them (the others are 80..BF). This keeps out overlong forms, surrogates and code points past U+10FFFF.
struct Lead {
    unsigned char first, last;
    unsigned char mask;
    std::size_t need;
    unsigned char lo, hi;
};
constexpr Lead kLeads[] = {
    {0xC2, 0xDF, 0x1F, 1, 0x80, 0xBF}, // U+0080..U+07FF
    {0xE0, 0xE0, 0x0F, 2, 0xA0, 0xBF}, // U+0800..U+0FFF
    {0xE1, 0xEC, 0x0F, 2, 0x80, 0xBF}, // U+1000..U+CFFF
    {0xED, 0xED, 0x0F, 2, 0x80, 0x9F}, // U+D000..U+D7FF
    {0xEE, 0xEF, 0x0F, 2, 0x80, 0xBF}, // U+E000..U+FFFF
    {0xF0, 0xF0, 0x07, 3, 0x90, 0xBF}, // U+10000..U+3FFFF
    {0xF1, 0xF3, 0x07, 3, 0x80, 0xBF}, // U+40000..U+FFFFF
    {0xF4, 0xF4, 0x07, 3, 0x80, 0x8F}, // U+100000..U+10FFFF
};

// Decodes one code point at bytes[i]; len 0 on an invalid sequence (then `bad` is the length of the bad subpart).
Decoded decode(std::string_view s, std::size_t i, std::size_t& bad) {
    auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char c = b(i);
    // Starting at 1 means a byte that starts no sequence is skipped on its own.
    bad = 1;
    if (c < 0x80)
        return {c, 1};
    const Lead* lead =
        std::find_if(std::begin(kLeads), std::end(kLeads), [c](const Lead& l) { return c >= l.first && c <= l.last; });
    // A lone follower byte, or a lead outside the table, is invalid by itself.
    if (lead == std::end(kLeads))
        return {0, 0};
    char32_t cp = c & lead->mask;
    for (std::size_t k = 1; k <= lead->need; ++k) {
        // A sequence cut short by the end of the text is invalid; bad then counts the lead and the
        // followers that were in range.
        if (i + k >= s.size())
            return {0, 0};
        unsigned char cc = b(i + k);
        unsigned char l = k == 1 ? lead->lo : 0x80, h = k == 1 ? lead->hi : 0xBF;
        if (cc < l || cc > h)
            return {0, 0};
        // Each follower adds its low six payload bits below the bits gathered so far.
        cp = (cp << 6) | (cc & 0x3F);
        // For example, a three-byte lead whose first follower is in range but whose second is not
        // leaves bad at 2.
        bad = k + 1;
    }
    return {cp, lead->need + 1};
}

} // namespace

char32_t next_code_point(std::string_view s, std::size_t& pos) {
    std::size_t bad = 0;
    auto d = decode(s, pos, bad);
    if (d.len == 0) {
        // An invalid byte comes back as its own value and advances pos by one, so a loop over the
        // text always moves forward.
        return static_cast<unsigned char>(s[pos++]);
    }
    pos += d.len;
    return d.cp;
}

bool is_valid_utf8(std::string_view s) {
    std::size_t i = 0, bad = 0;
    while (i < s.size()) {
        // ASCII bytes skip the table search.
        if (static_cast<unsigned char>(s[i]) < 0x80) {
            ++i;
            continue;
        }
        auto d = decode(s, i, bad);
        if (d.len == 0)
            return false;
        i += d.len;
    }
    return true;
}

std::string utf8_lossy(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    std::size_t i = 0, bad = 0;
    while (i < s.size()) {
        auto d = decode(s, i, bad);
        if (d.len == 0) {
            out += "\xEF\xBF\xBD";
            // Continuing the example above, the lead and its in-range follower become one
            // replacement character, and decoding resumes at the byte that broke the sequence.
            i += bad;
        } else {
            // Valid sequences are copied as they are, not re-encoded, so valid input comes back
            // byte for byte.
            out.append(s.substr(i, d.len));
            i += d.len;
        }
    }
    return out;
}

bool is_white_space(char32_t cp) {
    switch (cp) {
    case 0x0009:
    case 0x000A:
    case 0x000B:
    case 0x000C:
    case 0x000D:
    case 0x0020:
    case 0x0085:
    case 0x00A0:
    case 0x1680:
    case 0x2000:
    case 0x2001:
    case 0x2002:
    case 0x2003:
    case 0x2004:
    case 0x2005:
    case 0x2006:
    case 0x2007:
    case 0x2008:
    case 0x2009:
    case 0x200A:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
        return true;
    default:
        return false;
    }
}

std::string_view trim_start(std::string_view s) {
    std::size_t i = 0, bad = 0;
    while (i < s.size()) {
        auto d = decode(s, i, bad);
        // An invalid sequence stops trimming like any non-space code point, so nothing after it is
        // removed.
        if (d.len == 0 || !is_white_space(d.cp))
            break;
        i += d.len;
    }
    return s.substr(i);
}

std::string_view trim_end(std::string_view s) {
    std::size_t end = s.size();
    while (end > 0) {
        // Step back to the start of the last code point.
        std::size_t start = end - 1;
        // Moves back over at most three follower bytes and never before index 0; for a two-byte
        // code point at the end, start lands one byte before end - 1.
        while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80 && end - start < 4)
            --start;
        std::size_t bad = 0;
        auto d = decode(s, start, bad);
        // A decode that does not end exactly at `end` (stray followers, or a lead whose sequence
        // runs elsewhere) stops trimming, which leaves invalid tails in place.
        if (d.len != end - start || !is_white_space(d.cp))
            break;
        end = start;
    }
    return s.substr(0, end);
}

std::string_view trim(std::string_view s) {
    return trim_end(trim_start(s));
}
bool is_blank(std::string_view s) {
    return trim(s).empty();
}

char ascii_lower(char c) {
    // Bytes outside A–Z, including every byte of a multi-byte sequence, come back unchanged.
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}
char ascii_upper(char c) {
    return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}

std::string ascii_lowercase(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        c = ascii_lower(c);
    return out;
}
std::string ascii_uppercase(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        c = ascii_upper(c);
    return out;
}
bool eq_ignore_ascii_case(std::string_view a, std::string_view b) {
    // Different lengths never match, so digests of different sizes are not equal.
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (ascii_lower(a[i]) != ascii_lower(b[i]))
            return false;
    return true;
}
bool starts_with_ignore_ascii_case(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && eq_ignore_ascii_case(text.substr(0, prefix.size()), prefix);
}

std::string_view short_escape(char c) {
    switch (c) {
    case '"':
        return "\\\"";
    case '\\':
        return "\\\\";
    case '\n':
        return "\\n";
    case '\r':
        return "\\r";
    case '\t':
        return "\\t";
    default:
        return {};
    }
}

std::string to_hex(const unsigned char* data, std::size_t size) {
    static constexpr char digits[] = "0123456789abcdef";
    // Two digits per byte, high nibble first: a byte 0x3F gives "3f".
    std::string out(size * 2, '0');
    for (std::size_t i = 0; i < size; ++i) {
        out[2 * i] = digits[data[i] >> 4];
        out[2 * i + 1] = digits[data[i] & 0xF];
    }
    return out;
}
std::string to_hex(std::string_view bytes) {
    return to_hex(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
}

std::string byte_size_text(std::uint64_t bytes) {
    constexpr std::uint64_t mib = std::uint64_t{1} << 20;
    constexpr std::uint64_t gib = mib << 10;
    // GiB is tried first because every whole GiB is also a whole MiB: 3 << 30 gives "3 GiB", 1536
    // MiB gives "1536 MiB", 1000 gives "1000 bytes", and 0 gives "0 bytes".
    if (bytes != 0 && bytes % gib == 0)
        return fmt::format("{} GiB", bytes / gib);
    if (bytes != 0 && bytes % mib == 0)
        return fmt::format("{} MiB", bytes / mib);
    return fmt::format("{} bytes", bytes);
}

} // namespace velmora::text
