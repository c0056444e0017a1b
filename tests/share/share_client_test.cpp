// The share-link record and client against the stand-in: how fields are read, what each request
// sends, and what the write streams tell.

#include "api/api.h"
#include "api/api_exception.h"
#include "models/json_read.h"
#include "share/share_client.h"
#include "support/stand_in.h"
#include "support/stand_in_shares.h"
#include "support/test_helpers.h"

#include <QJsonDocument>
#include <QSignalSpy>

#include <gtest/gtest.h>

namespace doz::test {
namespace share_client_test {

QJsonObject object(const char *json)
{
    // Text that does not parse gives an empty object and no error, so a typo in a literal shows up
    // only as missing fields.
    return QJsonDocument::fromJson(QByteArray(json)).object();
}

TEST(ShareLinkTest, FieldsAreReadByTheirRules)
{
    const ShareLink paused = ShareLink::fromJson(object(R"({"id": 5, "status": "paused", "thumb": "true"})"));
    EXPECT_EQ(paused.id, 5);
    // A status string the client does not know reads as off instead of failing the parse; a status
    // that is not a string does fail, as the last loop shows.
    EXPECT_EQ(paused.status, ShareStatus::off);
    // The string "true" is not a JSON boolean, so the flag stays false.
    EXPECT_FALSE(paused.thumb);
    EXPECT_EQ(paused.createdAt.time_since_epoch().count(), 0); // no "created_at": the epoch
    EXPECT_EQ(shareDateTime(paused.createdAt), QDateTime::fromMSecsSinceEpoch(0, Qt::UTC));

    const ShareLink full = ShareLink::fromJson(object(R"({"id": 9.7, "status": "active", "thumb": true,
        "protected": true, "expires_at": 90.5, "created_at": 1700000000, "count": 3.9, "bytes": -1,
        "kind": "album", "title": null, "bot_id": 202, "file_id": "f"})"));
    // Fractions are cut, not rounded: id 9.7 becomes 9, and count 3.9 below becomes 3.
    EXPECT_EQ(full.id, 9);
    EXPECT_EQ(full.status, ShareStatus::active);
    EXPECT_TRUE(full.thumb && full.isProtected && full.isAlbum());
    ASSERT_TRUE(full.expiresAt);
    // The server's times are in seconds and may have a fraction: 90.5 s times 1,000,000 is
    // 90,500,000.
    EXPECT_EQ(full.expiresAt->time_since_epoch().count(), 90'500'000); // microseconds
    EXPECT_EQ(full.createdAt.time_since_epoch().count(), 1'700'000'000'000'000);
    EXPECT_EQ(full.count, 3);
    EXPECT_EQ(full.bytes, std::nullopt);
    // A null title reads as an empty string, while the unusable byte count above reads as no
    // value.
    EXPECT_EQ(full.title, "");
    EXPECT_EQ(full.botId, 202);

    // Counts never fail: out of range, negative or not a number is none.
    for (const char *json : {R"({"count": 1e300})", R"({"count": -1})", R"({"count": "3"})", R"({"count": null})"})
        EXPECT_EQ(ShareLink::fromJson(object(json)).count, std::nullopt) << json;

    // Everything else of the wrong type, or a number that cannot be held, fails the parse.
    for (const char *json :
         {R"({"id": "7"})", R"({"id": 1e19})", R"({"id": -1e19})", R"({"expires_at": 1e300})",
          R"({"created_at": "yesterday"})", R"({"status": 1})", R"({"url": 3})", R"({"views": true})"})
        EXPECT_THROW(ShareLink::fromJson(object(json)), TypeError) << json;
}

// The server is declared first because the shares and the Api are both built from it; members are
// destroyed in reverse, so it also outlives them.
class ShareClientTest : public ::testing::Test {
protected:
    StandIn server;
    StandInShares shares{server};
    Api api{QUrl(server.origin())};

    // Searches from the newest request back, so it finds the latest one with this method even if
    // others followed. Gives an empty array when there is none.
    QByteArray lastTarget(const QByteArray &method) const
    {
        for (qsizetype i = server.requests().size() - 1; i >= 0; --i) {
            if (server.requests()[i].method == method)
                return server.requests()[i].target;
        }
        return {};
    }
    QJsonObject lastBody() const { return server.last().json().toObject(); }
};

TEST_F(ShareClientTest, ListPagesSendTheirTabAndBeforeAndSkipBadRows)
{
    for (qint64 id = 1; id <= 3; ++id)
        shares.add({.id = id, .chat = 200, .file = QStringLiteral("f%1").arg(id)});
    shares.add({.id = 4, .chat = 200, .file = "old", .status = "expired"});
    // Three active links against a page of two: the first page holds ids 3 and 2, and id 1 is left
    // over, which makes more true.
    shares.pageSize = 2;

    const ShareLinksPage first = await(shareLinks(api, ShareTab::active));
    EXPECT_EQ(lastTarget("GET"), "/api/v1/share-links?tab=active");
    ASSERT_EQ(first.links.size(), 2);
    EXPECT_EQ(first.links[0].id, 3); // newest first
    EXPECT_TRUE(first.more);

    const ShareLinksPage ended = await(shareLinks(api, ShareTab::ended, 120));
    EXPECT_EQ(lastTarget("GET"), "/api/v1/share-links?tab=ended&before=120");
    ASSERT_EQ(ended.links.size(), 1);
    EXPECT_FALSE(ended.more);

    // Two replies, used in turn by the two calls below. In the first, id "7" is a string, 5 is no
    // object, 1e19 does not fit a 64-bit id and 1e300 is no usable time, so only id 8 survives;
    // more is a string and reads as false. A bad row is skipped, but a missing list fails the
    // whole call.
    server.replace("GET", "/api/v1/share-links")
        .json(200, QJsonObject{{"links",
                                QJsonArray{QJsonObject{{"id", "7"}}, QJsonObject{{"id", 8}}, 5,
                                           QJsonObject{{"id", 1e19}}, QJsonObject{{"id", 9}, {"expires_at", 1e300}}}},
                               {"more", "true"}})
        .json(200, QJsonObject{{"more", true}});
    const ShareLinksPage skipped = await(shareLinks(api, ShareTab::active));
    ASSERT_EQ(skipped.links.size(), 1);
    EXPECT_EQ(skipped.links[0].id, 8);
    EXPECT_FALSE(skipped.more);
    EXPECT_THROW(await(shareLinks(api, ShareTab::active)), TypeError); // no "links"
}

TEST_F(ShareClientTest, LookupsEncodeTheFileIdAndTellNoLinkFromFailures)
{
    const QString odd = QStringLiteral("a+b&c=d é");
    shares.add({.id = 11, .chat = 200, .file = odd, .message = 41});
    const std::optional<ShareLink> found = await(shareLinkFor(api, 200, odd));
    ASSERT_TRUE(found);
    EXPECT_EQ(found->id, 11);
    EXPECT_EQ(server.last().queryItem("file_id"), odd);
    // Left bare, & and = would split the query and + could be read as a space, so they go out as
    // %26, %3D and %2B. The space becomes %20 and é its two UTF-8 bytes, %C3%A9.
    EXPECT_EQ(server.last().target, "/api/v1/share-links/for?bot_id=200&file_id=a%2Bb%26c%3Dd%20%C3%A9&album=0");

    EXPECT_EQ(await(shareLinkFor(api, 200, "other", true)), std::nullopt); // 404 "no_link"
    EXPECT_EQ(server.last().queryItem("album"), "1");
    // Each reply has only half of what means "no link": the right status with another code, then
    // the right code with another status. Both must throw, so a real failure is not taken for a
    // file without a link.
    server.replace("GET", "/api/v1/share-links/for")
        .json(404, QJsonObject{{"code", "not_found"}})
        .json(403, QJsonObject{{"code", "no_link"}});
    for (int status : {404, 403}) {
        try {
            await(shareLinkFor(api, 200, odd));
            ADD_FAILURE() << status;
        } catch (const ApiException &e) {
            EXPECT_EQ(e.status, status);
        }
    }

    // The pair is the chat and message given when link 11 was added.
    EXPECT_EQ(await(shareLinkWhere(api, 11)), std::pair(qint64(200), qint64(41)));
    EXPECT_EQ(server.last().path, "/api/v1/share-links/11/where");

    shares.add({.id = 12, .chat = 200, .file = "g"});
    EXPECT_EQ(await(sharedFiles(api)), (QSet<SharedFile>{{200, odd}, {200, "g"}}));
}

TEST_F(ShareClientTest, WritesSendExactlyTheFieldsGiven)
{
    const CreatedShareLink made = await(createShareLink(api, 200, "f1", false, std::nullopt, std::nullopt));
    // Password and expiry left unset are sent as explicit nulls, not dropped from the body.
    EXPECT_EQ(lastBody(), object(R"({"bot_id": 200, "file_id": "f1", "album": false, "password": null,
                                     "expires_days": null})"));
    EXPECT_FALSE(made.existing);
    const qint64 id = made.link.id;
    // The same file again gives back the link it already has, flagged as existing, though this
    // call sends a password and an expiry.
    EXPECT_TRUE(await(createShareLink(api, 200, "f1", false, QStringLiteral("mật khẩu"), 7)).existing);
    EXPECT_EQ(lastBody(), object(R"({"bot_id": 200, "file_id": "f1", "album": false, "password": "mật khẩu",
                                     "expires_days": 7})"));

    // Update fields are optionals within optionals. An unset outer one leaves the field out of the
    // body, as in the first case; a set outer one holding an empty inner one sends null; a value
    // is sent as it is.
    const struct {
        ShareLinkUpdate update;
        const char *body;
    } cases[] = {
        {{}, "{}"},
        {{.expiresDays = std::optional<int>()}, R"({"expires_days": null})"},
        {{.password = std::optional<QString>()}, R"({"password": null})"},
        {{.password = QStringLiteral("abcd"), .expiresDays = 30}, R"({"password": "abcd", "expires_days": 30})"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(await(updateShareLink(api, id, c.update)).id, id) << c.body;
        EXPECT_EQ(server.last().method, "PATCH");
        EXPECT_EQ(server.last().path, QStringLiteral("/api/v1/share-links/%1").arg(id));
        EXPECT_EQ(lastBody(), object(c.body)) << c.body;
    }

    await(turnOffShareLink(api, id));
    EXPECT_EQ(server.last().method, "DELETE");
    EXPECT_TRUE(server.last().body.isEmpty());
    await(shareLinkSeen(api, id));
    EXPECT_EQ(server.last().path, QStringLiteral("/api/v1/share-links/%1/seen").arg(id));
    EXPECT_TRUE(server.last().body.isEmpty());
}

TEST_F(ShareClientTest, StreamsTellChangesWritesAndSeenRequests)
{
    // Nobody read the streams: a create emits nothing and succeeds as usual.
    EXPECT_EQ(await(createShareLink(api, 200, "f0", false, std::nullopt, std::nullopt)).link.id, 1);
    // Creating a link must not bring the streams into being; only shareStreams does, and it
    // returns the same object on later calls.
    EXPECT_EQ(existingShareStreams(api), nullptr);

    ShareStreams *streams = shareStreams(api);
    ASSERT_EQ(shareStreams(api), streams);
    QSignalSpy changes(streams, &ShareStreams::changed);
    // The Pending handles are kept so that an outcome can be checked after the client call has
    // returned.
    QList<Pending> writes;
    QList<std::pair<qint64, Pending>> seen;
    QObject::connect(streams, &ShareStreams::writeRequested, streams, [&](Pending p) { writes.append(p); });
    QObject::connect(streams, &ShareStreams::seenRequested, streams, [&](qint64 id, Pending p) {
        seen.append({id, p});
    });

    // A refused create: no change, but the write listener sees the failure.
    shares.banned = true;
    EXPECT_THROW(await(createShareLink(api, 200, "f1", false, std::nullopt, std::nullopt)), ApiException);
    EXPECT_EQ(changes.count(), 0);
    ASSERT_EQ(writes.size(), 1);
    try {
        // The handle fails with the same error the caller got, even when waited on after the write
        // is over.
        await(writes[0].wait());
        ADD_FAILURE() << "the write's completion should fail";
    } catch (const ApiException &e) {
        EXPECT_EQ(e.status, 403);
        EXPECT_EQ(e.code, "share_banned");
    }

    // An update that succeeds: one write request (told as it starts) and one change.
    shares.banned = false;
    // Link 1 is the one created for f0 at the start; the refused create made none.
    await(updateShareLink(api, 1, {.expiresDays = 3}));
    EXPECT_EQ(writes.size(), 2);
    EXPECT_TRUE(writes[1].done());
    EXPECT_EQ(changes.count(), 1);

    // Turning off changes the links without a write request.
    await(turnOffShareLink(api, 1));
    EXPECT_EQ(changes.count(), 2);
    EXPECT_EQ(writes.size(), 2);

    // Marking a link as seen has a signal of its own and leaves the change count at 2.
    await(shareLinkSeen(api, 1));
    ASSERT_EQ(seen.size(), 1);
    EXPECT_EQ(seen[0].first, 1);
    EXPECT_TRUE(seen[0].second.done());
    EXPECT_EQ(changes.count(), 2);
}

} // namespace share_client_test
} // namespace doz::test
