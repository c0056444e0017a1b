// The one client of writes: the desktop's SOCKS5 proxy, kept-alive connections, and a write that is
// never sent a second time by the transport.
#include "socks_forwarder.h"
#include "test_api.h"

#include "support/stand_in.h"

#include <QNetworkProxy>

#include <gtest/gtest.h>

using doz::Api;
using doz::ApiException;
using doz::test::apiError;
using doz::test::await;
using doz::test::SocksForwarder;
using doz::test::spinUntil;
using doz::test::StandIn;
using doz::test::TestApi;

namespace write_transport_test {

const QJsonObject kSentText{{"id", 5}, {"text", "hi"}};

// The application's proxy for the length of a test.
struct ApplicationProxy {
    explicit ApplicationProxy(const QNetworkProxy &proxy) { QNetworkProxy::setApplicationProxy(proxy); }
    ~ApplicationProxy() { QNetworkProxy::setApplicationProxy(QNetworkProxy::NoProxy); }
};

} // namespace write_transport_test

using write_transport_test::ApplicationProxy;
using write_transport_test::kSentText;

TEST(WriteTransport, SignInTextAndUploadGoThroughTheDesktopsSocksProxy)
{
    StandIn server;
    server.on("POST", "/api/v1/login")
        .json(200, QJsonObject{{"token", "t1"}, {"user", QJsonObject{{"id", 7}, {"username", "an"}, {"name", "An"}}}});
    server.on("POST", "/api/v1/chats/9/messages").json(200, QJsonObject{{"message", kSentText}});
    server.on("PUT", "/up/1").raw(200, "ok");
    SocksForwarder socks;
    ApplicationProxy proxy(QNetworkProxy(QNetworkProxy::Socks5Proxy, QStringLiteral("127.0.0.1"), socks.port()));

    // A name only the proxy can look up (Qt never sends loopback addresses through a proxy).
    const QString origin = QStringLiteral("http://doz-stand-in.test:%1").arg(server.port());
    TestApi api{QUrl(origin)};
    await(api.login("an", "pw"));
    EXPECT_EQ(await(api.sendText(9, "hi")), kSentText);
    QList<qint64> progress;
    const doz::RawResponse upload = await(
        api.uploadBytes("PUT", QUrl(origin + "/up/1"), "tik", {},
                        {.bytes = QByteArray(300'000, 'u'), .onBytesSent = [&](qint64 sent) { progress << sent; }}));
    EXPECT_EQ(upload.status, 200);
    EXPECT_EQ(progress, (QList<qint64>{262'144, 300'000}));

    EXPECT_EQ(socks.requestLines(),
              (QList<QByteArray>{"POST /api/v1/login", "POST /api/v1/chats/9/messages", "PUT /up/1"}));
    ASSERT_FALSE(socks.destinations.isEmpty());
    EXPECT_EQ(socks.destinations.first(), QStringLiteral("doz-stand-in.test:%1").arg(server.port()));
    EXPECT_EQ(server.requests().size(), 3);
    EXPECT_EQ(server.last().header("authorization"), "DOZ-Upload tik");
}

TEST(WriteTransport, TenTextsInARowShareOneConnection)
{
    StandIn server;
    server.on("POST", "/api/v1/chats/9/messages").json(200, QJsonObject{{"message", kSentText}});
    TestApi api{QUrl(server.origin())};
    for (int i = 0; i < 10; ++i)
        EXPECT_EQ(await(api.sendText(9, QStringLiteral("text %1").arg(i))), kSentText);
    EXPECT_EQ(server.requests().size(), 10);
    EXPECT_EQ(server.acceptedConnections(), 1);
}

TEST(WriteTransport, AConnectionResetAfterTheWriteLeftFailsOnceAndIsNeverSentAgain)
{
    // Every write method, on a kept-alive connection that dies before any byte of the answer.
    for (const QByteArray method : {"POST", "PUT", "DELETE"}) {
        SCOPED_TRACE(method.constData());
        StandIn server;
        server.on("POST", "/api/v1/warm").json(200, QJsonObject());
        server.on(method, "/api/v1/write").reset().json(200, QJsonObject());
        TestApi api{QUrl(server.origin())};
        int transportFailures = 0;
        QObject::connect(&api, &Api::transportFailure, [&] { ++transportFailures; });
        await(api._send("POST", "/api/v1/warm"));

        const ApiException failed = apiError(api._send(method, "/api/v1/write", {.body = QJsonObject{{"n", 1}}}));
        EXPECT_EQ(failed.status, 0);
        EXPECT_FALSE(failed.rejectedBeforeWrite);
        EXPECT_EQ(transportFailures, 1);
        EXPECT_EQ(server.acceptedConnections(), 1); // the write went out on the kept connection

        // Nothing goes out again on its own: the next request is the caller's own next attempt.
        await(api._send("POST", "/api/v1/warm"));
        EXPECT_EQ(server.requests(method, "/api/v1/write").size(), 1);
        EXPECT_EQ(server.requests().size(), 3);
    }
}
