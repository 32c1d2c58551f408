#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace velmora::text {

// Locale-independent Unicode helpers (never isspace/tolower).
bool is_valid_utf8(std::string_view bytes);
// Invalid sequences become U+FFFD, one per maximal bad subpart (as lossy UTF-8 decoding does).
std::string utf8_lossy(std::string_view bytes);
// One of the 25 White_Space code points.
bool is_white_space(char32_t cp);
// Decodes the code point at `pos` and advances `pos` past it; a byte that starts no valid sequence counts as itself.
char32_t next_code_point(std::string_view text, std::size_t& pos);
// Trims White_Space at both ends; input must be valid UTF-8 (invalid bytes are never trimmed).
std::string_view trim(std::string_view text);
std::string_view trim_start(std::string_view text);
std::string_view trim_end(std::string_view text);
bool is_blank(std::string_view text);

char ascii_lower(char c);
char ascii_upper(char c);
std::string ascii_lowercase(std::string_view text);
std::string ascii_uppercase(std::string_view text);
bool eq_ignore_ascii_case(std::string_view a, std::string_view b);
bool starts_with_ignore_ascii_case(std::string_view text, std::string_view prefix);

// The backslash escape that quoted texts share for '"', '\\', line feed, carriage return and tab ("\\n" for a
// line feed); empty for any other byte.
std::string_view short_escape(char c);

// A byte count as a person reads a bound: "4 GiB", "8 MiB" or "99 bytes" (whole units only).
std::string byte_size_text(std::uint64_t bytes);

std::string to_hex(const unsigned char* data, std::size_t size);
std::string to_hex(std::string_view bytes);

} // namespace velmora::text
