// Session and account operations: the session token, the session check and the avatar catalogue.
#include "endpoint_test.h"

#include <gtest/gtest.h>

using namespace doz;
using namespace doz::test;

// Sign-in and registration treat the token alike: it is taken and announced when it is a string,
// before the user is read. A reply without a user thus fails with a TypeError and still leaves its
// token set.
TEST(EndpointAccount, SignInTakesTheTokenOnlyWhenItIsAText)
{
    struct Case {
        const char *name;
        QJsonObject reply;
        QString token;    // the token afterwards
        QStringList told; // what the token listener heard
        bool parseError;
    };
    // A number as the token is passed over without an error: the call succeeds, the token stays
    // empty and the listener hears nothing.
    const QList<Case> cases{
        {"text token", {{"token", "t1"}, {"user", user()}}, "t1", {"t1"}, false},
        {"number token", {{"token", 5}, {"user", user()}}, "", {}, false},
        {"token without user", {{"token", "t2"}}, "t2", {"t2"}, true},
    };
    StandIn server;
    for (const Case &c : cases) {
        for (const char *path : {"/api/v1/login", "/api/v1/register"}) {
            SCOPED_TRACE(std::string(c.name) + " " + path);
            server.clearRoutes();
            addRoutes(server, {{"POST", path, 200, c.reply}});
            // A fresh Api for each round starts without a token, so nothing carries over from the
            // reply before.
            Api api(QUrl(server.origin()));
            QStringList told;
            QObject::connect(&api, &Api::tokenChanged, [&](const QString &t) { told.append(t); });
            auto run = QLatin1String(path) == QLatin1String("/api/v1/login")
                           ? finish(api.login("an", "pw"))
                           : finish(api.registerAccount("an", "pw", "An", true));
            EXPECT_EQ(api.token, c.token);
            EXPECT_EQ(told, c.told);
            EXPECT_EQ(bool(run.errorAs<TypeError>()), c.parseError);
            // A call ends in either a value or an error, so the value is there exactly when
            // parsing went well.
            EXPECT_EQ(run.value.has_value(), !c.parseError);
        }
    }
    // A refused sign-in takes nothing, even when the error carries a token.
    server.clearRoutes();
    addRoutes(server, {{"POST", "/api/v1/login", 403, QJsonObject{{"token", "t3"}, {"error", "sai"}}}});
    Api api(QUrl(server.origin()));
    auto run = finish(api.login("an", "pw"));
    EXPECT_EQ(run.errorAs<ApiException>()->status, 403);
    EXPECT_EQ(api.token, "");
}

// Signing out has to work on the device even if the server never hears of it. The error still
// reaches the caller, but the token is gone by then.
TEST(EndpointAccount, LogoutForgetsTheTokenEvenWithoutAConnection)
{
    QString deadOrigin;
    {
        StandIn gone;
        // The server ends with this block, which leaves an origin where nothing answers.
        deadOrigin = gone.origin();
    }
    Api api{QUrl(deadOrigin)};
    api.token = "t";
    QStringList told;
    QObject::connect(&api, &Api::tokenChanged, [&](const QString &t) { told.append(t); });
    auto run = finish(api.logout());
    ASSERT_TRUE(run.errorAs<ApiException>());
    // Status 0 stands for no answer at all, as opposed to a refusal by the server.
    EXPECT_EQ(run.errorAs<ApiException>()->status, 0);
    EXPECT_EQ(api.token, "");
    EXPECT_EQ(told, QStringList{""});

    // Already signed out: the listener hears nothing, on failure or on success.
    finish(api.logout());
    StandIn server;
    addRoutes(server, {{"POST", "/api/v1/logout", 200, QJsonObject{}}});
    Api online{QUrl(server.origin())};
    QObject::connect(&online, &Api::tokenChanged, [&](const QString &t) { told.append(t); });
    EXPECT_FALSE(finish(online.logout()).error);
    EXPECT_EQ(told, QStringList{""});
}

// The token is dropped only once the server has confirmed the deletion; a wrong password must
// leave the user signed in.
TEST(EndpointAccount, RefusedDeletionKeepsTheSession)
{
    StandIn server;
    // The two replies are served in turn, the refusal to the first call and the success to the
    // second.
    server.on("DELETE", "/api/v1/account").json(403, QJsonObject{{"error", "sai mật khẩu"}}).json(200, QJsonObject{});
    auto api = apiFor(server);
    EXPECT_EQ(finish(api->deleteAccount("x")).errorAs<ApiException>()->status, 403);
    EXPECT_EQ(api->token, "own-token");
    EXPECT_FALSE(finish(api->deleteAccount("pw")).error);
    EXPECT_EQ(api->token, "");
}

