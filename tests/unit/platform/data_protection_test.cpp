/*
 * Tests SecretServiceProtector over the SecretStore interface. First it uses an in-memory store
 * that counts reads and can be made to fail. Then it uses the real SecretServiceStore in the
 * session keyring. Last, a death test points the session bus at an address with nothing behind it.
 * The protector finds or creates one key in the store and keeps it cached. Later protectors over
 * the same store must open what an earlier one sealed.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>

#include "platform/data_protection.hpp"
#include "platform/secret.hpp"

using namespace velmora;
using namespace velmora::platform;

namespace {

// An in-memory store that counts lookups, or fails like a missing Secret Service.
class MemoryStore final : public SecretStore {
public:
    // Counts every call to lookup, failing ones included, so a test can tell store reads from
    // cache hits.
    int lookups = 0;
    // While set, both lookup and store fail with an Io error, so a test can check that a failure
    // is not cached.
    bool unavailable = false;
    std::map<std::string, std::string> values;

    Result<std::optional<std::string>> lookup(std::string_view name) override {
        ++lookups;
        if (unavailable)
            return fail(LauncherError::io_message("Secret Service: not available"));
        auto it = values.find(std::string(name));
        // A name never stored gives an empty optional rather than an error: "no key yet", not
        // "store broken".
        return it == values.end() ? std::nullopt : std::optional<std::string>(it->second);
    }
    Status store(std::string_view name, std::string_view, std::string_view value) override {
        if (unavailable)
            return fail(LauncherError::io_message("Secret Service: not available"));
        // Overwrites any earlier value under the name; the label argument is ignored.
        values[std::string(name)] = std::string(value);
        return {};
    }
};

} // namespace

TEST(DataProtection, SealsWithOneCachedKey) {
    auto store = std::make_shared<MemoryStore>();
    SecretServiceProtector protector(store);
    auto a = protector.protect("secret text");
    auto b = protector.protect("secret text");
    ASSERT_TRUE(a && b);
    EXPECT_NE(*a, *b); // fresh nonce each time
    EXPECT_EQ(a->find("secret text"), std::string::npos);
    EXPECT_EQ(*protector.unprotect(*a), "secret text");
    EXPECT_EQ(store->values.size(), 1u);
    EXPECT_EQ(store->lookups, 2); // the miss, the read-back after creating; then cached

    // Another process of the same user finds the key in the store.
    SecretServiceProtector later(store);
    // A new protector starts with an empty cache, so it must read the key the first one stored to
    // open b.
    EXPECT_EQ(*later.unprotect(*b), "secret text");
}

TEST(DataProtection, RefusesForeignOrDamagedData) {
    auto mine = std::make_shared<MemoryStore>();
    auto theirs = std::make_shared<MemoryStore>();
    SecretServiceProtector me(mine), other(theirs);
    auto sealed = *other.protect("x");
    std::string flipped = *me.protect("x");
    // Flips one bit of the last byte so the sealed bytes are damaged but keep their length.
    flipped.back() ^= 1;
    for (const auto& [name, bytes] :
         {std::pair<const char*, std::string>{"foreign", sealed}, {"flipped", flipped}, {"short", "short"}}) {
        SCOPED_TRACE(name);
        auto plain = me.unprotect(bytes);
        ASSERT_FALSE(plain);
        EXPECT_EQ(plain.error().kind(), LauncherError::Kind::Io);
    }
}

TEST(DataProtection, NoSecretServiceIsAnErrorNeverPlainText) {
    auto store = std::make_shared<MemoryStore>();
    store->unavailable = true;
    SecretServiceProtector protector(store);
    auto sealed = protector.protect("x");
    ASSERT_FALSE(sealed);
    EXPECT_EQ(sealed.error().kind(), LauncherError::Kind::Io);
    store->unavailable = false; // not cached as a failure
    EXPECT_TRUE(protector.protect("x"));
}

TEST(SecretService, StoresAndFindsInTheSessionKeyring) {
    SecretServiceStore store;
    auto missing = store.lookup("unit-test-missing");
    ASSERT_TRUE(missing) << missing.error().display();
    EXPECT_FALSE(*missing);
    ASSERT_TRUE(store.store("unit-test", "Velmora unit test", "value one"));
    ASSERT_TRUE(store.store("unit-test", "Velmora unit test", "value two"));
    EXPECT_EQ(store.lookup("unit-test")->value_or(""), "value two");

    // Each protector gets its own store object, so the second can only open the sealed text by
    // finding the key in the keyring.
    SecretServiceProtector protector(std::make_shared<SecretServiceStore>());
    auto sealed = protector.protect("tokens");
    ASSERT_TRUE(sealed) << sealed.error().display();
    SecretServiceProtector again(std::make_shared<SecretServiceStore>());
    EXPECT_EQ(again.unprotect(*sealed).value_or(""), "tokens");
}

TEST(SecretServiceDeathTest, WithoutABusIsAnIoError) {
    // The test's body runs in a child process, so the setenv below changes only the child's bus
    // address. Exit code 0 means protect failed with an Io error.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/velmora-bus", 1);
            SecretServiceProtector protector(std::make_shared<SecretServiceStore>());
            auto sealed = protector.protect("x");
            std::exit(!sealed && sealed.error().kind() == LauncherError::Kind::Io ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}
