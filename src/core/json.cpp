#include "core/json.hpp"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <fmt/format.h>
#include <limits>
#include <optional>
#include <sodium.h>
#include <string_view>
#include <vector>

#include "core/text.hpp"

namespace velmora::json {

namespace {

// "parse error at line L, column C" for a byte offset, counted the way nlohmann's lexer counts.
std::string position_text(std::string_view text, std::size_t offset) {
    offset = std::min(offset, text.size());
    std::string_view before = text.substr(0, offset);
    std::size_t line = 1 + static_cast<std::size_t>(std::count(before.begin(), before.end(), '\n'));
    std::size_t line_start = before.rfind('\n');
    std::size_t column = offset - (line_start == std::string_view::npos ? 0 : line_start + 1) + 1;
    return fmt::format("parse error at line {}, column {}", line, column);
}

// The offset of the first bracket that opens level `limit + 1`. Only called on a prefix the parser accepted, so a
// plain scan that skips strings is exact.
std::size_t too_deep_offset(std::string_view text, std::size_t limit) {
    std::size_t depth = 0;
    bool in_string = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (in_string) {
            if (c == '\\')
                ++i;
            else if (c == '"')
                in_string = false;
        } else if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            if (++depth > limit)
                return i;
        } else if (c == ']' || c == '}') {
            --depth;
        }
    }
    return text.size();
}

// nlohmann's messages quote the bytes last read ("; last read: '...'", "number overflow parsing '...'"): those may
// be part of a token, so only the position and the reason are kept.
std::string reader_message(const nlohmann::detail::exception& ex, std::size_t offset, std::string_view text) {
    if (ex.id != 101)
        return position_text(text, offset) + (ex.id == 406 ? ": number out of range" : ": malformed JSON");
    std::string what = ex.what();
    if (auto tag_end = what.find("] "); what.starts_with("[json.exception") && tag_end != std::string::npos)
        what.erase(0, tag_end + 2);
    // The quoted bytes run to the end of the text, or to an "expected ..." that could just as well be in them.
    if (auto quoted = what.find("; last read: '"); quoted != std::string::npos)
        what.erase(quoted);
    return what;
}

// The members of an object as nlohmann's ordered map keeps them: a vector of pairs. Its own insert looks for the key
// first, a scan of every member; the reader appends to the vector instead and finds keys through a KeyIndex.
using Members = Value::object_t::Container;

Members& members_of(Value& object) {
    return object.get_ref<Value::object_t&>();
}

// Keys come from outside: hashed with SipHash under a key of this process's own, no text can be made of keys that
// all fall into one bucket (which would make each look-up a scan again).
std::size_t key_hash(std::string_view key) {
    static const std::array<unsigned char, crypto_shorthash_KEYBYTES> secret = [] {
        if (sodium_init() < 0)
            std::abort();
        std::array<unsigned char, crypto_shorthash_KEYBYTES> out{};
        randombytes_buf(out.data(), out.size());
        return out;
    }();
    std::array<unsigned char, crypto_shorthash_BYTES> digest{};
    crypto_shorthash(digest.data(), reinterpret_cast<const unsigned char*>(key.data()), key.size(), secret.data());
    std::size_t out = 0;
    std::memcpy(&out, digest.data(), std::min(sizeof(out), digest.size()));
    return out;
}

// The keys of one object being read, as positions in its members: a key is held once, in the object itself, and found
// in constant time however many the object has. A small object is searched member by member; past a few keys, an
// open-addressing table of (hash, position) pairs, at most half full, finds them.
class KeyIndex {
public:
    explicit KeyIndex(const Members* members) : members_(members) {}

    // The position of `key`, when the object has it.
    std::optional<std::size_t> find(std::string_view key) {
        if (slots_.empty()) {
            for (std::size_t i = 0; i < members_->size(); ++i)
                if ((*members_)[i].first == key)
                    return i;
            return std::nullopt;
        }
        last_hash_ = key_hash(key);
        for (std::size_t i = last_hash_ & mask();; i = (i + 1) & mask()) {
            const Slot& slot = slots_[i];
            if (slot.position == kEmpty)
                return std::nullopt;
            if (slot.hash == last_hash_ && (*members_)[slot.position].first == key)
                return slot.position;
        }
    }
    // The member just appended at `position`, after `find` missed its key.
    void add(std::size_t position) {
        if (slots_.empty()) {
            if (members_->size() <= kSearchedKeys)
                return;
            slots_.assign(kFirstSlots, Slot{});
            for (std::size_t i = 0; i < members_->size(); ++i)
                place({key_hash((*members_)[i].first), i});
            return;
        }
        if (2 * (used_ + 1) > slots_.size()) {
            std::vector<Slot> old(slots_.size() * 2, Slot{});
            old.swap(slots_);
            used_ = 0;
            for (const Slot& slot : old)
                if (slot.position != kEmpty)
                    place(slot);
        }
        place({last_hash_, position});
    }

private:
    static constexpr std::size_t kEmpty = SIZE_MAX;
    static constexpr std::size_t kSearchedKeys = 8;
    static constexpr std::size_t kFirstSlots = 32;
    struct Slot {
        std::size_t hash = 0;
        std::size_t position = kEmpty;
    };

