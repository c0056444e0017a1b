// Raw uploads on the client of writes: progress, the upload ticket, abortive sockets, proxies.
#include "socks_forwarder.h"
#include "test_api.h"

#include "engine/clock.h"
#include "api/raw_upload_client.h"
#include "support/test_helpers.h"

#include <QNetworkReply>
#include <QSslSocket>
#include <QTcpServer>
#include <QTcpSocket>

#include <gtest/gtest.h>

#include <sys/socket.h>

using doz::Api;
using doz::test::await;
using doz::test::spinUntil;
using doz::test::TestApi;

namespace {

// A loopback TCP server that records every byte it gets. It answers `answer` once a whole request
// (head and Content-Length body) is in, and plays an HTTP proxy's part for CONNECT when asked.
class RawServer : public QObject {
public:
    QByteArray answer; // empty: never answer
    // When set, a CONNECT is answered with 200 and the bytes that follow are only recorded.
    bool actAsTunnel = false;
    bool listening = false;
    // One entry for each connection, in order of acceptance; `sockets` uses the same index. Tests
    // read it with value(0), which gives an empty array while nobody has connected.
    QList<QByteArray> received;
    // QPointer turns null once a socket is deleted, so the list holds no dangling pointers.
    QList<QPointer<QTcpSocket>> sockets;

    explicit RawServer(const QHostAddress &address = QHostAddress(QHostAddress::LocalHost))
    {
        // No port is given, so the system picks a free one; port() tells which.
        listening = server.listen(address);
        connect(&server, &QTcpServer::newConnection, this, [this] {
            // One newConnection signal may stand for several waiting connections, so the queue is
            // drained.
            while (QTcpSocket *socket = server.nextPendingConnection()) {
                // The index is taken before the append and captured by value, which ties this
                // socket to its entry for good.
                const int index = int(received.size());
                received.append(QByteArray());
                sockets.append(socket);
                connect(socket, &QTcpSocket::readyRead, this, [this, socket, index] { onData(socket, index); });
            }
        });
    }
    quint16 port() const { return server.serverPort(); }
    QString url(const QString &path) const { return QStringLiteral("http://127.0.0.1:%1%2").arg(port()).arg(path); }

private:
    // TCP may split a request anywhere, so each call adds to what came before and judges the whole
    // buffer again.
    void onData(QTcpSocket *socket, int index)
    {
        QByteArray &in = received[index];
        in += socket->readAll();
        // The CONNECT head stays at the front of the buffer, so without the `tunnelled` set each
        // later chunk would get another 200. What the client sends through the tunnel is appended
        // behind that head.
        if (actAsTunnel && in.startsWith("CONNECT ") && in.contains("\r\n\r\n") && !tunnelled.contains(index)) {
            tunnelled.insert(index);
            socket->write("HTTP/1.1 200 Connection established\r\n\r\n");
            return;
        }
        const qsizetype headEnd = in.indexOf("\r\n\r\n");
        if (answer.isEmpty() || headEnd < 0 || answered.contains(index))
            return;
        // A request without Content-Length counts as complete at the end of its head.
        qint64 length = 0;
        // Splitting at the line feed leaves a carriage return on each line, which trimmed()
        // removes. The 15 skipped characters are the length of "content-length:".
        for (const QByteArray &line : in.left(headEnd).split('\n')) {
            if (line.toLower().startsWith("content-length:"))
                length = line.mid(15).trimmed().toLongLong();
        }
        // The 4 is the blank line that ends the head. With headEnd at 100 and a length of 5, the
        // answer waits until 109 bytes are in.
        if (in.size() - headEnd - 4 < length)
            return;
        // Marked before writing, so that further data on this connection cannot bring a second
        // answer.
        answered.insert(index);
        socket->write(answer);
        // Qt sends what is still waiting to be written before it closes, so the answer is not cut
        // off.
        socket->disconnectFromHost();
    }

