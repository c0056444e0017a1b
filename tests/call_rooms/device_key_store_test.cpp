// The device key store over the real keychain-backed store with a keychain that fails by its
// answer, and over the tests' keyring.
#include "call_rooms/device_key_store.h"
#include "engine/clock.h"
#include "keyring/local_store_io.h"
#include "secure/log_capture.h"
#include "support/fake_keychain.h"
#include "support/test_helpers.h"
#include "support/test_keyring.h"

#include "bytes.h"
#include "device_key.h"

#include <QByteArray>
#include <QString>

#include <gtest/gtest.h>

#include <memory>
#include <optional>

namespace device_key_store_test {

using namespace doz;

namespace {

// Loads the device key through the store and compares what the caller gets with what ends up in
// the keychain. A first load makes a key and writes it, and the key is handed out only when the
// write succeeded. Stored text that is not a valid key is replaced, while a read that fails leaves
// the entry alone. The fakes can fail or hold their answers and they log their writes, which is
// how the order and the number of accesses are checked.
const QString kEntry = QString::fromLatin1(DeviceKeyStore::kEntry);

// The public key of a stored private key text.
QByteArray publicOf(const QString &stored)
{
    return dov::DeviceKeyPair::fromPrivate(dov::unB64u(stored)).publicKey();
}

// The order of the members matters: the store works on a view of the keychain and the key store on
// that store, so they are destroyed in reverse. The keychain stays at hand for the test to
// inspect.
struct DeviceKeys : ::testing::Test {
    ManualClock clock;
    ScopedClock scoped{clock};
    test::FakeKeychain keychain;
    KeychainStore store{std::make_unique<test::FakeKeychainView>(keychain)};
    std::shared_ptr<DeviceKeyStore> keys = createDeviceKeyStore(store);
};

} // namespace

TEST(DeviceKeyStoreKeyring, TwoFirstLoadsAtOnceMakeOneKey)
{
    test::TestKeyring keyring;
    keyring.holdReads = true;
    auto keys = createDeviceKeyStore(keyring);
    std::optional<QByteArray> first, second;
    // The key store is passed by value, so the coroutine's frame keeps it alive while it is
    // suspended.
    auto load = [](std::shared_ptr<DeviceKeyStore> k, std::optional<QByteArray> &out) -> QCoro::Task<> {
        const dov::DeviceKeyPair pair = co_await k->load();
        out = pair.publicKey();
    };
    auto a = load(keys, first);
    auto b = load(keys, second);
    // Both loads have started by now, yet one read is held: the second joins the first instead of
    // reading for itself.
    ASSERT_TRUE(test::spinUntil([&] { return keyring.heldCount() == 1; }));
    keyring.release();
    ASSERT_TRUE(test::spinUntil([&] { return first && second; }));
    EXPECT_EQ(*first, *second);
    ASSERT_EQ(keyring.writes.size(), 1);
    const QString stored = *keyring.value(kEntry);
    // 32 bytes are 256 bits, which take 43 base64url characters of 6 bits each without padding.
    EXPECT_EQ(stored.size(), 43);
    EXPECT_EQ(publicOf(stored), *first);
}

TEST_F(DeviceKeys, AFailedWriteFailsThatLoadAndTheNextLoadMakesANewKey)
{
    keychain.failWrites = true;
    EXPECT_THROW(test::await(keys->load()), DeviceKeyUnavailable);
    // The log counts the attempt although the write failed.
    ASSERT_EQ(keychain.writeLog.size(), 1);
    keychain.failWrites = false;
    const QByteArray loaded = test::await(keys->load()).publicKey();
    ASSERT_EQ(keychain.writeLog.size(), 2);
    // The key of the failed write is thrown away, not tried again.
    EXPECT_NE(keychain.writeLog[0], keychain.writeLog[1]);
    EXPECT_EQ(publicOf(keychain.items.value(kEntry)), loaded);
    // Cached from then on: the keychain is not asked again.
    const int asked = keychain.accesses();
    EXPECT_EQ(test::await(keys->load()).publicKey(), loaded);
    EXPECT_EQ(keychain.accesses(), asked);
}

TEST_F(DeviceKeys, AnUnreadableStoredKeyIsReplacedButAFailedReadFailsTheLoad)
{
    // 43 characters for 32 bytes, so adding "=" gives the 44 of the first case; 31 bytes give 42.
    const QString good = dov::b64u(QByteArray(32, '\x11'));
    struct Case {
        const char *name;
        QString stored;
        bool failRead;
    };
    for (const Case &c : {Case{"44 characters with padding", good + "=", false},
                          Case{"31 bytes", dov::b64u(QByteArray(31, '\x22')), false},
                          Case{"a failed read", dov::b64u(QByteArray(31, '\x22')), true}}) {
        SCOPED_TRACE(c.name);
        test::FakeKeychain keychain;
        keychain.items.insert(kEntry, c.stored);
        keychain.failReads = c.failRead;
        KeychainStore store(std::make_unique<test::FakeKeychainView>(keychain));
        auto keys = createDeviceKeyStore(store);
        test::LogCapture log;
        if (c.failRead) {
            EXPECT_THROW(test::await(keys->load()), DeviceKeyUnavailable);
            // A failed read does not tell whether a good key is stored, and writing a new one
            // could destroy it.
            EXPECT_EQ(keychain.writes, 0);
            EXPECT_EQ(keychain.items.value(kEntry), c.stored);
            continue;
        }
        const QByteArray loaded = test::await(keys->load()).publicKey();
        const QString replaced = keychain.items.value(kEntry);
        EXPECT_EQ(replaced.size(), 43);
        EXPECT_EQ(publicOf(replaced), loaded);
        EXPECT_EQ(log.count("zazazid: room device key: "), 1);
        // The replacement is logged once, with neither the old text nor the new private key in the
        // log.
        EXPECT_EQ(log.count(c.stored), 0);
        EXPECT_EQ(log.count(replaced), 0);
    }
}

} // namespace device_key_store_test