    std::size_t mask() const { return slots_.size() - 1; }
    void place(Slot slot) {
        std::size_t i = slot.hash & mask();
        while (slots_[i].position != kEmpty)
            i = (i + 1) & mask();
        slots_[i] = slot;
        ++used_;
    }

    const Members* members_;
    std::vector<Slot> slots_;
    std::size_t used_ = 0;
    std::size_t last_hash_ = 0;
};

// How many values and keys are read between two questions to `stopped`: often enough to end within a few
// milliseconds, rarely enough to cost nothing.
constexpr std::uint32_t kStopCheckInterval = 4096;

// Builds an ordered value like nlohmann's DOM parser, but refuses duplicate keys (unless the rule lets one through,
// then the later value wins in the first one's place), nesting beyond the limit and a value costing more than its
// budget. Every part is placed in constant time, so reading costs time linear in the text whatever its shape.
class StrictSax {
public:
    StrictSax(Value& root, std::string_view text, const DuplicateKeyRule& allow_duplicate, std::uint64_t cost_limit,
              const std::function<bool()>& stopped)
        : root_(root), text_(text), allow_duplicate_(allow_duplicate), stopped_(stopped), cost_limit_(cost_limit) {}

    bool null() { return put(Value(nullptr)); }
    bool boolean(bool v) { return put(Value(v)); }
    bool number_integer(Value::number_integer_t v) { return put(Value(v)); }
    bool number_unsigned(Value::number_unsigned_t v) { return put(Value(v)); }
    bool number_float(Value::number_float_t v, const std::string&) { return put(Value(v)); }
    bool string(std::string& v) { return spend(v.size()) && put(Value(std::move(v))); }
    bool binary(Value::binary_t&) { return fail_with("binary values are not JSON"); }
    bool start_object(std::size_t) { return open(Value::value_t::object); }
    bool key(std::string& k) {
        if (!spend(key_cost + k.size()))
            return false;
        Frame& frame = frames_.back();
        if (auto existing = frame.keys->find(k)) {
            if (!(allow_duplicate_ && allow_duplicate_(frames_.size(), k)))
                return fail_with(fmt::format("duplicate field `{}`", k));
            frame.pending = *existing;
            return true;
        }
        Members& members = members_of(*frame.value);
        members.emplace_back(std::move(k), Value());
        frame.pending = members.size() - 1;
        frame.keys->add(frame.pending);
        return true;
    }
    bool end_object() { return close(); }
    bool start_array(std::size_t) { return open(Value::value_t::array); }
    bool end_array() { return close(); }
    bool parse_error(std::size_t offset, const std::string&, const nlohmann::detail::exception& ex) {
        error_ = reader_message(ex, offset, text_);
        return false;
    }

    bool too_deep() const { return too_deep_; }
    bool was_stopped() const { return was_stopped_; }
    std::uint64_t cost() const { return cost_; }
    const std::string& error() const { return error_; }

private:
    // One open object or array; an object's keys are indexed, and `pending` is the member the next value fills.
    struct Frame {
        explicit Frame(Value* value) : value(value) {}
        Value* value;
        std::optional<KeyIndex> keys;
        std::size_t pending = 0;
    };

    bool fail_with(std::string message) {
        error_ = std::move(message);
        return false;
    }
    // Counted before the part is placed: past the limit, it is never built.
    bool spend(std::uint64_t cost) {
        if (stopped_ && ++since_stop_check_ >= kStopCheckInterval) {
            since_stop_check_ = 0;
            if (stopped_()) {
                was_stopped_ = true;
                return fail_with("the reading was stopped");
            }
        }
        cost_ += cost;
        if (cost_ <= cost_limit_)
            return true;
        return fail_with(fmt::format("the value is too large: reading it would take more than {} of memory",
                                     text::byte_size_text(cost_limit_)));
    }
    bool open(Value::value_t type) {
        if (frames_.size() >= max_depth) {
            too_deep_ = true;
            return false;
        }
        if (!spend(value_cost))
            return false;
        Value* placed = place(Value(type));
        Frame& frame = frames_.emplace_back(placed);
        if (type == Value::value_t::object)
            frame.keys.emplace(&members_of(*placed));
        return true;
    }
    bool close() {
        frames_.pop_back();
        return true;
    }
    Value* place(Value v) {
        if (frames_.empty()) {
            root_ = std::move(v);
            return &root_;
        }
        Frame& parent = frames_.back();
        if (parent.value->is_array()) {
            parent.value->push_back(std::move(v));
            return &parent.value->back();
        }
        Value& slot = members_of(*parent.value)[parent.pending].second;
        slot = std::move(v);
        return &slot;
    }
    bool put(Value v) {
        if (!spend(value_cost))
            return false;
        place(std::move(v));
        return true;
    }

