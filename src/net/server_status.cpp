/*
 * Turns a game server's ping answer into a ServerStatus, and a ServerStatus into the JSON the
 * interface reads. online_status keeps the sample names that are not blank. It flattens the
 * description JSON into one string, strips section-sign format codes, collapses white space and
 * drops an empty result. It keeps the favicon only when it is an image data URL. offline_status
 * gives the default record with only the address set, and to_json writes every field, passing each
 * optional through json::or_null.
 */
#include "net/server_status.hpp"

#include "core/text.hpp"

namespace velmora::net {

namespace {

// Walks the description depth-first and appends its text in document order; numbers, booleans and
// null add nothing. For {"text":"A","extra":["B",{"text":"C"}]} it appends "A", then "B", then
// "C", giving "ABC".
void flatten_into(const json::Value& value, std::string& out) {
    if (value.is_string()) {
        out += value.get_ref<const std::string&>();
    } else if (value.is_array()) {
        for (const json::Value& element : value)
            flatten_into(element, out);
    } else if (value.is_object()) {
        // A "text" that is not a string is skipped, but "extra" is still followed.
        if (const json::Value* text = json::find(value, "text"); text && text->is_string())
            out += text->get_ref<const std::string&>();
        if (const json::Value* extra = json::find(value, "extra"))
            flatten_into(*extra, out);
    }
}

} // namespace

// Names that are empty or only white space are dropped.
std::vector<std::string> player_names(const std::vector<RawSample>& sample) {
    std::vector<std::string> names;
    for (const RawSample& entry : sample)
        if (!text::is_blank(entry.name))
            names.push_back(entry.name);
    return names;
}

std::string flatten_motd(const json::Value& value) {
    std::string out;
    flatten_into(value, out);
    return out;
}

// Reads the input one code point at a time and copies each kept character's own bytes from the
// input. For "§aHello   §lWorld " the codes "§a" and "§l" are dropped and the space run collapses,
// giving "Hello World".
std::string clean_motd(std::string_view input) {
    std::string out;
    std::string word;
    // Set by a section sign so that the code point after it is dropped as well.
    bool skip_next = false;
    // Puts a single space before every word but the first, so leading, trailing and repeated white
    // space leave no extra spaces.
    auto end_word = [&] {
        if (word.empty())
            return;
        if (!out.empty())
            out.push_back(' ');
        out += word;
        word.clear();
    };
    for (std::size_t pos = 0; pos < input.size();) {
        // next_code_point moves pos past the code point, so input[start, pos) holds exactly its
        // bytes.
        const std::size_t start = pos;
        const char32_t cp = text::next_code_point(input, pos);
        // Tested before the section sign and white space, so "§§" drops both signs, and in "a§ b"
        // the space is dropped without ending the word, giving "ab".
        if (skip_next) {
            skip_next = false;
            continue;
        }
        if (cp == U'\u00A7') {
            skip_next = true;
            continue;
        }
        if (text::is_white_space(cp)) {
            end_word();
            continue;
        }
        word.append(input.substr(start, pos - start));
    }
    // Flushes the last word, which has no white space after it to end it.
    end_word();
    return out;
}

std::optional<std::string> non_blank(std::optional<std::string> text) {
    if (!text || text::is_blank(*text))
        return std::nullopt;
    return text;
}

std::optional<std::string> keep_image_data_url(const std::optional<std::string>& favicon) {
    // The prefix test is case-sensitive, so "DATA:image/png..." or a plain URL gives nullopt.
    if (favicon && favicon->starts_with("data:image/"))
        return favicon;
    return std::nullopt;
}

// Without players the counts stay 0 and the sample stays empty; without a description motd stays
// empty.
ServerStatus online_status(std::string address, const PingAnswer& answer) {
    const RawStatus& raw = answer.status;
    ServerStatus status;
    status.address = std::move(address);
    status.online = true;
    if (raw.players) {
        status.players = raw.players->online;
        status.max_players = raw.players->max;
        status.sample = player_names(raw.players->sample);
    }
    status.latency_ms = answer.latency_ms;
    if (raw.description)
        status.motd = non_blank(clean_motd(flatten_motd(*raw.description)));
    status.favicon = keep_image_data_url(raw.favicon);
    return status;
}

ServerStatus offline_status(std::string address) {
    ServerStatus status;
    status.address = std::move(address);
    return status;
}

json::Value to_json(const ServerStatus& status) {
    json::Value out = json::Value::object();
    out["address"] = status.address;
    out["online"] = status.online;
    out["players"] = status.players;
    out["maxPlayers"] = status.max_players;
    out["sample"] = status.sample;
    out["latencyMs"] = json::or_null(status.latency_ms);
    out["motd"] = json::or_null(status.motd);
    out["favicon"] = json::or_null(status.favicon);
    return out;
}

} // namespace velmora::net
