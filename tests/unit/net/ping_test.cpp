/*
 * Tests the server status ping: VarInt and packet framing, the handshake bytes, splitting an
 * address into host and port, decoding the status body and its JSON, and whole exchanges with a
 * scripted TCP server. Decoding happens in layers: decode_status_body reads the packet id and a
 * length-prefixed text, and parse_raw_status turns that text into optional players, description
 * and favicon. ping_status connects, sends the handshake and an empty request, and reads one
 * framed answer. Its cases check the answer size limit, the overall deadline, stops, connection
 * failures, and the joining of its name-lookup thread.
 */
#include <atomic>
#include <chrono>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <thread>

#include "net/ping.hpp"
#include "platform/thread_owner.hpp"
#include "tcp_script_server.hpp"

using namespace velmora;
using namespace velmora::net;
using namespace velmora::net::testing;
using namespace std::chrono_literals;

namespace {

// Each value is cast to char, so byte values above 127 can be written directly.
std::string bytes(std::initializer_list<int> values) {
    std::string out;
    for (int v : values)
        out.push_back(static_cast<char>(v));
    return out;
}

// A status answer frame carrying `text` (packet id 0, length-prefixed text).
std::string answer_frame(std::string_view text) {
    std::string payload = write_varint(static_cast<std::int32_t>(text.size()));
    payload.append(text);
    return write_packet(0, payload);
}

} // namespace

// Each value is both encoded and decoded back. Decoding is given the encoding followed by "tail",
// so the reported length must end exactly at the number and must not read into the bytes after it.
TEST(StatusFraming, VarIntsAreSevenBitsLowFirst) {
    struct Case {
        std::int32_t value;
        std::string encoded;
    };
    const Case cases[] = {
        {0, bytes({0x00})},
        {1, bytes({0x01})},
        {127, bytes({0x7F})},
        {128, bytes({0x80, 0x01})},
        {255, bytes({0xFF, 0x01})},
        {25565, bytes({0xDD, 0xC7, 0x01})},
        {2097151, bytes({0xFF, 0xFF, 0x7F})},
        {2147483647, bytes({0xFF, 0xFF, 0xFF, 0xFF, 0x07})},
        {-1, bytes({0xFF, 0xFF, 0xFF, 0xFF, 0x0F})},
        {-2147483647 - 1, bytes({0x80, 0x80, 0x80, 0x80, 0x08})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        EXPECT_EQ(write_varint(c.value), c.encoded) << c.value;
        auto back = read_varint(c.encoded + "tail");
        ASSERT_TRUE(back) << c.value;
        EXPECT_EQ(back->value, c.value);
        EXPECT_EQ(back->length, c.encoded.size());
    }
}

// Input that ends before a number is complete gives "ended mid-number". A fifth byte that still
// asks for more gives "never ended", so a sixth byte is never read. Both are Server errors.
TEST(StatusFraming, ReadingStopsAtFiveBytes) {
    struct Case {
        std::string input;
        std::string error; // empty: reads as `value`
        std::int32_t value = 0;
    };
    const Case cases[] = {
        {"", "the answer ended mid-number"},
        {bytes({0x80}), "the answer ended mid-number"},
        {bytes({0xFF, 0xFF, 0xFF, 0xFF}), "the answer ended mid-number"},
        {bytes({0x80, 0x80, 0x80, 0x80, 0x80}), "a number in the answer never ended"},
        {bytes({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}), "a number in the answer never ended"},
        // Bits past the 32nd are dropped.
        {bytes({0xFF, 0xFF, 0xFF, 0xFF, 0x7F}), "", -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.input));
        auto read = read_varint(c.input);
        if (c.error.empty()) {
            ASSERT_TRUE(read) << read.error().display();
            EXPECT_EQ(read->value, c.value);
            continue;
        }
        ASSERT_FALSE(read) << c.error;
        EXPECT_EQ(read.error().kind(), LauncherError::Kind::Server);
        EXPECT_EQ(read.error().display(), c.error);
    }
}

TEST(StatusFraming, HandshakeAndRequestBytes) {
    // length 17, id 0, protocol -1, "mc.test" (7 bytes), port 25565 big-endian, next state 1.
    const std::string expected =
        bytes({0x11, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0x0F, 0x07}) + "mc.test" + bytes({0x63, 0xDD, 0x01});
    EXPECT_EQ(handshake_packet({"mc.test", 25565}), expected);
    // A packet with no payload is just its length and its id.
    EXPECT_EQ(write_packet(0, {}), bytes({0x01, 0x00}));
}