    QTcpServer server;
    QSet<int> tunnelled;
    QSet<int> answered;
};

// Turns the outcome of an upload into plain variables that a test can poll while the event loop
// spins. Both references are written when the task ends, so the caller's variables must live until
// then.
QCoro::Task<> run(QCoro::Task<doz::RawResponse> task, std::optional<doz::RawResponse> &out, QString &failure)
{
    try {
        out = co_await std::move(task);
    } catch (const doz::TransportError &e) {
        // TransportError is caught ahead of std::exception so that an abort can be told from a
        // failed connection.
        failure = e.isAbort() ? QStringLiteral("aborted") : QStringLiteral("transport");
    } catch (const std::exception &e) {
        failure = QString::fromUtf8(e.what());
    }
}

// A PUT of body to url through the HTTP proxy at proxy.
std::unique_ptr<QNetworkReply> putThroughProxy(doz::RawUploadClient &client, const RawServer &proxy, const char *url,
                                               const QByteArray &body, const QByteArray &authorization = {})
{
    client.setProxy(QNetworkProxy(QNetworkProxy::HttpProxy, QStringLiteral("127.0.0.1"), proxy.port()));
    doz::OutgoingRequest out;
    out.request = QNetworkRequest(QUrl(QString::fromLatin1(url)));
    // Without an authorization argument the header is left out altogether, not sent empty.
    if (!authorization.isEmpty())
        out.request.setRawHeader("Authorization", authorization);
    out.method = "PUT";
    out.body = body;
    // The caller owns the reply, and it must be released before the client passed in goes away, as
    // the tests do by declaring the client first.
    return std::unique_ptr<QNetworkReply>(client.send(out));
}

} // namespace

