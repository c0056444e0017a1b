// Paths, identifiers and small conversions of the server client.
#include "test_api.h"

#include "api/ticket_box.h"

#include <QRegularExpression>

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using doz::Api;
using doz::ApiPath;
using doz::test::TestApi;

// Whether a part is encoded depends on its type: a QString appended to an ApiPath counts as one
// variable segment and is percent-encoded, while a string literal goes in as it stands.
TEST(ApiPath, VariableSegmentsAreEncodedLiteralsAreNot)
{
    // A slash inside a segment must not start a new one, and "." or ".." left bare could be
    // resolved away as relative steps. A percent sign is encoded again, so "%2F" becomes "%252F"
    // and a single decoding gives back the original. Letters outside ASCII go byte by byte in
    // UTF-8, so "é" becomes "%C3%A9".
    struct Case {
        QString segment;
        QString encoded;
    } cases[] = {
        {"a/b", "a%2Fb"},
        {"..", "%2E%2E"},
        {".", "%2E"},
        {"x y?#", "x%20y%3F%23"},
        {"é", "%C3%A9"},
        {"%2F", "%252F"},
        {"plain-id_1.~", "plain-id_1.~"},
    };
    for (const auto &c : cases) {
        const ApiPath path = ApiPath("/api/v1/uploads/") + c.segment + "/ticket";
        EXPECT_EQ(path.encoded(), "/api/v1/uploads/" + c.encoded + "/ticket") << c.segment.toStdString();
    }
    // Numbers are appended in decimal with their minus sign kept, which negative chat ids need.
    EXPECT_EQ((ApiPath("/a/") + qint64(-42)).encoded(), "/a/-42");
}

TEST(ApiPath, EncodedSegmentSurvivesIntoTheUrl)
{
    TestApi api(QUrl("http://127.0.0.1:8080"));
    // The "%2F" made by ApiPath must not be decoded or encoded a second time when the QUrl is
    // built. In the query, "&" and "=" inside the value are escaped, or "x&y=z" would read as two
    // parameters.
    const QUrl url = api._u(ApiPath("/api/v1/chats/1/uploads/") + QString("a/b") + "/ticket", {{"q", "x&y=z"}});
    EXPECT_EQ(url.toEncoded(), "http://127.0.0.1:8080/api/v1/chats/1/uploads/a%2Fb/ticket?q=x%26y%3Dz");
    // The third argument replaces the scheme of the origin, and an empty query leaves no "?"
    // behind.
    EXPECT_EQ(api._u("/api/v1/me", {}, "ws").toString(), "ws://127.0.0.1:8080/api/v1/me");
    EXPECT_EQ(Api(QUrl("https://node.example")).fileUrl("f/1", true).toString(QUrl::FullyEncoded),
              "https://node.example/api/v1/files/f%2F1?thumb=1");
}

