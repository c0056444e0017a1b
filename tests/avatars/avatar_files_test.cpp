// Avatar keys, file names and addresses, and how a picture's bytes are found: the built-in asset,
// the copy on disk, or one bounded download that is shared, cached and given up when it stalls.
#include "avatar_fixture.h"

#include <QFile>
#include <QNetworkAccessManager>
#include <QNetworkReply>

using namespace doz;
using namespace doz::test;

namespace {

// Gives an empty array when the file cannot be opened, so callers check for that before comparing.
QByteArray assetBytes(const QString &id)
{
    QFile file(QStringLiteral(DOZ_SOURCE_DIR "/assets/avatars/") + id + ".png");
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// A body sent in chunks, so no length is announced before it.
Reply chunked(qint64 size)
{
    const QByteArray body(size, 'c');
    QByteArray wire;
    // Each chunk is its length in hexadecimal, a line break, the data and another line break; a
    // full one of 65536 bytes is announced as "10000". At 2 MiB the body makes 32 chunks, and one
    // byte more adds a 33rd of length 1. A chunk of length zero ends it.
    for (qint64 at = 0; at < size; at += 65536) {
        const QByteArray chunk = body.mid(at, 65536);
        wire += QByteArray::number(chunk.size(), 16) + "\r\n" + chunk + "\r\n";
    }
    wire += "0\r\n\r\n";
    return Reply::raw(200, wire, "image/jpeg", {{"Transfer-Encoding", "chunked"}});
}

} // namespace

TEST_F(AvatarTest, FileNamesAndAddresses)
{
    // The "p-" prefix decides the type: presets are PNG files, other keys JPEG files.
    EXPECT_EQ(avatarFileName("p-cat", 512), "p-cat-512.png");
    EXPECT_EQ(avatarFileName("K", 128), "K-128.jpg");
    EXPECT_EQ(avatarUrl("K", 128), QUrl(server.origin() + "/avatars/K-128.jpg"));
    EXPECT_EQ(avatarUrl("p-new", 512), QUrl(server.origin() + "/avatars/p-new-512.png"));
    EXPECT_EQ(presetAsset("p-fox"), "assets/avatars/fox.png");
    EXPECT_TRUE(isPresetAvatar("p-fox"));
    EXPECT_FALSE(isPresetAvatar("fox"));
    EXPECT_TRUE(isBundledPreset("p-fox"));
    // Only the leading "p-" is taken off, so an id with a dash of its own is still found.
    EXPECT_TRUE(isBundledPreset("p-vn-robot"));
    // Shaped like a preset but without a picture in the assets, so it has to be downloaded.
    EXPECT_FALSE(isBundledPreset("p-new"));
    EXPECT_FALSE(isBundledPreset("fox"));
    EXPECT_EQ(avatarFileName("", 128), "");
    // 128 characters is the longest key accepted; the next test shows 129 refused.
    EXPECT_EQ(avatarFileName(QString(128, 'a'), 128), QString(128, 'a') + "-128.jpg");
}

TEST_F(AvatarTest, KeysThatCouldLeaveTheFolderOrTheAddressGiveNothingAndSendNothing)
{
    // Covers separators, query and fragment marks, percent escapes, a leading dot, double dots
    // even inside a name, a space, a key of 129 characters and a letter outside ASCII.
    const QString refused[] = {"../x", "a/b",  "x?y", "x#y",  "%2e%2e",          ".x",
                               "a..b", "p-..", "a b", "a\\b", QString(129, 'a'), QStringLiteral("c\u00e1")};
    for (const QString &key : refused) {
        SCOPED_TRACE(key.toStdString());
        EXPECT_EQ(avatarFileName(key, 128), "");
        EXPECT_TRUE(avatarUrl(key, 128).isEmpty());
        EXPECT_FALSE(await(avatarBytes(key, 128)));
        EXPECT_FALSE(await(avatarPath(key)));
    }
    EXPECT_FALSE(await(avatarBytes("", 128)));
    // The refusal comes before network and disk are touched, which is what keeps a bad key from
    // reaching either.
    EXPECT_TRUE(server.requests().isEmpty());
    EXPECT_TRUE(filesOnDisk().isEmpty());
}

TEST_F(AvatarTest, ABuiltInPresetIsItsAssetWithoutRequestOrFile)
{
    const QByteArray fox = assetBytes("fox");
    ASSERT_FALSE(fox.isEmpty());
    EXPECT_EQ(await(avatarBytes("p-fox", 128)), fox);
    // The bundled picture serves both sizes, so the size asked for makes no difference here.
    EXPECT_EQ(await(avatarBytes("p-fox", 512)), fox);
    EXPECT_TRUE(server.requests().isEmpty());
    EXPECT_TRUE(filesOnDisk().isEmpty());
}

TEST_F(AvatarTest, APresetNotBuiltInIsDownloadedPlainlyAndKeptOnDisk)
{
    avatars.addPicture("p-new-128.png", "NEW PNG");
    EXPECT_EQ(await(avatarBytes("p-new", 128)), QByteArray("NEW PNG"));
    ASSERT_EQ(server.requests().size(), 1);
    const RecordedRequest &request = server.last();
    EXPECT_EQ(request.method, "GET");
    EXPECT_EQ(request.path, "/avatars/p-new-128.png");
    // Pictures are fetched without the account's authorization or the client header that this test
    // looks for.
    EXPECT_FALSE(request.headers.has("authorization"));
    EXPECT_FALSE(request.headers.has("x-zazazid-client"));
    EXPECT_EQ(await(readAvatarFile("p-new-128.png")), QByteArray("NEW PNG"));

    // Out of memory, the picture comes from disk.
    _forgetAvatarLoads();
    EXPECT_EQ(await(avatarBytes("p-new", 128)), QByteArray("NEW PNG"));
    EXPECT_EQ(server.requests().size(), 1);
}

TEST_F(AvatarTest, OnlyAStatus200WithOneTo2MiBIsAPicture)
{
    struct Case {
        QString key;
        Reply reply;
        bool kept;
    };
    // The limit is tried at its exact value and one byte above, both with an announced length and
    // in chunks, where the size shows only as the body comes in. An empty body and a 304 are
    // refused as well, since neither holds a picture.
    const Case cases[] = {
        {"full", Reply::raw(200, QByteArray(kAvatarMaxBytes, 'x'), "image/jpeg"), true},
        {"over", Reply::raw(200, QByteArray(kAvatarMaxBytes + 1, 'x'), "image/jpeg"), false},
        {"empty", Reply::raw(200, {}, "image/jpeg"), false},
        {"same", Reply::raw(304, {}, {}), false},
        {"gone", Reply::html404(), false},
        {"broken", Reply::raw(500, "no", "text/plain"), false},
        {"chunks", chunked(kAvatarMaxBytes), true},
        {"chunks-over", chunked(kAvatarMaxBytes + 1), false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.key.toStdString());
        server.on("GET", "/avatars/" + c.key + "-128.jpg").reply(c.reply);
        const std::optional<QByteArray> bytes = await(avatarBytes(c.key, 128));
        EXPECT_EQ(bytes.has_value(), c.kept);
        if (bytes) {
            EXPECT_EQ(bytes->size(), kAvatarMaxBytes);
            // Every byte equals the first, so no chunk length or line break has slipped into the
            // picture.
            EXPECT_EQ(bytes->count(bytes->front()), kAvatarMaxBytes);
        }
        // A refused answer must leave no file either, or a later request would find it on disk.
        EXPECT_EQ(filesOnDisk().contains(c.key + "-128.jpg"), c.kept);
    }
}

TEST_F(AvatarTest, TwoRequestsBeforeTheFirstAnswerShareOneDownload)
{
    Route &route = server.on("GET", "/avatars/S-128.jpg").stall(Reply::raw(200, "JPEG", "image/jpeg"));
    auto first = start(avatarBytes("S", 128));
    ASSERT_TRUE(server.waitForRequests(1));
    // Started once the server has the first request, so it meets a download already under way.
    auto second = start(avatarBytes("S", 128));
    spinOnce();
    // One held request was let go, although two callers are waiting for it.
    EXPECT_EQ(server.release(), 1);
    ASSERT_TRUE(spinUntil([&] { return first->done && second->done; }));
    EXPECT_EQ(*first->value, QByteArray("JPEG"));
    EXPECT_EQ(*second->value, QByteArray("JPEG"));
    EXPECT_EQ(route.hits(), 1);
    // Another size is another file.
    server.on("GET", "/avatars/S-512.jpg").raw(200, "BIG", "image/jpeg");
    EXPECT_EQ(await(avatarBytes("S", 512)), QByteArray("BIG"));
}

TEST_F(AvatarTest, AFailedLoadIsTriedAgainAtTheNextRequest)
{
    // Answers are used in order: the failure, then the picture. The third call is served from what
    // was kept, which leaves two hits.
    Route &route = server.on("GET", "/avatars/F-128.jpg").raw(503, "busy").raw(200, "JPEG", "image/jpeg");
    EXPECT_FALSE(await(avatarBytes("F", 128)));
    EXPECT_EQ(await(avatarBytes("F", 128)), QByteArray("JPEG"));
    EXPECT_EQ(await(avatarBytes("F", 128)), QByteArray("JPEG"));
    EXPECT_EQ(route.hits(), 2);
}

TEST_F(AvatarTest, The201stFileEvictsTheLeastRecentlyUsed)
{
    // The loop runs to the limit inclusive, so one picture more than memory can hold is prepared:
    // n0 to n200.
    for (int i = 0; i <= kAvatarCacheEntries; ++i)
        avatars.addPicture(QStringLiteral("n%1-128.jpg").arg(i), "J" + QByteArray::number(i));
    for (int i = 0; i < kAvatarCacheEntries; ++i)
        ASSERT_TRUE(await(avatarBytes(QStringLiteral("n%1").arg(i), 128)));
    ASSERT_EQ(avatars.pictureRequests(), kAvatarCacheEntries);
    EXPECT_EQ(await(avatarBytes("n0", 128)), QByteArray("J0")); // held: moved to the end
    // After n0 was used again, n1 is the oldest entry, and it is the one that the 201st file
    // pushes out.
    ASSERT_TRUE(await(avatarBytes("n200", 128)));
    ASSERT_EQ(avatars.pictureRequests(), kAvatarCacheEntries + 1);

    // With the disk copies gone, only a request shows what memory lost.
    ASSERT_TRUE(QDir(avatarCacheDir()).removeRecursively());
    EXPECT_EQ(await(avatarBytes("n0", 128)), QByteArray("J0"));
    EXPECT_EQ(avatars.pictureRequests(), kAvatarCacheEntries + 1);
    EXPECT_EQ(await(avatarBytes("n1", 128)), QByteArray("J1"));
    EXPECT_EQ(avatars.pictureRequests(), kAvatarCacheEntries + 2);
}

TEST_F(AvatarTest, MemoryHoldsAtMost32MiBOfPictures)
{
    // 32 MiB / 2 MiB = 16 pictures fit, plus one: 17 in all, m0 to m16, and the last one pushes
    // out m0.
    const int count = int(kAvatarCacheBytes / kAvatarMaxBytes) + 1;
    for (int i = 0; i < count; ++i) {
        avatars.addPicture(QStringLiteral("m%1-128.jpg").arg(i), QByteArray(kAvatarMaxBytes, char('a' + i)));
        ASSERT_TRUE(await(avatarBytes(QStringLiteral("m%1").arg(i), 128)));
    }
    ASSERT_TRUE(QDir(avatarCacheDir()).removeRecursively());
    const int before = avatars.pictureRequests();
    // m1 has to be asked for before m0. It is the oldest entry still held, so loading m0 again
    // first would push it out and the check would fail.
    EXPECT_TRUE(await(avatarBytes("m1", 128)));
    EXPECT_EQ(avatars.pictureRequests(), before);
    EXPECT_TRUE(await(avatarBytes("m0", 128)));
    EXPECT_EQ(avatars.pictureRequests(), before + 1);
}

TEST_F(AvatarTest, ADownloadWithoutAnswerOrUnfinishedIsGivenUpAndTriedAgain)
{
    // No answer at all: given up after 20 s.
    server.on("GET", "/avatars/Q-128.jpg").stall(Reply::raw(200, "late", "image/jpeg")).raw(200, "JPEG", "image/jpeg");
    auto silent = start(avatarBytes("Q", 128));
    ASSERT_TRUE(server.waitForRequests(1));
    // One millisecond before the limit the load is still waiting; the next one ends it.
    clock.advance(kAvatarAnswerMs - 1);
    spinOnce();
    EXPECT_FALSE(silent->done);
    clock.advance(1);
    ASSERT_TRUE(spinUntil([&] { return silent->done; }));
    EXPECT_FALSE(*silent->value);
    EXPECT_EQ(await(avatarBytes("Q", 128)), QByteArray("JPEG"));

    // An answer whose body stops: given up after 30 s in all.
    server.on("GET", "/avatars/W-128.jpg")
        .stallMidBody(Reply::raw(200, QByteArray(1000, 'w'), "image/jpeg"), 10)
        .raw(200, "JPEG", "image/jpeg");
    auto stuck = start(avatarBytes("W", 128));
    // The count covers the whole test: two requests for Q and this one for W.
    ASSERT_TRUE(server.waitForRequests(3));
    // The answer's headers have reached the client.
    ASSERT_TRUE(spinUntil([] {
        // The clock is moved by hand and does not wait for the network. If it advanced before the
        // status had arrived, the download would end at the answer limit and the limit for the
        // whole would go untested.
        for (const QNetworkReply *reply : avatarNetwork().findChildren<QNetworkReply *>()) {
            if (reply->isRunning() && reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).isValid())
                return true;
        }
        return false;
    }));
    // The answer limit passes without effect, since an answer has begun. The remaining 30 - 20 =
    // 10 s then reach the limit for the whole download.
    clock.advance(kAvatarAnswerMs);
    spinOnce();
    EXPECT_FALSE(stuck->done);
    clock.advance(kAvatarDownloadMs - kAvatarAnswerMs);
    ASSERT_TRUE(spinUntil([&] { return stuck->done; }));
    EXPECT_FALSE(*stuck->value);
    // The 10 bytes that did arrive are not kept as a picture.
    EXPECT_FALSE(filesOnDisk().contains("W-128.jpg"));
    EXPECT_EQ(await(avatarBytes("W", 128)), QByteArray("JPEG"));
    // Every timer is disarmed, after downloads that succeeded as well as those given up.
    EXPECT_EQ(clock.armedCount(), 0);
}

TEST_F(AvatarTest, ThePathOfThe128PixelFile)
{
    avatars.addPicture("K-128.jpg", "K JPEG");
    // Asking for the path downloads the picture if needed and answers with the place of its copy
    // on disk.
    EXPECT_EQ(await(avatarPath("K")), avatarCacheDir() + "/K-128.jpg");
    EXPECT_EQ(await(readAvatarFile("K-128.jpg")), QByteArray("K JPEG"));
    // A built-in preset is written out for whoever needs a file.
    EXPECT_EQ(await(avatarPath("p-fox")), avatarCacheDir() + "/p-fox-128.png");
    EXPECT_EQ(await(readAvatarFile("p-fox-128.png")), assetBytes("fox"));
    EXPECT_FALSE(await(avatarPath("missing")));
    EXPECT_FALSE(await(avatarPath("")));
}