TEST(RawUpload, ReportsEachSliceSendsTheTicketAndReturnsAnyStatus)
{
    RawServer server;
    // An error status with a header and a body: the upload must hand all three back as a response,
    // not throw.
    server.answer = "HTTP/1.1 409 Conflict\r\nUpload-Offset: 5\r\nContent-Length: 2\r\n\r\nno";
    TestApi api(QUrl(server.url("")));
    const QByteArray bytes(600'000, 'x');
    QList<qint64> progress;
    std::optional<doz::RawResponse> response;
    QString failure;
    auto task = run(
        api.uploadBytes(
            "PUT", QUrl(server.url("/up/1")), "tik-1", {},
            {.bytes = bytes, .onBytesSent = [&](qint64 sent) { progress << sent; }, .range = "bytes 0-599999/600000"}),
        response, failure);
    // Waiting for either outcome lets a failed upload end the wait at once, and the next assertion
    // then prints its reason.
    ASSERT_TRUE(spinUntil([&] { return response || !failure.isEmpty(); }));
    ASSERT_TRUE(response) << failure.toStdString();
    EXPECT_EQ(response->status, 409);
    EXPECT_EQ(response->header("upload-offset"), "5");
    EXPECT_EQ(response->body, "no");
    // Progress is cumulative and comes in slices of 262,144 bytes: two full ones make 524,288, and
    // the last 75,712 bring it to 600,000.
    EXPECT_EQ(progress, (QList<qint64>{262'144, 524'288, 600'000}));

    const QByteArray request = server.received.value(0);
    const QByteArray head = request.left(request.indexOf("\r\n\r\n"));
    EXPECT_TRUE(head.startsWith("PUT /up/1 HTTP/1.1\r\n")) << head.constData();
    EXPECT_TRUE(head.contains("\r\nAuthorization: DOZ-Upload tik-1\r\n"));
    EXPECT_TRUE(head.contains("\r\nContent-Range: bytes 0-599999/600000\r\n"));
    // The upload carries its ticket but not this client header.
    EXPECT_FALSE(head.contains("X-ZAZAzid-Client"));
    // Subtracting the head and its 4-byte separator leaves the body, which must have arrived
    // whole.
    EXPECT_EQ(request.size() - head.size() - 4, 600'000);
    EXPECT_EQ(api.inFlightCount(), 0);
}

TEST(RawUpload, HasNoHeaderDeadlineAndAbortsWithTheClientsError)
{
    doz::ManualClock clock;
    // The manual clock is in place before the client exists, so ten minutes can pass without
    // waiting.
    doz::ScopedClock scoped(clock);
    RawServer server; // never answers
    TestApi api(QUrl(server.url("")));
    int transportFailures = 0;
    QList<std::pair<bool, bool>> results;
    QObject::connect(&api, &Api::transportFailure, [&] { ++transportFailures; });
    QObject::connect(&api, &Api::requestResult, [&](bool success, bool degraded) {
        results.append({success, degraded});
    });
    std::optional<doz::RawResponse> response;
    QString failure;
    auto task = run(api.uploadBytes("HEAD", QUrl(server.url("/up/2")), "tik", {}), response, failure);
    // The request must be on the wire before the clock moves, or the test would say nothing about
    // waiting for an answer.
    ASSERT_TRUE(spinUntil([&] { return server.received.value(0).contains("\r\n\r\n"); }));
    clock.advance(10 * 60'000);
    // One turn of the event loop gives a deadline, if there were one, the chance to fire.
    doz::test::spinOnce();
    EXPECT_TRUE(failure.isEmpty());
    EXPECT_EQ(api.inFlightCount(), 1);

    api.abortRequests();
    ASSERT_TRUE(spinUntil([&] { return !failure.isEmpty(); }));
    EXPECT_EQ(failure, "aborted");
    // An abort asked for by the client is no sign of a bad connection: it raises no
    // transportFailure, yet it still reports one unsuccessful, not degraded result.
    EXPECT_EQ(transportFailures, 0);
    EXPECT_EQ(results, (QList<std::pair<bool, bool>>{{false, false}}));
}

TEST(RawUpload, SocketsCloseAbortively)
{
    RawServer server;
    doz::RawUploadClient client;
    doz::OutgoingRequest out;
    out.request = QNetworkRequest(QUrl(server.url("/up/3")));
    out.method = "PUT";
    out.body = QByteArray("abc");
    std::unique_ptr<QNetworkReply> reply(client.send(out));
    // The socket is a child of the reply and must be there as soon as send() returns.
    QAbstractSocket *socket = reply->findChild<QAbstractSocket *>();
    ASSERT_TRUE(socket);
    // Once the body has arrived the socket is surely connected, so its descriptor is valid for
    // getsockopt.
    ASSERT_TRUE(spinUntil([&] { return server.received.value(0).endsWith("abc"); }));
    struct linger value {};
    socklen_t size = sizeof value;
    ASSERT_EQ(::getsockopt(int(socket->socketDescriptor()), SOL_SOCKET, SO_LINGER, &value, &size), 0);
    // Linger switched on with a time of zero makes close() reset the connection and drop unsent
    // data, instead of delivering it in the background.
    EXPECT_EQ(value.l_onoff, 1);
    EXPECT_EQ(value.l_linger, 0);
    reply->abort();
    EXPECT_EQ(reply->error(), QNetworkReply::OperationCanceledError);
}

TEST(RawUpload, HttpsThroughAProxyIsTunnelledNeverSentInTheClear)
{
    RawServer proxy;
    proxy.actAsTunnel = true;
    doz::RawUploadClient client;
    std::unique_ptr<QNetworkReply> reply = putThroughProxy(client, proxy, "https://uploads.example:8443/up/4",
                                                           "private bytes", "DOZ-Upload secret-ticket");

    // After the tunnel is up the client starts TLS with the upload host itself.
    ASSERT_TRUE(spinUntil([&] {
        // The buffer starts with the CONNECT head, so the wait is for at least one byte beyond its
        // blank line.
        const QByteArray got = proxy.received.value(0);
        return got.indexOf("\r\n\r\n") > 0 && got.size() > got.indexOf("\r\n\r\n") + 4;
    }));
    const QByteArray got = proxy.received.value(0);
    EXPECT_TRUE(got.startsWith("CONNECT uploads.example:8443 HTTP/1.1\r\n")) << got.left(80).constData();
    EXPECT_EQ(got.at(got.indexOf("\r\n\r\n") + 4), char(0x16)); // a TLS handshake record
    // The search covers the CONNECT head as well as the tunnelled bytes: the proxy may learn the
    // host and port, but neither the ticket nor the body.
    EXPECT_FALSE(got.contains("secret-ticket"));
    EXPECT_FALSE(got.contains("private bytes"));

    proxy.sockets.value(0)->abort(); // no real upload host behind this proxy
    ASSERT_TRUE(spinUntil([&] { return reply->isFinished(); }));
    EXPECT_NE(reply->error(), QNetworkReply::NoError);
}

TEST(RawUpload, AnIpv6LiteralGoesInBracketsInHostAndConnect)
{
    // Through an HTTP proxy the literal only travels in CONNECT: no IPv6 loopback is needed.
    RawServer proxy;
    proxy.actAsTunnel = true;
    doz::RawUploadClient tunnelled;
    std::unique_ptr<QNetworkReply> proxied = putThroughProxy(tunnelled, proxy, "https://[::1]:8443/up/6", "abc");
    ASSERT_TRUE(spinUntil([&] { return proxy.received.value(0).contains("\r\n\r\n"); }));
    // Without brackets the colons of the address could not be told from the one before the port.
    // The Host line of the CONNECT needs them too.
    EXPECT_TRUE(proxy.received.value(0).startsWith("CONNECT [::1]:8443 HTTP/1.1\r\nHost: [::1]:8443\r\n"))
        << proxy.received.value(0).left(80).constData();
    proxy.sockets.value(0)->abort();
    ASSERT_TRUE(spinUntil([&] { return proxied->isFinished(); }));

    RawServer server{QHostAddress(QHostAddress::LocalHostIPv6)};
    // Only the direct upload needs an IPv6 loopback; the proxy half has already been checked when
    // the test is skipped here.
    if (!server.listening)
        GTEST_SKIP() << "this machine has no IPv6 loopback";
    server.answer = "HTTP/1.1 204 No Content\r\nContent-Length: 0\r\n\r\n";
    // The address is built by hand because url() is fixed to 127.0.0.1.
    TestApi api(QUrl(QStringLiteral("http://[::1]:%1").arg(server.port())));
    std::optional<doz::RawResponse> response;
    QString failure;
    auto task = run(api.uploadBytes("PUT", QUrl(QStringLiteral("http://[::1]:%1/up/7").arg(server.port())), "tik", {},
                                    {.bytes = QByteArray("abc")}),
                    response, failure);
    ASSERT_TRUE(spinUntil([&] { return response || !failure.isEmpty(); }));
    ASSERT_TRUE(response) << failure.toStdString();
    EXPECT_EQ(response->status, 204);
    const QByteArray request = server.received.value(0);
    EXPECT_TRUE(request.contains(QByteArray("\r\nHost: [::1]:") + QByteArray::number(server.port()) + "\r\n"))
        << request.left(request.indexOf("\r\n\r\n")).constData();
}

TEST(RawUpload, HttpsThroughASocksProxyNamesTheHostAndRunsTlsWithIt)
{
    RawServer upstream; // the upload host as the proxy reaches it
    doz::test::SocksForwarder socks;
    doz::RawUploadClient client;
    client.setProxy(QNetworkProxy(QNetworkProxy::Socks5Proxy, QStringLiteral("127.0.0.1"), socks.port()));
    doz::OutgoingRequest out;
    out.request = QNetworkRequest(QUrl(QStringLiteral("https://uploads.example:%1/up/6").arg(upstream.port())));
    out.request.setRawHeader("Authorization", "DOZ-Upload secret-ticket");
    out.method = "PUT";
    out.body = QByteArray("private bytes");
    std::unique_ptr<QNetworkReply> reply(client.send(out));

    ASSERT_TRUE(spinUntil([&] { return !upstream.received.value(0).isEmpty(); }));
    // The proxy must be given the host name, not an address looked up locally. Comparing the whole
    // list also shows that just one connection was asked for.
    EXPECT_EQ(socks.destinations, QStringList{QStringLiteral("uploads.example:%1").arg(upstream.port())});
    const QByteArray got = upstream.received.value(0);
    // The forwarder keeps the SOCKS exchange to itself, so the first byte seen upstream is already
    // the client's TLS.
    EXPECT_EQ(got.at(0), char(0x16)); // a TLS handshake record, straight from the client
    EXPECT_FALSE(got.contains("secret-ticket"));
    EXPECT_FALSE(got.contains("private bytes"));

    upstream.sockets.value(0)->abort(); // no real upload host here
    ASSERT_TRUE(spinUntil([&] { return reply->isFinished(); }));
    EXPECT_NE(reply->error(), QNetworkReply::NoError);
}

TEST(RawUpload, PlainHttpThroughAProxyUsesTheAbsoluteTarget)
{
    RawServer proxy;
    // A 204 has no body by definition, so the reply can finish without a Content-Length.
    proxy.answer = "HTTP/1.1 204 No Content\r\n\r\n";
    TestApi api(QUrl("http://own.example"));
    doz::RawUploadClient client;
    QNetworkProxy settings(QNetworkProxy::HttpProxy, QStringLiteral("127.0.0.1"), proxy.port());
    client.setProxy(settings);
    doz::OutgoingRequest out;
    out.request = QNetworkRequest(QUrl(QStringLiteral("http://uploads.example/up/5?x=1")));
    out.method = "PUT";
    out.body = QByteArray("b");
    std::unique_ptr<QNetworkReply> reply(client.send(out));
    ASSERT_TRUE(spinUntil([&] { return reply->isFinished(); }));
    EXPECT_EQ(reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), 204);
    // A plain HTTP proxy learns the destination from the request line, so it carries the full URL
    // with its query and no CONNECT comes first.
    EXPECT_TRUE(proxy.received.value(0).startsWith("PUT http://uploads.example/up/5?x=1 HTTP/1.1\r\n"));
}