TEST(EndpointAccount, SessionCheckReportsARefusedSessionAndSetsGroupFiles)
{
    StandIn server;
    QJsonObject withFiles = user();
    withFiles.insert("features", QJsonObject{{"group_files", true}});
    // One reply for each of the three calls below, in this order. The 503 stands between the
    // others to show that only a 401 takes the group files flag back.
    server.on("GET", "/api/v1/me")
        .json(200, QJsonObject{{"user", withFiles}})
        .json(503, QJsonObject{{"error", "bận"}})
        .json(401, QJsonObject{{"error", "hết phiên"}});
    auto api = apiFor(server);
    int refused = 0;
    QObject::connect(&*api, &Api::tokenRefused, [&] { ++refused; });

    auto ok = finish(api->me());
    // Two levels: the outer value says that the call came through, the inner one that there is a
    // signed-in user.
    ASSERT_TRUE(ok.value && *ok.value);
    EXPECT_TRUE(api->groupFiles);

    EXPECT_EQ(finish(api->me()).errorAs<ApiException>()->status, 503);
    EXPECT_TRUE(api->groupFiles) << "other failures leave the flag";

    // A 401 is an ordinary answer here, a value without a user, and not an exception as the 503
    // was.
    auto signedOut = finish(api->me());
    ASSERT_TRUE(signedOut.value);
    EXPECT_FALSE(*signedOut.value);
    EXPECT_FALSE(api->groupFiles);
    EXPECT_EQ(refused, 0) << "the session check never signs out by itself";
}

// The caller keeps the etag and passes it in. The result tells it whether to replace its copy, by
// a body, or to keep the one it has, by none.
TEST(EndpointAccount, AvatarCatalogueSendsTheEtagAndReadsNotModified)
{
    StandIn server;
    server.on("GET", "/api/v1/avatars/presets")
        .json(200, QJsonObject{{"presets", QJsonArray{"a"}}}, {{"ETag", "\"v2\""}})
        .reply(Reply::raw(304, {}, {}))
        .json(200, QJsonObject{{"presets", QJsonArray{}}})
        .json(401, QJsonObject{{"error", "hết phiên"}});
    auto api = apiFor(server);
    int refused = 0;
    QObject::connect(&*api, &Api::tokenRefused, [&] { ++refused; });

    auto fresh = finish(api->avatarCatalog(""));
    ASSERT_TRUE(fresh.value);
    // An empty etag means that there is no copy to compare with, so the header is left out and not
    // sent empty.
    EXPECT_FALSE(server.last().headers.has("if-none-match"));
    EXPECT_EQ(fresh.value->etag, "\"v2\"");
    EXPECT_EQ(fresh.value->body->value("presets").toArray().size(), 1);

    auto same = finish(api->avatarCatalog("\"v2\""));
    ASSERT_TRUE(same.value);
    EXPECT_EQ(server.last().header("if-none-match"), "\"v2\"");
    EXPECT_FALSE(same.value->body);
    // The 304 came without headers, so this is the etag the caller passed in, handed back for the
    // next request.
    EXPECT_EQ(same.value->etag, "\"v2\"");

    auto noTag = finish(api->avatarCatalog("\"v2\""));
    EXPECT_TRUE(noTag.value->body);
    // A full answer without an ETag clears the old one; keeping "v2" would tie it to a body it
    // does not belong to.
    EXPECT_EQ(noTag.value->etag, "");

    EXPECT_EQ(finish(api->avatarCatalog("")).errorAs<ApiException>()->status, 401);
    // The 401 is thrown to the caller, but this call does not announce the session as refused.
    EXPECT_EQ(refused, 0);
}

// Replies that lack a field or give it the wrong type are filled from defaults, except for the
// server list, where a missing list is an error.
TEST(EndpointAccount, RepliesWithDefaults)
{
    StandIn server;
    addRoutes(server, {{"PUT", "/api/v1/me/about", 200, QJsonObject{}},
                       {"GET", "/api/v1/privacy", 200, QJsonObject{{"privacy", QJsonArray{}}}},
                       {"PUT", "/api/v1/privacy", 200,
                        QJsonObject{{"privacy", QJsonObject{{"call", "nobody"}, {"read_receipts", "no"}}}}},
                       {"GET", "/api/v1/servers", 200, QJsonObject{}}});
    auto api = apiFor(server);
    // The reply is empty, so the text sent is taken as the result, with its outer spaces trimmed.
    EXPECT_EQ(*finish(api->putAbout("  chào  ")).value, "chào");
    // An array where an object belongs counts as no settings at all.
    EXPECT_EQ(*finish(api->privacy()).value, Privacy());
    Privacy changed = *finish(api->putPrivacy({{"call", "nobody"}})).value;
    EXPECT_EQ(changed.call, "nobody");
    // The text "no" is not a boolean, so it does not switch receipts off and the default stays;
    // the absent find setting becomes "everyone" in the same way.
    EXPECT_TRUE(changed.readReceipts);
    EXPECT_EQ(changed.find, "everyone");
    EXPECT_TRUE(finish(api->servers()).errorAs<TypeError>());
}