    Value& root_;
    std::string_view text_;
    const DuplicateKeyRule& allow_duplicate_;
    const std::function<bool()>& stopped_;
    std::vector<Frame> frames_;
    std::string error_;
    bool too_deep_ = false;
    bool was_stopped_ = false;
    std::uint32_t since_stop_check_ = 0;
    std::uint64_t cost_limit_;
    std::uint64_t cost_ = 0;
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

} // namespace

Result<Value> parse_strict(std::string_view text, const DuplicateKeyRule& allow_duplicate) {
    return parse_strict_within(text, no_cost_limit, allow_duplicate);
}

Result<Value> parse_strict_within(std::string_view text, std::uint64_t cost_limit,
                                  const DuplicateKeyRule& allow_duplicate, std::uint64_t* cost,
                                  const std::function<bool()>& stopped) {
    if (cost != nullptr)
        *cost = 0;
    if (text.starts_with("\xEF\xBB\xBF"))
        return fail(LauncherError::json("expected value at line 1 column 1 (leading byte-order mark)"));
    Value root;
    StrictSax sax(root, text, allow_duplicate, cost_limit, stopped);
    bool ok = Value::sax_parse(text.begin(), text.end(), &sax, nlohmann::detail::input_format_t::json, true);
    if (cost != nullptr)
        *cost = sax.cost();
    if (sax.was_stopped())
        return fail(LauncherError::json(sax.error()));
    if (sax.too_deep())
        return fail(LauncherError::json(position_text(text, too_deep_offset(text, max_depth)) +
                                        fmt::format(": nesting deeper than {} levels", max_depth)));
    if (!ok)
        return fail(LauncherError::json(sax.error().empty() ? "malformed JSON" : sax.error()));
    // nlohmann's lexer takes a NUL byte for the end of the input; nothing may follow the value but white space.
    if (auto nul = text.find('\0'); nul != std::string_view::npos)
        return fail(
            LauncherError::json(position_text(text, nul) +
                                ": syntax error while parsing value - unexpected NUL byte; expected end of input"));
    return root;
}

void append_new_member(Value& object, std::string key, Value value) {
    if (object.is_null())
        object = Value::object();
    members_of(object).emplace_back(std::move(key), std::move(value));
}

std::string to_compact(const Value& value) {
    return value.dump(-1, ' ', false, Value::error_handler_t::replace);
}
void append_compact(std::string& out, const Value& value) {
    if (const std::string* text = value.get_ptr<const std::string*>())
        append_compact_string(out, *text);
    else
        out += to_compact(value);
}

void append_compact_string(std::string& out, std::string_view s) {
    if (!text::is_valid_utf8(s)) {
        out += to_compact(Value(std::string(s)));
        return;
    }
    // nlohmann's escaping with ensure_ascii off: the short escapes, \u00xx (lower-case) for other control
    // characters, everything else as it is.
    static constexpr char kHex[] = "0123456789abcdef";
    out.push_back('"');
    std::size_t plain = 0;
    for (std::size_t i = 0; i < s.size(); ++i) {
        const auto c = static_cast<unsigned char>(s[i]);
        if (c >= 0x20 && c != '"' && c != '\\')
            continue;
        out.append(s.substr(plain, i - plain));
        plain = i + 1;
        if (auto escape = text::short_escape(static_cast<char>(c)); !escape.empty()) {
            out += escape;
        } else if (c == '\b') {
            out += "\\b";
        } else if (c == '\f') {
            out += "\\f";
        } else {
            out += "\\u00";
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 0xf]);
        }
    }
    out.append(s.substr(plain));
    out.push_back('"');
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
        return "string"; // its text may be a token: never quoted into an error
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
Result<std::int64_t> as_i64(const Value& v) {
    return integer_as<std::int64_t>(v, "i64");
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
LauncherError json_error_at(std::string_view where, const LauncherError& error) {
    return LauncherError::json(fmt::format("{}: {}", where, error.message()));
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
    return required(as_string)(o, k);
}
Result<std::uint64_t> u64_field(const Value& o, std::string_view k) {
    return required(as_u64)(o, k);
}
Result<std::uint32_t> u32_field(const Value& o, std::string_view k) {
    return required(as_u32)(o, k);
}

Result<std::optional<std::string>> optional_string_field(const Value& o, std::string_view k) {
    return optional(as_string)(o, k);
}
Result<std::optional<std::uint64_t>> optional_u64_field(const Value& o, std::string_view k) {
    return optional(as_u64)(o, k);
}
Result<std::optional<std::uint32_t>> optional_u32_field(const Value& o, std::string_view k) {
    return optional(as_u32)(o, k);
}

} // namespace velmora::json
