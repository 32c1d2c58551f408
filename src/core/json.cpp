#include "core/json.hpp"

#include <fmt/format.h>
#include <limits>
#include <unordered_set>
#include <vector>

namespace velmora::json {

namespace {

// Builds an ordered value like nlohmann's DOM parser, but refuses duplicate keys.
class StrictSax {
public:
    explicit StrictSax(Value& root) : root_(root) {}

    bool null() { return put(Value(nullptr)); }
    bool boolean(bool v) { return put(Value(v)); }
    bool number_integer(Value::number_integer_t v) { return put(Value(v)); }
    bool number_unsigned(Value::number_unsigned_t v) { return put(Value(v)); }
    bool number_float(Value::number_float_t v, const std::string&) { return put(Value(v)); }
    bool string(std::string& v) { return put(Value(std::move(v))); }
    bool binary(Value::binary_t&) { return fail_with("binary values are not JSON"); }
    bool start_object(std::size_t) {
        Value* v = place(Value(Value::value_t::object));
        stack_.push_back(v);
        keys_.emplace_back();
        return true;
    }
    bool key(std::string& k) {
        if (!keys_.back().insert(k).second)
            return fail_with(fmt::format("duplicate field `{}`", k));
        pending_key_ = std::move(k);
        return true;
    }
    bool end_object() {
        stack_.pop_back();
        keys_.pop_back();
        return true;
    }
    bool start_array(std::size_t) {
        Value* v = place(Value(Value::value_t::array));
        stack_.push_back(v);
        keys_.emplace_back();
        return true;
    }
    bool end_array() {
        stack_.pop_back();
        keys_.pop_back();
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
        std::string what = ex.what();
        // Drop nlohmann's "[json.exception.parse_error.101] " tag.
        if (auto pos = what.find("] "); what.starts_with("[json.exception") && pos != std::string::npos)
            what = what.substr(pos + 2);
        error_ = std::move(what);
        return false;
    }

    const std::string& error() const { return error_; }

private:
    bool fail_with(std::string message) {
        error_ = std::move(message);
        return false;
    }
    Value* place(Value v) {
        if (stack_.empty()) {
            root_ = std::move(v);
            return &root_;
        }
        Value& parent = *stack_.back();
        if (parent.is_array()) {
            parent.push_back(std::move(v));
            return &parent.back();
        }
        Value& slot = parent[pending_key_];
        slot = std::move(v);
        return &slot;
    }
    bool put(Value v) {
        place(std::move(v));
        return true;
    }

    Value& root_;
    std::vector<Value*> stack_;
    std::vector<std::unordered_set<std::string>> keys_;
    std::string pending_key_;
    std::string error_;
};

LauncherError invalid_type(const Value& v, std::string_view expected) {
    return LauncherError::json(fmt::format("invalid type: {}, expected {}", describe(v), expected));
}

template <class T> Result<T> integer_as(const Value& v, std::string_view name) {
    if (v.is_number_unsigned()) {
        auto u = v.get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(std::numeric_limits<T>::max()))
            return fail(LauncherError::json(fmt::format("invalid value: integer `{}`, expected {}", u, name)));
        return static_cast<T>(u);
    }
    if (v.is_number_integer()) {
        auto i = v.get<std::int64_t>();
        if constexpr (std::is_unsigned_v<T>) {
            if (i < 0)
                return fail(LauncherError::json(fmt::format("invalid value: integer `{}`, expected {}", i, name)));
            if (static_cast<std::uint64_t>(i) > static_cast<std::uint64_t>(std::numeric_limits<T>::max()))
                return fail(LauncherError::json(fmt::format("invalid value: integer `{}`, expected {}", i, name)));
        } else {
            if (i < static_cast<std::int64_t>(std::numeric_limits<T>::min()) ||
                i > static_cast<std::int64_t>(std::numeric_limits<T>::max()))
                return fail(LauncherError::json(fmt::format("invalid value: integer `{}`, expected {}", i, name)));
        }
        return static_cast<T>(i);
    }
    return fail(invalid_type(v, name));
}

template <class T, class F> Result<T> field_with(const Value& object, std::string_view key, F read) {
    auto field = require(object, key);
    if (!field)
        return fail(field.error());
    auto value = read(**field);
    if (!value)
        return fail(LauncherError::json(fmt::format("{}: {}", key, value.error().message())));
    return std::move(*value);
}

template <class T, class F>
Result<std::optional<T>> optional_field_with(const Value& object, std::string_view key, F read) {
    VELMORA_TRY_VOID(expect_object(object));
    const Value* field = find(object, key);
    if (field == nullptr || field->is_null())
        return std::optional<T>{};
    auto value = read(*field);
    if (!value)
        return fail(LauncherError::json(fmt::format("{}: {}", key, value.error().message())));
    return std::optional<T>{std::move(*value)};
}

} // namespace

Result<Value> parse_strict(std::string_view text) {
    if (text.starts_with("\xEF\xBB\xBF"))
        return fail(LauncherError::json("expected value at line 1 column 1 (leading byte-order mark)"));
    Value root;
    StrictSax sax(root);
    bool ok = Value::sax_parse(text.begin(), text.end(), &sax, nlohmann::detail::input_format_t::json, true);
    if (!ok)
        return fail(LauncherError::json(sax.error().empty() ? "malformed JSON" : sax.error()));
    return root;
}

