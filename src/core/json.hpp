#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"

namespace velmora::json {

// Key order is part of the contract of every file and record we write, so values keep insertion order.
using Value = nlohmann::ordered_json;

// Deeper nesting is refused: far above any real file or reply, and it keeps every recursive walk of a parsed
// value (copy, comparison, dump) bounded.
inline constexpr std::size_t max_depth = 512;

// Which repeated object keys a reader lets through (the later value wins): called with the object's depth (1 for
// the keys of the top-level object) and the key. None by default.
using DuplicateKeyRule = std::function<bool(std::size_t depth, std::string_view key)>;

// The one strict reader: a leading byte-order mark, duplicate object keys, nesting deeper than max_depth, anything
// but white space after the value (a NUL byte too) and invalid UTF-8 are errors (LauncherError::Json). Error texts
// give the position and the reason, never bytes of the input (which may be part of a token); a duplicate key is
// named.
Result<Value> parse_strict(std::string_view text, const DuplicateKeyRule& allow_duplicate = {});

// Compact, one line.
std::string to_compact(const Value& value);
// Appends exactly what to_compact gives, without a serializer for the common case of a valid UTF-8 string (a chatty
// game's output lines pass here one by one).
void append_compact(std::string& out, const Value& value);
// The same for a JSON string of `text`.
void append_compact_string(std::string& out, std::string_view text);
// Two-space indent, no final newline.
std::string to_pretty(const Value& value);

// What a value is, in the words of error messages ("floating point `4096.5`", "string", "map", ...); a string's
// text is never shown.
std::string describe(const Value& value);

// Exact typed reads. A float is never an integer (4096.0 is refused); out-of-range integers are refused.
Result<std::string> as_string(const Value& value);
Result<bool> as_bool(const Value& value);
Result<std::uint64_t> as_u64(const Value& value);
Result<std::uint32_t> as_u32(const Value& value);
Result<std::uint16_t> as_u16(const Value& value);
Result<std::uint8_t> as_u8(const Value& value);
Result<std::int64_t> as_i64(const Value& value);
Result<std::int32_t> as_i32(const Value& value);
Result<double> as_f64(const Value& value); // integers are accepted as numbers

// Object access. `require` fails with "missing field `key`"; a non-object fails with "invalid type: ..., expected
// a map".
Result<const Value*> require(const Value& object, std::string_view key);
const Value* find(const Value& object, std::string_view key); // nullptr when absent or not an object
Status expect_object(const Value& value);
Status expect_array(const Value& value);

// Typed field reads; the error names the field ("memoryMb: invalid type: ...").
Result<std::string> string_field(const Value& object, std::string_view key);
Result<bool> bool_field(const Value& object, std::string_view key);
Result<std::uint64_t> u64_field(const Value& object, std::string_view key);
Result<std::uint32_t> u32_field(const Value& object, std::string_view key);
Result<std::int64_t> i64_field(const Value& object, std::string_view key);
Result<double> f64_field(const Value& object, std::string_view key);
// Absent or null gives nullopt; any other wrong type is an error.
Result<std::optional<std::string>> optional_string_field(const Value& object, std::string_view key);
Result<std::optional<bool>> optional_bool_field(const Value& object, std::string_view key);
Result<std::optional<std::uint64_t>> optional_u64_field(const Value& object, std::string_view key);
Result<std::optional<std::uint32_t>> optional_u32_field(const Value& object, std::string_view key);
Result<std::optional<std::int64_t>> optional_i64_field(const Value& object, std::string_view key);
Result<std::optional<double>> optional_f64_field(const Value& object, std::string_view key);

// `error`'s message behind "<where>: ", as a `Json` error (where a part of a document failed to decode).
LauncherError json_error_at(std::string_view where, const LauncherError& error);

// An array read element by element with `decode_one`. Errors name the place: "<where>: <error>" when the value is
// no array, "<where>[<index>]: <error>" for an element (with an empty `where`: the error itself, "[<index>]: ...").
template <class T, class F>
Result<std::vector<T>> decode_list(const Value& value, std::string_view where, F decode_one) {
    if (auto is_array = expect_array(value); !is_array)
        return fail(where.empty() ? is_array.error() : json_error_at(where, is_array.error()));
    std::vector<T> out;
    out.reserve(value.size());
    for (std::size_t i = 0; i < value.size(); ++i) {
        auto item = decode_one(value[i]);
        if (!item)
            return fail(json_error_at(std::string(where) + "[" + std::to_string(i) + "]", item.error()));
        out.push_back(std::move(*item));
    }
    return out;
}

// decode_list of an object's key, named by the key; an absent key is an empty list (null is not).
template <class T, class F> Result<std::vector<T>> list_field(const Value& object, std::string_view key, F decode_one) {
    const Value* list = find(object, key);
    if (list == nullptr)
        return std::vector<T>();
    return decode_list<T>(*list, key, decode_one);
}

// The value, or null when absent.
template <class T> Value or_null(const std::optional<T>& value) {
    return value ? Value(*value) : Value(nullptr);
}

// A key with a default: absent gives `fallback`, any present value (null included) must read with `read`; the error
// names the field.
template <class T, class F> Result<T> defaulted_field(const Value& object, std::string_view key, T fallback, F read) {
    const Value* value = find(object, key);
    if (value == nullptr)
        return fallback;
    auto out = read(*value);
    if (!out)
        return fail(LauncherError::json(std::string(key) + ": " + out.error().message()));
    return std::move(*out);
}

} // namespace velmora::json
