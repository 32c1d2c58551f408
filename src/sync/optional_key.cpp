#include "sync/optional_key.hpp"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include "core/text.hpp"

namespace velmora::sync {

std::string unicode_lowercase(std::string_view utf8) {
    // Plain ASCII needs no tables.
    bool ascii = true;
    for (char c : utf8)
        ascii = ascii && static_cast<unsigned char>(c) < 0x80;
    if (ascii)
        return text::ascii_lowercase(utf8);
    icu::UnicodeString text = icu::UnicodeString::fromUTF8(icu::StringPiece(utf8.data(), utf8.size()));
    text.toLower(icu::Locale::getRoot());
    std::string out;
    text.toUTF8String(out);
    return out;
}

std::string optional_key(std::string_view raw) {
    return unicode_lowercase(text::trim(raw));
}

} // namespace velmora::sync
