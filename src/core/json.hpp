#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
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

// The one strict reader (time linear in the text for every shape; key order kept): a leading byte-order mark, duplicate
// object keys, nesting deeper than max_depth, anything but white space after the value (a NUL byte too) and invalid
// UTF-8 are errors (LauncherError::Json). Error texts give the position and the reason, never bytes of the input (which
// may be part of a token); a duplicate key is named.
Result<Value> parse_strict(std::string_view text, const DuplicateKeyRule& allow_duplicate = {});

// What a parsed value is reckoned to hold in memory while it is read: every value and every object key a fixed
// cost (its slot in the parent, its own allocation, a key's place in the duplicate check), strings and keys their
// length on top. About right for `{}`, `[]` and short strings, above it for numbers: text of a few bytes per value
// parses to some 25 times its size.
inline constexpr std::uint64_t value_cost = 64;
inline constexpr std::uint64_t key_cost = 64;
// A budget that refuses nothing.
inline constexpr std::uint64_t no_cost_limit = UINT64_MAX;

// parse_strict refusing a value that would cost more than `cost_limit` (a `Json` error saying so): the reading
// stops where the count passes the limit, nothing after it is built. `cost`, when given, receives what was counted:
// more than `cost_limit` exactly when the limit refused the value. `stopped`, when given, is asked every few
// thousand values: once it gives true the reading ends with a `Json` error (the caller knows the reason).
Result<Value> parse_strict_within(std::string_view text, std::uint64_t cost_limit,
                                  const DuplicateKeyRule& allow_duplicate = {}, std::uint64_t* cost = nullptr,
                                  const std::function<bool()>& stopped = {});

// Appends a member under a key the object does not hold yet (keys taken from a map, say), without looking for it:
// `object[key]` scans every member first, so filling an object of n keys that way costs n * n. A null value becomes
// an object first.
void append_new_member(Value& object, std::string key, Value value);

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
Result<std::int64_t> as_i64(const Value& value);
Result<double> as_f64(const Value& value); // integers are accepted as numbers

// Object access. `require` fails with "missing field `key`"; a non-object fails with "invalid type: ..., expected
// a map".
Result<const Value*> require(const Value& object, std::string_view key);
const Value* find(const Value& object, std::string_view key); // nullptr when absent or not an object
Status expect_object(const Value& value);
Status expect_array(const Value& value);

// Typed field reads; the error names the field ("memoryMb: invalid type: ...").
Result<std::string> string_field(const Value& object, std::string_view key);
Result<std::uint64_t> u64_field(const Value& object, std::string_view key);
Result<std::uint32_t> u32_field(const Value& object, std::string_view key);
// Absent or null gives nullopt; any other wrong type is an error.
Result<std::optional<std::string>> optional_string_field(const Value& object, std::string_view key);
Result<std::optional<std::uint64_t>> optional_u64_field(const Value& object, std::string_view key);
Result<std::optional<std::uint32_t>> optional_u32_field(const Value& object, std::string_view key);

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

// Reads of one key, each a callable `(object, key) -> Result<M>` for decode_record's fields; `read_value` reads the
// key's value. Errors name the key ("<key>: <error>").

// A key that must be there (else "missing field `key`").
template <class F> auto required(F read_value) {
    using M = typename std::invoke_result_t<F, const Value&>::value_type;
    return [read_value](const Value& object, std::string_view key) -> Result<M> {
        VELMORA_TRY(const Value* value, require(object, key));
        auto out = read_value(*value);
        if (!out)
            return fail(json_error_at(key, out.error()));
        return std::move(*out);
    };
}

// A key that may be absent or null (nullopt).
template <class F> auto optional(F read_value) {
    using M = typename std::invoke_result_t<F, const Value&>::value_type;
    return [read_value](const Value& object, std::string_view key) -> Result<std::optional<M>> {
        VELMORA_TRY_VOID(expect_object(object));
        const Value* value = find(object, key);
        if (value == nullptr || value->is_null())
            return std::optional<M>{};
        auto out = read_value(*value);
        if (!out)
            return fail(json_error_at(key, out.error()));
        return std::optional<M>{std::move(*out)};
    };
}

// A key that may be absent (`fallback`); a present one, null included, must read.
template <class M, class F> auto or_default(M fallback, F read_value) {
    return [fallback = std::move(fallback), read_value](const Value& object, std::string_view key) -> Result<M> {
        return defaulted_field(object, key, fallback, read_value);
    };
}

// An array read with list_field (absent is empty, null is not).
template <class F> auto list_of(F read_item) {
    using M = typename std::invoke_result_t<F, const Value&>::value_type;
    return [read_item](const Value& object, std::string_view key) { return list_field<M>(object, key, read_item); };
}

// The exact typed read of a member's type: as<std::uint32_t> is as_u32.
template <class M> inline constexpr std::nullptr_t as = nullptr;
template <> inline constexpr auto as<std::string> = &as_string;
template <> inline constexpr auto as<bool> = &as_bool;
template <> inline constexpr auto as<std::uint64_t> = &as_u64;
template <> inline constexpr auto as<std::uint32_t> = &as_u32;
template <> inline constexpr auto as<std::int64_t> = &as_i64;
template <> inline constexpr auto as<double> = &as_f64;

template <class M> auto or_default(M fallback) {
    return or_default(std::move(fallback), as<M>);
}

// One member of a record: its key, the member, and the read that fills it.
template <class T, class M, class Read> struct Field {
    std::string_view key;
    M T::*member;
    Read read;

    Status read_into(const Value& object, T& record) const {
        auto value = read(object, key);
        if (!value)
            return fail(std::move(value).error());
        record.*member = std::move(*value);
        return {};
    }
};

// A member's type without the std::optional around it.
template <class M> struct Unwrapped {
    using Type = M;
    static constexpr bool optional = false;
};
template <class M> struct Unwrapped<std::optional<M>> {
    using Type = M;
    static constexpr bool optional = true;
};

template <class T, class M, class Read> Field<T, M, Read> field(std::string_view key, M T::*member, Read read) {
    return {key, member, std::move(read)};
}

// A member read by its type: required(as<M>), or optional(as<M>) for a std::optional<M>.
template <class T, class M> auto field(std::string_view key, M T::*member) {
    using Plain = typename Unwrapped<M>::Type;
    static_assert(!std::is_null_pointer_v<decltype(as<Plain>)>, "no typed read for this type: give the field its read");
    if constexpr (Unwrapped<M>::optional)
        return field(key, member, optional(as<Plain>));
    else
        return field(key, member, required(as<Plain>));
}

// An object read into a T field by field, in the order given: the first field that fails is the error. For example
//   decode_record<Post>(v, field("id", &Post::id), field("tags", &Post::tags, list_of(as_string)))
template <class T, class... Fields> Result<T> decode_record(const Value& value, const Fields&... fields) {
    VELMORA_TRY_VOID(expect_object(value));
    T record;
    Status read;
    const bool every_field_read = ((read = fields.read_into(value, record)).has_value() && ...);
    if (!every_field_read)
        return fail(std::move(read).error());
    return record;
}

} // namespace velmora::json
