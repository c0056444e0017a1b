// Frame encryption against known answers of Python's hashlib and cryptography
// (tests/support/room_vectors.py), and the rules of the key table: one derivation per key text, IVs
// that never repeat, nothing sent without a key, and what incoming frames pass or are dropped.

#include "call_rooms/room_key_provider.h"
#include "media_room/frame_cryptor.h"
#include "support/test_helpers.h"

#include "base/debug_log.h"

#include <QByteArray>
#include <QList>
#include <QProcess>
#include <QRandomGenerator>
#include <QSet>
#include <QStringList>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace doz {
namespace {

using test::await;
using test::spinUntil;
using ::testing::ElementsAre;

// The last two characters, a1 and b2, are how the state test below names an identity.
const QString kAnh = QStringLiteral("p_00000000000000a1");
const QString kBinh = QStringLiteral("p_00000000000000b2");
// The room key of 32 bytes 0x42, as the room loads it: unpadded base64url.
const QString kText = QString::fromLatin1(
    QByteArray(32, 0x42).toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
// Same form and length as kText but other bytes, so it gives a valid key that does not open
// kText's frames.
const QString kOtherText = QString::fromLatin1(
    QByteArray(32, 0x17).toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));

// The encrypted frame, or an empty array when the cryptor refuses. The two cannot be mixed up,
// since even the shortest sealed frame carries the overhead.
QByteArray sealed(FrameCryptor &cryptor, const QByteArray &frame, std::uint32_t ssrc = 1, std::uint32_t rtpTime = 2)
{
    // encrypt() writes into the caller's buffer, which must hold the frame and kOverhead more; the
    // size it returns then trims the buffer.
    QByteArray out(frame.size() + qsizetype(FrameCryptor::kOverhead), '\0');
    const std::optional<std::size_t> size = cryptor.encrypt(reinterpret_cast<const std::uint8_t *>(frame.constData()),
                                                            std::size_t(frame.size()), ssrc, rtpTime,
                                                            reinterpret_cast<std::uint8_t *>(out.data()));
    if (!size)
        return QByteArray();
    out.truncate(qsizetype(*size));
    return out;
}

// The frame passed on, or none when it was dropped.
std::optional<QByteArray> opened(FrameCryptor &cryptor, const QString &from, const QByteArray &frame)
{
    // The frame's own size is enough, because opening only takes bytes away.
    QByteArray out(frame.size(), '\0');
    const std::optional<std::size_t> size = cryptor.decrypt(
        *cryptor.participant(from), reinterpret_cast<const std::uint8_t *>(frame.constData()),
        std::size_t(frame.size()), reinterpret_cast<std::uint8_t *>(out.data()));
    if (!size)
        return std::nullopt;
    out.truncate(qsizetype(*size));
    return out;
}

// A global, because the debug sink is a plain function that cannot carry a test's state. Whoever
// uses it clears it first.
QStringList g_derivations;

void captureDerivations(const QString &line)
{
    g_derivations << line;
}

TEST(FrameCryptorTest, TheFrameKeyAndTheFrameLayoutAreThePeersOnes)
{
    EXPECT_EQ(kText, QStringLiteral("QkJCQkJCQkJCQkJCQkJCQkJCQkJCQkJCQkJCQkJCQkI"));
    EXPECT_EQ(FrameCryptor::deriveFrameKey(kText).toHex(), "f9525a36b1e7ebd19796cb0e31c0705f");

    FrameCryptor cryptor;
    await(cryptor.setKey(kAnh, 1, kText));
    // Read from the left: fc in the clear, 4 encrypted bytes, a 16-byte tag, the 12-byte IV a0 to
    // ab, then the IV length 0c and the key index 01. That is 35 bytes for a frame of 5.
    const QByteArray known = QByteArray::fromHex(
        "fce3840e0c3a2b719583811e10b40191511991d61fa0a1a2a3a4a5a6a7a8a9aaab0c01");
    EXPECT_EQ(opened(cryptor, kAnh, known), QByteArray::fromHex("fc01020304"));

    // The IV is the SSRC, the RTP time and the frame's count: the first frame counts 0.
    cryptor.setSender(kAnh);
    cryptor.setCurrentIndex(1);
    // The end shows how the IV is built: a0a1a2a3 is the SSRC, a4a5a6a7 the RTP time, 00000000 the
    // count, followed by 0c and 01.
    EXPECT_EQ(sealed(cryptor, QByteArray::fromHex("fc01020304"), 0xa0a1a2a3, 0xa4a5a6a7).toHex(),
              "fc7720299965461e4ad3168bae456cc04246e87fd7a0a1a2a3a4a5a6a7000000000c01");
}

TEST(FrameCryptorTest, OneKeyTextForThirtyTwoIdentitiesIsDerivedOnce)
{
    g_derivations.clear();
    setDebugPrintSink(&captureDerivations);
    FrameCryptor cryptor;
    QStringList identities;
    // Hexadecimal padded to 16 digits, so 17 becomes p_0000000000000011.
    for (int i = 0; i < 32; ++i)
        identities << QStringLiteral("p_%1").arg(i, 16, 16, QLatin1Char('0'));
    // Half of them asked for while the first derivation still runs, half after it.
    int done = 0;
    // Takes the identity by value so that the coroutine keeps its own copy while it is suspended.
    // The lambda itself must outlive its tasks, as they reach cryptor and done through its
    // captures.
    auto load = [&](QString identity) -> QCoro::Task<> {
        co_await cryptor.setKey(identity, 3, kText);
        ++done;
    };
    // The tasks are kept and not awaited one by one, so all 16 requests are open together and have
    // to share one derivation.
    std::vector<QCoro::Task<>> running;
    for (int i = 0; i < 16; ++i)
        running.push_back(load(identities[i]));
    ASSERT_TRUE(spinUntil([&] { return done == 16; }, 10000));
    for (int i = 16; i < 32; ++i)
        await(cryptor.setKey(identities[i], 3, kText));
    // Delivers the lines still queued before the sink is taken away; otherwise the count below
    // could miss a derivation.
    flushDebugPrint();
    setDebugPrintSink(nullptr);
    EXPECT_EQ(g_derivations.filter(QStringLiteral("frame key derived")).size(), 1)
        << g_derivations.join('\n').toStdString();

    FrameCryptor sender;
    // Derives once more, but after the count was checked and the sink removed.
    sender.setFrameKey(kAnh, 3, FrameCryptor::deriveFrameKey(kText));
    sender.setSender(kAnh);
    sender.setCurrentIndex(3);
    const QByteArray frame = sealed(sender, QByteArray::fromHex("78aabbcc"));
    for (const QString &identity : std::as_const(identities)) {
        EXPECT_EQ(cryptor.getLatestIndex(identity), 3);
        // One frame opens under all 32 names: the identity picks the key and takes no part in the
        // encryption.
        EXPECT_EQ(opened(cryptor, identity, frame), QByteArray::fromHex("78aabbcc")) << identity.toStdString();
    }
}

TEST(FrameCryptorTest, TenThousandFramesKeepTheirTocAndNeverRepeatAnIv)
{
    FrameCryptor cryptor;
    // Slot 0 without a call to setCurrentIndex: a new cryptor sends with index 0, which the
    // trailer check 0c00 below confirms.
    cryptor.setFrameKey(kAnh, 0, FrameCryptor::deriveFrameKey(kText));
    cryptor.setSender(kAnh);
    // A fixed seed gives the same frames on each run, so a failure can be repeated.
    QRandomGenerator random(7);
    QSet<QByteArray> ivs;
    QList<QPair<QByteArray, QByteArray>> sample;
    for (int i = 0; i < 10'000; ++i) {
        // 40 to 160 bytes, as bounded(121) gives 0 to 120.
        QByteArray frame(40 + int(random.bounded(121)), '\0');
        for (char &c : frame)
            c = char(random.bounded(256));
        // DTX keeps the RTP time still over many frames; the IV must differ all the same.
        const QByteArray out = sealed(cryptor, frame, 0x1234, std::uint32_t(i / 50) * 960);
        // 16 bytes of tag, 12 of IV and 2 of trailer: 40 bytes become 70.
        ASSERT_EQ(out.size(), frame.size() + 30);
        EXPECT_EQ(out[0], frame[0]);
        EXPECT_EQ(out.right(2), QByteArray::fromHex("0c00"));
        // The IV ends just before the two trailer bytes, so it starts 14 from the end.
        ivs.insert(out.mid(out.size() - 14, 12));
        // Keeps 50 of the 10,000 frames for the helper.
        if (i % 200 == 0)
            sample.append({frame, out});
    }
    // The set drops duplicates, so a single repeated IV would leave it short.
    EXPECT_EQ(ivs.size(), 10'000);

    // The sampled frames are opened by a separate implementation in Python, so a mistake made the
    // same way in encrypt() and decrypt() would still show. It reads one frame in hex per line and
    // answers with one line each, in the same order.
    QProcess helper;
    helper.start(QStringLiteral(DOZ_PYTHON),
                 {QStringLiteral(DOZ_SOURCE_DIR "/tests/support/room_vectors.py"), QStringLiteral("--frames"), kText});
    ASSERT_TRUE(helper.waitForStarted());
    for (const auto &[frame, out] : std::as_const(sample))
        helper.write(out.toHex() + '\n');
    // Ends the helper's input, so that it can finish.
    helper.closeWriteChannel();
    ASSERT_TRUE(helper.waitForFinished(20000));
    const QList<QByteArray> lines = helper.readAllStandardOutput().trimmed().split('\n');
    // Checked before the loop, which indexes lines by the sample's positions.
    ASSERT_EQ(lines.size(), sample.size()) << helper.readAllStandardError().toStdString();
    for (qsizetype i = 0; i < sample.size(); ++i)
        EXPECT_EQ(lines[i], sample[i].first.toHex());
}

TEST(FrameCryptorTest, NothingLeavesWithoutAKeyAtTheSendIndex)
{
    FrameCryptor cryptor;
    cryptor.setFrameKey(kAnh, 1, FrameCryptor::deriveFrameKey(kText));
    const QByteArray frame = QByteArray::fromHex("fc0102");
    EXPECT_TRUE(sealed(cryptor, frame).isEmpty()) << "no sender yet";
    cryptor.setSender(kAnh);
    cryptor.setCurrentIndex(2);
    EXPECT_TRUE(sealed(cryptor, frame).isEmpty()) << "no key at slot 2";
    // Keys are found by identity and slot together, so the other identity's key in slot 2 does not
    // help this sender.
    cryptor.setFrameKey(kBinh, 2, FrameCryptor::deriveFrameKey(kText));
    EXPECT_TRUE(sealed(cryptor, frame).isEmpty()) << "slot 2 holds another identity's key";
    cryptor.setCurrentIndex(1);
    // The 3 bytes of the frame and 30 of overhead: the refusals before did no lasting harm.
    EXPECT_EQ(sealed(cryptor, frame).size(), 33);
}

TEST(FrameCryptorTest, IncomingFramesPassOrAreDroppedAndEachChangeIsToldOnce)
{
    FrameCryptor sender;
    sender.setFrameKey(kAnh, 5, FrameCryptor::deriveFrameKey(kText));
    sender.setSender(kAnh);
    sender.setCurrentIndex(5);
    // 34 bytes. Each bad frame below is this one with a single byte altered, so each fails for one
    // reason.
    const QByteArray good = sealed(sender, QByteArray::fromHex("fc0a0b0c"));

    FrameCryptor cryptor;
    QStringList told;
    cryptor.onState = [&](const QString &identity, FrameCryptorState state) {
        told << QStringLiteral("%1 %2").arg(identity.right(2)).arg(int(state));
    };
    cryptor.setServerTrailer(QByteArrayLiteral("dozsif"));
    cryptor.setFrameKey(kAnh, 5, FrameCryptor::deriveFrameKey(kText));
    cryptor.setFrameKey(kAnh, 6, FrameCryptor::deriveFrameKey(kOtherText));

    QByteArray otherIndex = good;
    // Slot 6 does hold a key, only not the one the frame was sealed with.
    otherIndex[otherIndex.size() - 1] = 6;
    QByteArray tampered = good;
    // Byte 2 lies in the encrypted part; byte 0 is the one that travels in the clear.
    tampered[2] = char(tampered[2] ^ 1);
    QByteArray longIv = good;
    longIv[longIv.size() - 2] = 13;
    QByteArray index16 = good;
    index16[index16.size() - 1] = 16;
    // Slot 7 was never given a key, so this must be told as missingKey and not as a failed
    // decryption.
    QByteArray missing = good;
    missing[missing.size() - 1] = 7;
    const struct {
        const char *what;
        QByteArray frame;
        // No value means the frame was dropped; an empty array means that an empty frame was
        // passed on. The order of the cases matters, because the states told at the end depend on
        // it.
        std::optional<QByteArray> passed;
    } cases[] = {
        {"empty", QByteArray(), QByteArray()},
        {"the server's own", QByteArrayLiteral("\xf8\xff\xfe") + "dozsif", QByteArrayLiteral("\xf8\xff\xfe")},
        {"good", good, QByteArray::fromHex("fc0a0b0c")},
        {"too short", good.right(30), std::nullopt},
        {"index 16", index16, std::nullopt},
        {"IV of 13", longIv, std::nullopt},
        {"tampered", tampered, std::nullopt},
        {"another slot's key", otherIndex, std::nullopt},
        {"no key at the slot", missing, std::nullopt},
        {"good again", good, QByteArray::fromHex("fc0a0b0c")},
    };
    // The five bad frames in a row, from the too short one (30 bytes, the bare overhead) to the
    // one under another slot's key, give a single decryptionFailed.
    for (const auto &c : cases)
        EXPECT_EQ(opened(cryptor, kAnh, c.frame), c.passed) << c.what;
    const auto ok = int(FrameCryptorState::ok);
    const auto failed = int(FrameCryptorState::decryptionFailed);
    const auto noKey = int(FrameCryptorState::missingKey);
    ASSERT_TRUE(spinUntil([&] { return told.size() >= 4; }));
    // One more turn of the event loop, so that an unwanted fifth report would arrive before the
    // list is compared.
    test::spinOnce();
    EXPECT_THAT(told, ElementsAre(QStringLiteral("a1 %1").arg(ok), QStringLiteral("a1 %1").arg(failed),
                                  QStringLiteral("a1 %1").arg(noKey), QStringLiteral("a1 %1").arg(ok)));
}

TEST(FrameCryptorTest, KeysAtTwoSlotsBothDecryptWhileTheSendIndexSwitches)
{
    // The room's provider over the sender's cryptor: its own latest index follows the epoch switched to.
    auto inner = std::make_unique<FrameCryptor>();
    // Taken before the move: room owns the cryptor from then on, and the pointer holds as long as
    // room lives.
    FrameCryptor *sending = inner.get();
    // The callback given to room reads this by reference, so changing it here changes the epoch
    // room sees.
    std::int64_t committed = 1;
    RoomKeyProvider room(std::move(inner), kAnh, [&] { return committed; });
    sending->setSender(kAnh, &room);
    await(room.setKey(kAnh, 1, kText));
    await(room.setKey(kAnh, 2, kOtherText));
    // Loading epoch 2's key does not move the sender off epoch 1 before the switch.
    room.setCurrentIndex(1);
    const QByteArray before = sealed(*sending, QByteArray::fromHex("fc0102"));
    committed = 2;
    room.setCurrentIndex(2);
    const QByteArray after = sealed(*sending, QByteArray::fromHex("fc0304"));
    ASSERT_FALSE(before.isEmpty());
    ASSERT_FALSE(after.isEmpty());
    // The last byte names the slot the frame was sealed with, which shows that the sender moved
    // only with the switch.
    EXPECT_EQ(before.back(), 1);
    EXPECT_EQ(after.back(), 2);

    FrameCryptor receiving;
    // Both keys are loaded before any frame arrives; each frame's own index byte then picks the
    // slot, so no switch is needed on this side.
    await(receiving.setKey(kAnh, 1, kText));
    await(receiving.setKey(kAnh, 2, kOtherText));
    EXPECT_EQ(opened(receiving, kAnh, before), QByteArray::fromHex("fc0102"));
    EXPECT_EQ(opened(receiving, kAnh, after), QByteArray::fromHex("fc0304"));
    EXPECT_EQ(opened(receiving, kAnh, before), QByteArray::fromHex("fc0102")) << "a late frame of the old epoch";
}

} // namespace
} // namespace doz