TEST(ApiIdentity, ChatPathPersonAndScope)
{
    Api api(QUrl("http://h"));
    api.accountId = 7;
    // The account's own id is put among the people on purpose, so that membership alone cannot
    // decide the path.
    api.people->insert(7);
    api.people->insert(12);
    struct Case {
        qint64 id;
        // Ids below -kGroupIdBase are groups, numbered by their distance from it: -1000000000005
        // gives group 5. The base itself would give group 0, so it falls through to the plain chat
        // path.
        QString path;
    } cases[] = {
        {12, "/api/v1/people/12"},
        {7, "/api/v1/chats/7"}, // the own account is never a person chat
        {3, "/api/v1/chats/3"},
        {-Api::kGroupIdBase - 5, "/api/v1/groups/5"},
        {-Api::kGroupIdBase, "/api/v1/chats/-1000000000000"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(api.chatPath(c.id).encoded(), c.path) << c.id;
    EXPECT_EQ(api._forBoth(12, true), (QJsonObject{{"for", "both"}}));
    EXPECT_EQ(api._forBoth(12, false), (QJsonObject{{"for", "me"}}));
    // Chat 3 is not a known person, so no scope is sent even when both sides are asked for.
    EXPECT_TRUE(api._forBoth(3, true).isEmpty());
}

TEST(ApiIdentity, ClientIdsShareTheDeviceId)
{
    const QRegularExpression form("^[0-9a-f]{8}_[0-9a-f]{8}$");
    const QString a = Api::newClientId();
    const QString b = Api::newClientId();
    EXPECT_TRUE(form.match(a).hasMatch()) << a.toStdString();
    EXPECT_TRUE(form.match(b).hasMatch()) << b.toStdString();
    // Nine characters cover the eight hex digits of the device id and the underscore; only the
    // part after them differs between two calls.
    EXPECT_EQ(a.left(9), Api::deviceId() + "_");
    EXPECT_EQ(b.left(9), a.left(9));
    EXPECT_NE(a, b);
    EXPECT_EQ(Api::caps(), "people,callsmic,groupcall");
}

TEST(ApiIdentity, NodeClientCopiesSettingsButNotTheSession)
{
    Api own(QUrl("http://own"));
    own.accountId = 9;
    own.groupFiles = true;
    own.token = "secret";
    int results = 0;
    QObject::connect(&own, &Api::requestResult, [&](bool, bool) { ++results; });
    int refusals = 0;
    QObject::connect(&own, &Api::tokenRefused, [&] { ++refusals; });
    auto node = own.at("https://node.example:8443");
    EXPECT_EQ(node->origin, QUrl("https://node.example:8443"));
    EXPECT_TRUE(node->tickets);
    // This compares pointers, not contents: both clients look at one set of people, so a person
    // added through either is known to both.
    EXPECT_EQ(node->people, own.people);
    EXPECT_EQ(node->accountId, 9);
    EXPECT_TRUE(node->groupFiles);
    // The session token belongs to the own origin and must not travel to another host.
    EXPECT_TRUE(node->token.isEmpty());
    emit node->tokenRefused();
    EXPECT_EQ(refusals, 0); // a node's refusal is not passed on
    emit node->requestResult(true, false);
    // Results of a node do reach the own client's listeners, unlike its token refusals.
    EXPECT_EQ(results, 1);
    EXPECT_TRUE(own._bearerSession());
    EXPECT_FALSE(node->_bearerSession());
    EXPECT_TRUE(node->imageHeaders().isEmpty()); // no ticket fetched yet
    EXPECT_EQ(own.imageHeaders(), (doz::HeaderList{{"Authorization", "Bearer secret"}}));
}

TEST(ApiIdentity, AddressesWithoutARequest)
{
    Api api(QUrl("http://h:81"));
    // The whole link becomes the single value of "u"; an unescaped "&d" would end it early.
    EXPECT_EQ(api.linkImageUrl("https://x.y/a?b=c&d").toString(QUrl::FullyEncoded),
              "http://h:81/api/v1/linkimage?u=https%3A%2F%2Fx.y%2Fa%3Fb%3Dc%26d");
    EXPECT_EQ(api.speechUrl(4, "s/1", 2, std::nullopt, true).toString(QUrl::FullyEncoded),
              "http://h:81/api/v1/chats/4/speech/s%2F1/2?format=m4a");
    // An explicit format wins over the m4a that the last argument otherwise selects. With neither,
    // as in the next check, no format is sent.
    EXPECT_EQ(api.speechUrl(4, "s", 0, QString("ogg"), true).toString(QUrl::FullyEncoded),
              "http://h:81/api/v1/chats/4/speech/s/0?format=ogg");
    EXPECT_EQ(api.speechUrl(4, "s", 0).toString(QUrl::FullyEncoded), "http://h:81/api/v1/chats/4/speech/s/0");
    EXPECT_EQ(api.voiceSampleUrl("a b").toString(QUrl::FullyEncoded), "http://h:81/api/v1/voices/a%20b/sample");
}

TEST(SecondsToMs, RoundsAndStaysInRange)
{
    EXPECT_EQ(doz::secondsToMs(1.0), 1000);
    // The product is 1700000000234.6, so rounding gives 235 where truncation would give 234.
    EXPECT_EQ(doz::secondsToMs(1700000000.2346), 1700000000235);
    EXPECT_EQ(doz::secondsToMs(-1.5), -1500);
    // Huge finite values are clamped before they become integers, since converting an out-of-range
    // double is undefined in C++. NaN and infinity are not clamped but give a false result.
    EXPECT_EQ(doz::secondsToMs(1e300), 8'640'000'000'000'000);
    EXPECT_EQ(doz::secondsToMs(-1e300), -8'640'000'000'000'000);
    EXPECT_FALSE(doz::secondsToMs(std::nan("")));
    EXPECT_FALSE(doz::secondsToMs(std::numeric_limits<double>::infinity()));
}

TEST(RejectedBeforeWrite, FollowsTheServerSignals)
{
    const QByteArray maintenance = "DOZ Chat đang bảo trì vài phút, ứng dụng sẽ tự kết nối lại.";
    const QJsonObject moving{{"error", "Bot đang chuyển sang máy chủ khác, thử lại sau vài giây."}};
    const QJsonObject closed{{"error", "Máy chủ vùng này chưa mở."}};
    // The same maintenance text can arrive inside a JSON description instead of as the plain body,
    // and must be recognised there too.
    const QJsonObject wrapped{{"ok", false}, {"error_code", 503}, {"description", QString::fromUtf8(maintenance)}};
    const doz::HeaderList retry{{"Retry-After", "5"}};
    // Header names and the no-store directive match in any letter case, and the directive may
    // stand in a list.
    const doz::HeaderList retryNoStore{{"retry-after", "5"}, {"Cache-Control", "private, No-Store"}};
    const doz::HeaderList retryPrivate{{"retry-after", "5"}, {"cache-control", "private"}};
    struct Case {
        const char *name;
        int status;
        doz::HeaderList headers;
        QJsonObject body;
        QByteArray text;
        // 521 and 522 are enough by themselves. A 503 needs a non-empty Retry-After and a known
        // message, and the maintenance text also needs no-store. The same text on a 500 does not
        // count.
        bool rejected;
    } cases[] = {
        {"521", 521, {}, {}, {}, true},
        {"522", 522, {}, {}, {}, true},
        {"502", 502, retry, {}, {}, false},
        {"moving with retry", 503, retry, moving, {}, true},
        {"closed with retry", 503, retry, closed, {}, true},
        {"closed without retry", 503, {}, closed, {}, false},
        {"closed with empty retry", 503, {{"retry-after", ""}}, closed, {}, false},
        {"maintenance text, no-store", 503, retryNoStore, {}, maintenance, true},
        {"maintenance text, private", 503, retryPrivate, {}, maintenance, false},
        {"maintenance wrapped, no-store", 503, retryNoStore, wrapped, {}, true},
        {"other text, no-store", 503, retryNoStore, {}, "busy", false},
        {"maintenance text on 500", 500, retryNoStore, {}, maintenance, false},
    };
    for (const auto &c : cases)
        EXPECT_EQ(TestApi::_rejectedBeforeWrite(c.status, c.headers, c.body, c.text), c.rejected) << c.name;
}

TEST(ApiUploads, FilesToGroupsNeedTheFeature)
{
    TestApi api(QUrl("http://h"));
    const qint64 group = -Api::kGroupIdBase - 1;
    // A try block is used instead of EXPECT_THROW because the fields of the exception are checked
    // as well.
    try {
        api._checkFileSendAllowed(group);
        FAIL() << "no error";
    } catch (const doz::ApiException &e) {
        EXPECT_EQ(e.status, 400);
        EXPECT_EQ(e.code, "group_files_unsupported");
        EXPECT_EQ(e.message, "Nhóm chưa gửi được ảnh, video hay tệp.");
        EXPECT_FALSE(e.rejectedBeforeWrite);
    }
    // A positive id is not a group, so the missing feature does not matter for it.
    EXPECT_NO_THROW(api._checkFileSendAllowed(5));
    api.groupFiles = true;
    EXPECT_NO_THROW(api._checkFileSendAllowed(group));
}