// The port is taken after the last colon. An empty, non-numeric, negative, out-of-range or
// space-prefixed port falls back to 25565, while a leading "+" and leading zeros are accepted.
// Because only the last colon counts, "::1" gives host ":" and port 1.
TEST(SplitHostPort, LastColonAndLenientPort) {
    struct Case {
        const char* address;
        HostPort expected;
    };
    const Case cases[] = {
        {"play.test", {"play.test", 25565}},
        {"play.test:25566", {"play.test", 25566}},
        {"play.test:", {"play.test", 25565}},
        {"play.test:abc", {"play.test", 25565}},
        {"play.test:70000", {"play.test", 25565}},
        {"play.test:65535", {"play.test", 65535}},
        {"play.test:+25566", {"play.test", 25566}},
        {"play.test:+", {"play.test", 25565}},
        {"play.test:-1", {"play.test", 25565}},
        {"play.test:007", {"play.test", 7}},
        {"play.test: 25566", {"play.test", 25565}},
        {"::1", {":", 1}},
        {"", {"", 25565}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(split_host_port(c.address), c.expected) << c.address;
}

// decode_status_body takes the host, used in its error texts, and the packet's body without the
// outer length: a packet id, a text length and the text. Each way that layout can break has its
// own message.
TEST(StatusBody, EachMalformedBodyHasItsOwnText) {
    struct Case {
        const char* label;
        std::string body;
        LauncherError::Kind kind;
        std::string display;
    };
    const std::string text = R"({"players":{"max":1,"online":0}})";
    const Case cases[] = {
        {"packet id 1", bytes({0x01, 0x00}), LauncherError::Kind::Server, "mc.test answered with packet 0x1"},
        {"negative packet id", bytes({0xFF, 0xFF, 0xFF, 0xFF, 0x0F}), LauncherError::Kind::Server,
         "mc.test answered with packet 0xffffffff"},
        {"id cut short", bytes({0x80}), LauncherError::Kind::Server, "the answer ended mid-number"},
        {"no text length", bytes({0x00}), LauncherError::Kind::Server, "the answer ended mid-number"},
        {"endless text length", bytes({0x00, 0x80, 0x80, 0x80, 0x80, 0x80}), LauncherError::Kind::Server,
         "a number in the answer never ended"},
        {"text longer than the body", bytes({0x00, 0x05}) + "abcd", LauncherError::Kind::Server,
         "the answer claimed more text than it carried"},
        {"not UTF-8", bytes({0x00, 0x02, 0xC3, 0x28}), LauncherError::Kind::Server, "the answer was not text"},
        // A negative length reads as an empty text, which is no JSON.
        {"negative text length", bytes({0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0x0F}) + text, LauncherError::Kind::Json, ""},
        {"garbage", answer_frame("not json").substr(1), LauncherError::Kind::Json, ""},
    };
    for (const auto& c : cases) {
        auto decoded = decode_status_body("mc.test", c.body);
        ASSERT_FALSE(decoded) << c.label;
        EXPECT_EQ(decoded.error().kind(), c.kind) << c.label << ": " << decoded.error().display();
        if (!c.display.empty()) {
            EXPECT_EQ(decoded.error().display(), c.display) << c.label;
        }
    }

    // Bytes after the text are ignored.
    std::string body = answer_frame(text).substr(1) + "trailing";
    auto decoded = decode_status_body("mc.test", body);
    ASSERT_TRUE(decoded) << decoded.error().display();
    EXPECT_EQ(decoded->players->max, 1u);
}

// The raw status must be a single JSON object with no duplicate keys. Player counts must be
// non-negative integers that fit in 32 bits, the sample must be an array of objects with string
// names, and the favicon must be a string. Every refusal is a Json error.
TEST(RawStatus, DecodingRules) {
    struct Case {
        const char* text;
        bool ok;
    };
    const Case refused[] = {
        {"", false},
        {"[]", false},
        {R"({"players":{"online":-1,"max":10}})", false},
        {R"({"players":{"online":4294967296}})", false},
        {R"({"players":{"online":1.0}})", false},
        {R"({"players":{"max":null}})", false},
        {R"({"players":{"sample":{}}})", false},
        {R"({"players":{"sample":[{"name":5}]}})", false},
        {R"({"favicon":5})", false},
        {R"({"favicon":"a","favicon":"b"})", false},
        {R"({"players":"many"})", false},
        {R"({} {})", false},
    };
    for (const auto& c : refused) {
        auto parsed = parse_raw_status(c.text);
        ASSERT_FALSE(parsed) << c.text;
        EXPECT_EQ(parsed.error().kind(), LauncherError::Kind::Json) << c.text;
    }

    // Absent fields leave the optionals empty. Whitespace around the object is accepted, and the
    // unchecked "version" key does no harm.
    auto empty = parse_raw_status(" {\"version\":{\"name\":\"1.20.1\",\"protocol\":763}} \n");
    ASSERT_TRUE(empty) << empty.error().display();
    EXPECT_FALSE(empty->players);
    EXPECT_FALSE(empty->description);
    EXPECT_FALSE(empty->favicon);

    // An explicit null counts the same as an absent field.
    auto nulls = parse_raw_status(R"({"players":null,"description":null,"favicon":null})");
    ASSERT_TRUE(nulls) << nulls.error().display();
    EXPECT_FALSE(nulls->players);
    EXPECT_FALSE(nulls->description);
    EXPECT_FALSE(nulls->favicon);

    auto full = parse_raw_status(
        R"({"players":{"max":20,"online":2,"sample":[{"name":"Steve","id":"x"},{}]},"description":{"text":"Hi"},"favicon":"data:image/png;base64,AA=="})");
    ASSERT_TRUE(full) << full.error().display();
    EXPECT_EQ(full->players->max, 20u);
    EXPECT_EQ(full->players->online, 2u);
    ASSERT_EQ(full->players->sample.size(), 2u);
    EXPECT_EQ(full->players->sample[0].name, "Steve");
    // A sample entry without a name gets an empty name instead of being refused.
    EXPECT_EQ(full->players->sample[1].name, "");
    EXPECT_EQ(full->description->dump(), R"({"text":"Hi"})");
    EXPECT_EQ(full->favicon, "data:image/png;base64,AA==");

    auto defaults = parse_raw_status(R"({"players":{}})");
    ASSERT_TRUE(defaults) << defaults.error().display();
    EXPECT_EQ(defaults->players->max, 0u);
    EXPECT_EQ(defaults->players->online, 0u);
    EXPECT_TRUE(defaults->players->sample.empty());
}

TEST(PingStatus, SendsTheHandshakeAndReadsAWholeAnswer) {
    const std::string text = R"({"players":{"max":20,"online":1,"sample":[{"name":"Steve"}]},"description":"Hi"})";
    std::string received;
    std::mutex mutex;
    // The handler runs on the server's thread, so the request it records is guarded by the mutex
    // that the test locks before reading it.
    TcpScriptServer server([&](int fd) {
        std::string request = read_status_request(fd);
        {
            std::lock_guard lock(mutex);
            received = request;
        }
        send_all(fd, answer_frame(text));
        wait_for_close(fd);
    });
    auto answer = ping_status(server.address());
    ASSERT_TRUE(answer) << answer.error().display();
    EXPECT_EQ(answer->status.players->online, 1u);
    EXPECT_EQ(answer->status.players->sample.at(0).name, "Steve");
    EXPECT_LT(answer->latency_ms, 4000u);
    std::lock_guard lock(mutex);
    // The request is the handshake for the connected address and port, followed by an empty packet
    // with id 0.
    EXPECT_EQ(received, handshake_packet({"127.0.0.1", server.port()}) + write_packet(0, {}));
}

TEST(PingStatus, TheLargestAnswerIsAccepted) {
    // Exactly 1 MiB of body: id, a three-byte text length and the text.
    const std::size_t text_size = kMaxStatusAnswer - 1 - 3;
    std::string text = R"({"favicon":"data:image/png;base64,)";
    // The prefix, the run of A's and the closing two characters add up to exactly text_size.
    text += std::string(text_size - text.size() - 2, 'A') + "\"}";
    ASSERT_EQ(text.size(), text_size);
    TcpScriptServer server([&](int fd) {
        read_status_request(fd);
        send_all(fd, answer_frame(text));
        wait_for_close(fd);
    });
    // The frame is a 3-byte length prefix plus exactly kMaxStatusAnswer body bytes, which is the
    // largest answer allowed.
    ASSERT_EQ(answer_frame(text).size(), 3u + kMaxStatusAnswer);
    auto answer = ping_status(server.address());
    ASSERT_TRUE(answer) << answer.error().display();
    // The favicon string loses the 12 characters of the opening wrapper and the closing 2, which
    // is 14 in all.
    EXPECT_EQ(answer->status.favicon->size(), text_size - 14);
}

// An answer of as many distinct keys as 1 MiB holds is read well within the 4 s limit (a reader slower than linear
// would be cut by it: the reading asks the limit as it goes).
TEST(PingStatus, AnAnswerOfManyKeysIsReadWithinTheLimit) {
    std::string text = R"({"players":{"max":20,"online":2},"description":"Hi")";
    const std::string_view letters = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
    std::size_t keys = 0;
    // Three letters out of 52 allow 140,608 distinct keys, and each entry adds 8 bytes. Keys are
    // added only while that keeps the text a little below kMaxStatusAnswer, leaving room for the
    // closing brace and the frame's id and length.
    for (char a : letters)
        for (char b : letters)
            for (char c : letters)
                if (text.size() + 9 < kMaxStatusAnswer - 8) {
                    text += fmt::format(R"(,"{}{}{}":0)", a, b, c);
                    ++keys;
                }
    text += '}';
    // More than 120,000 keys ensures that the answer really stresses the reader.
    ASSERT_GT(keys, 120'000u);
    TcpScriptServer server([&](int fd) {
        read_status_request(fd);
        send_all(fd, answer_frame(text));
        wait_for_close(fd);
    });
    auto answer = ping_status(server.address());
    ASSERT_TRUE(answer) << answer.error().display();
    EXPECT_EQ(answer->status.players->online, 2u);
    EXPECT_EQ(answer->status.description, json::Value("Hi"));
}

// The reading of an answer ends once it is stopped, with nothing read.
TEST(StatusBody, AStopEndsTheReading) {
    std::string text = R"({"description":"Hi")";
    for (int i = 0; i < 100'000; ++i)
        text += fmt::format(R"(,"k{}":0)", i);
    text += '}';
    std::string payload = write_varint(static_cast<std::int32_t>(text.size()));
    payload.append(text);
    // The body is packet id 0 followed by the length-prefixed text, without an outer packet
    // length, which is the form decode_status_body reads.
    const std::string body = write_varint(0) + payload;
    int asked = 0;
    // The stop check returns true on its third call. Exactly three calls shows that decoding asks
    // repeatedly while it reads and ends at the first true.
    auto stopped = decode_status_body("host", body, [&] { return ++asked > 2; });
    ASSERT_FALSE(stopped);
    EXPECT_EQ(asked, 3);
    // With a check that never stops, the same body decodes successfully.
    EXPECT_TRUE(decode_status_body("host", body, [] { return false; }));
}

// Each server sends its reply and then closes, so the client hits end of data instead of waiting.
// A packet length must be between 1 and kMaxStatusAnswer. End of data before the answer is
// complete is an Io error. Every case must fail from the bytes it received, before kPingLimit.
TEST(PingStatus, MalformedAnswersFailWithTheirOwnText) {
    struct Case {
        const char* label;
        std::string reply; // sent after the request, then the server closes
        LauncherError::Kind kind;
        std::string display; // empty: only the kind is checked
    };
    const Case cases[] = {
        {"length VarInt longer than 5 bytes", bytes({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}), LauncherError::Kind::Server,
         "a number in the answer never ended"},
        {"length 0", bytes({0x00}), LauncherError::Kind::Server, "a 0-byte packet is not a status answer"},
        {"length beyond 1 MiB", write_varint(kMaxStatusAnswer + 1), LauncherError::Kind::Server,
         "a 1048577-byte packet is not a status answer"},
        {"negative length", write_varint(-5), LauncherError::Kind::Server, "a -5-byte packet is not a status answer"},
        {"closed before any byte", "", LauncherError::Kind::Io, ""},
        {"closed mid-length", bytes({0x80}), LauncherError::Kind::Io, ""},
        {"truncated body", answer_frame(R"({"players":{}})").substr(0, 8), LauncherError::Kind::Io, ""},
        {"garbage text", answer_frame("<html>"), LauncherError::Kind::Json, ""},
        {"negative player count", answer_frame(R"({"players":{"max":10,"online":-3}})"), LauncherError::Kind::Json, ""},
        {"wrong packet", write_packet(1, bytes({0x00})), LauncherError::Kind::Server, ""},
    };
    for (const auto& c : cases) {
        TcpScriptServer server([&](int fd) {
            read_status_request(fd);
            send_all(fd, c.reply);
        });
        const auto started = std::chrono::steady_clock::now();
        auto answer = ping_status(server.address());
        const auto took = std::chrono::steady_clock::now() - started;
        ASSERT_FALSE(answer) << c.label;
        EXPECT_EQ(answer.error().kind(), c.kind) << c.label << ": " << answer.error().display();
        if (!c.display.empty()) {
            EXPECT_EQ(answer.error().display(), c.display) << c.label;
        }
        // Taking kPingLimit or longer would mean the case failed by waiting out the deadline
        // instead of from what was sent.
        EXPECT_LT(took, kPingLimit) << c.label << " waited for the deadline";
    }
}

// The server never answers, so ping_status must give up at kPingLimit with "did not answer in
// time". The bounds allow 50 ms early and 3 s late.
TEST(PingStatus, AServerThatNeverAnswersIsCutAtTheDeadline) {
    TcpScriptServer server([](int fd) {
        read_status_request(fd);
        wait_for_close(fd); // the client closes when it gives up
    });
    const auto started = std::chrono::steady_clock::now();
    auto answer = ping_status(server.address());
    const auto took = std::chrono::steady_clock::now() - started;
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().kind(), LauncherError::Kind::Server);
    EXPECT_EQ(answer.error().display(), server.address() + " did not answer in time");
    EXPECT_GE(took, kPingLimit - 50ms);
    EXPECT_LT(took, kPingLimit + 3s) << "the exchange was not abandoned at the deadline";
}

// The launcher's exit ends a ping to a server that never answers with the exit's reason, not at the limit.
TEST(PingStatus, AStopEndsTheWaitForASilentServer) {
    // The server raises the stop right after reading the request, so the stop arrives while the
    // client waits. With the 120 s limit far away, the result must come from the stop and must
    // equal its reason exactly.
    StopSource closing(LauncherError::network("the launcher is closing"));
    TcpScriptServer server([&](int fd) {
        read_status_request(fd);
        closing.raise();
        wait_for_close(fd);
    });
    auto answer = ping_status(server.address(), 120s, Stop(&closing));
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), LauncherError::network("the launcher is closing"));
}