std::string to_compact(const Value& value) {
    return value.dump(-1, ' ', false, Value::error_handler_t::replace);
}
std::string to_pretty(const Value& value) {
    return value.dump(2, ' ', false, Value::error_handler_t::replace);
}

std::string describe(const Value& v) {
    switch (v.type()) {
    case Value::value_t::null:
        return "null";
    case Value::value_t::boolean:
        return fmt::format("boolean `{}`", v.get<bool>());
    case Value::value_t::number_integer:
        return fmt::format("integer `{}`", v.get<std::int64_t>());
    case Value::value_t::number_unsigned:
        return fmt::format("integer `{}`", v.get<std::uint64_t>());
    case Value::value_t::number_float: {
        // 4096.0 must not read like the integer it is refused as.
        std::string number = fmt::format("{}", v.get<double>());
        if (number.find_first_of(".eEni") == std::string::npos)
            number += ".0";
        return fmt::format("floating point `{}`", number);
    }
    case Value::value_t::string:
        return fmt::format("string {}", debug_quote(v.get_ref<const std::string&>()));
    case Value::value_t::array:
        return "sequence";
    case Value::value_t::object:
        return "map";
    default:
        return "value";
    }
}

Result<std::string> as_string(const Value& v) {
    if (!v.is_string())
        return fail(invalid_type(v, "a string"));
    return v.get<std::string>();
}
Result<bool> as_bool(const Value& v) {
    if (!v.is_boolean())
        return fail(invalid_type(v, "a boolean"));
    return v.get<bool>();
}
Result<std::uint64_t> as_u64(const Value& v) {
    return integer_as<std::uint64_t>(v, "u64");
}
Result<std::uint32_t> as_u32(const Value& v) {
    return integer_as<std::uint32_t>(v, "u32");
}
Result<std::uint16_t> as_u16(const Value& v) {
    return integer_as<std::uint16_t>(v, "u16");
}
Result<std::uint8_t> as_u8(const Value& v) {
    return integer_as<std::uint8_t>(v, "u8");
}
Result<std::int64_t> as_i64(const Value& v) {
    return integer_as<std::int64_t>(v, "i64");
}
Result<std::int32_t> as_i32(const Value& v) {
    return integer_as<std::int32_t>(v, "i32");
}
Result<double> as_f64(const Value& v) {
    if (v.is_number_float())
        return v.get<double>();
    if (v.is_number_unsigned())
        return static_cast<double>(v.get<std::uint64_t>());
    if (v.is_number_integer())
        return static_cast<double>(v.get<std::int64_t>());
    return fail(invalid_type(v, "f64"));
}

Status expect_object(const Value& v) {
    if (!v.is_object())
        return fail(invalid_type(v, "a map"));
    return {};
}
Status expect_array(const Value& v) {
    if (!v.is_array())
        return fail(invalid_type(v, "a sequence"));
    return {};
}

const Value* find(const Value& object, std::string_view key) {
    if (!object.is_object())
        return nullptr;
    auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

Result<const Value*> require(const Value& object, std::string_view key) {
    VELMORA_TRY_VOID(expect_object(object));
    const Value* v = find(object, key);
    if (v == nullptr)
        return fail(LauncherError::json(fmt::format("missing field `{}`", key)));
    return v;
}

Result<std::string> string_field(const Value& o, std::string_view k) {
    return field_with<std::string>(o, k, as_string);
}
Result<bool> bool_field(const Value& o, std::string_view k) {
    return field_with<bool>(o, k, as_bool);
}
Result<std::uint64_t> u64_field(const Value& o, std::string_view k) {
    return field_with<std::uint64_t>(o, k, as_u64);
}
Result<std::uint32_t> u32_field(const Value& o, std::string_view k) {
    return field_with<std::uint32_t>(o, k, as_u32);
}
Result<std::int64_t> i64_field(const Value& o, std::string_view k) {
    return field_with<std::int64_t>(o, k, as_i64);
}
Result<double> f64_field(const Value& o, std::string_view k) {
    return field_with<double>(o, k, as_f64);
}

Result<std::optional<std::string>> optional_string_field(const Value& o, std::string_view k) {
    return optional_field_with<std::string>(o, k, as_string);
}
Result<std::optional<bool>> optional_bool_field(const Value& o, std::string_view k) {
    return optional_field_with<bool>(o, k, as_bool);
}
Result<std::optional<std::uint64_t>> optional_u64_field(const Value& o, std::string_view k) {
    return optional_field_with<std::uint64_t>(o, k, as_u64);
}
Result<std::optional<std::uint32_t>> optional_u32_field(const Value& o, std::string_view k) {
    return optional_field_with<std::uint32_t>(o, k, as_u32);
}
Result<std::optional<std::int64_t>> optional_i64_field(const Value& o, std::string_view k) {
    return optional_field_with<std::int64_t>(o, k, as_i64);
}
Result<std::optional<double>> optional_f64_field(const Value& o, std::string_view k) {
    return optional_field_with<double>(o, k, as_f64);
}

} // namespace velmora::json