TEST(PingStatus, ASlowTrickleIsCutAtTheSameLimit) {
    // Each byte arrives in time for its own read, but the whole answer does not.
    const std::string reply = answer_frame(R"({"players":{"max":1,"online":0}})");
    TcpScriptServer server([&](int fd) {
        read_status_request(fd);
        // The 35-byte frame is sent one byte every 100 ms, which takes about 3.5 s against a 1 s
        // limit. The deadline therefore covers the whole answer, not each read.
        for (char byte : reply) {
            // The send fails once the client has closed, which ends the handler early.
            if (!send_all(fd, std::string_view(&byte, 1)))
                return;
            std::this_thread::sleep_for(100ms);
        }
        wait_for_close(fd);
    });
    const auto started = std::chrono::steady_clock::now();
    auto answer = ping_status(server.address(), 1s);
    const auto took = std::chrono::steady_clock::now() - started;
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().display(), server.address() + " did not answer in time");
    EXPECT_LT(took, 3s);
}

TEST(PingStatus, ConnectionFailuresNameTheAddress) {
    const std::string refused = "127.0.0.1:" + std::to_string(closed_port());
    auto answer = ping_status(refused);
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().kind(), LauncherError::Kind::Server);
    // A refused connection is a Server error whose text is the address, then ": Connection
    // refused".
    EXPECT_EQ(answer.error().display(), refused + ": Connection refused");

    // A name with a space is refused by the resolver itself, so no DNS query leaves the machine.
    auto unresolved = ping_status("no such host:25565");
    ASSERT_FALSE(unresolved);
    EXPECT_EQ(unresolved.error().kind(), LauncherError::Kind::Server);
    // The text starts with the address as given, followed by the resolver's own message.
    EXPECT_TRUE(unresolved.error().display().starts_with("no such host:25565: ")) << unresolved.error().display();
}

// The name lookup runs on a background thread tracked by platform. finish_background_threads must
// join it within 20 s, leaving none running.
TEST(PingStatus, TheNameLookupsThreadIsJoinedByTheExitPath) {
    // Refused by the resolver itself, so no DNS query leaves the machine.
    auto unresolved = ping_status("no such host:25565");
    ASSERT_FALSE(unresolved);
    EXPECT_TRUE(platform::finish_background_threads(20s));
    EXPECT_EQ(platform::background_threads().running(), 0u);
}
