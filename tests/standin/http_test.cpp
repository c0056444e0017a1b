// The stand-in's HTTP side, observed by a real QNetworkAccessManager (and a raw socket where the
// client library would hide what is on the wire).
#include "support/stand_in.h"
#include "support/test_helpers.h"

#include <QHttpMultiPart>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QTcpSocket>
#include <QUrlQuery>

#include <gtest/gtest.h>

#include <memory>

using doz::test::Reply;
using doz::test::spinUntil;
using doz::test::StandIn;

namespace {

// TEST_F builds a new fixture for each test, so scripted routes and recorded requests never carry
// over. The manager is declared after the server and so destroyed before it, and replies held in a
// test body go before both.
struct Http : ::testing::Test {
    StandIn server;
    QNetworkAccessManager nam;

    // The caller owns the reply. It makes progress only while the event loop turns, so pass it to
    // finish() or spin on a condition of its own.
    std::unique_ptr<QNetworkReply> get(const QString &pathAndQuery)
    {
        return std::unique_ptr<QNetworkReply>(nam.get(QNetworkRequest(QUrl(server.url(pathAndQuery)))));
    }
    // Finished includes failed: a true result says only that the exchange is over, so callers
    // check the status or the error afterwards.
    static bool finish(QNetworkReply *reply, int ms = 5000)
    {
        return spinUntil([reply] { return reply->isFinished(); }, ms);
    }
    // One full exchange on another connection: the event loop has turned many times by its end.
    void roundTrip()
    {
        // A manager of its own keeps the probe off the connections of the fixture's manager, where
        // a stalled reply may still be waiting.
        QNetworkAccessManager probe;
        // No test scripts "/probe". The 404 it gets is good enough, since finish() counts any
        // ended exchange.
        std::unique_ptr<QNetworkReply> reply(probe.get(QNetworkRequest(QUrl(server.url("/probe")))));
        // ASSERT_TRUE leaves only this helper. The calling test carries on after a failure here.
        ASSERT_TRUE(finish(reply.get()));
    }
    // Gives 0 when no HTTP status line arrived, because the attribute is then an invalid variant.
    static int status(QNetworkReply *reply)
    {
        return reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    }
};

TEST_F(Http, AnswersJsonWithHeadersAndRecordsTheRequest)
{
    // The answers form a script used in order: the first POST gets 503, the second gets 200.
    server.on("POST", "/api/v1/send")
        .json(503, QJsonObject{{"error", "busy"}},
              {{"Retry-After", "7"}, {"Cache-Control", "private, no-store"}, {"ETag", "\"v1\""}})
        .json(200, QJsonObject{{"ok", true}});

    // Three query items: caps with an encoded comma, and x twice. The checks below expect decoded
    // values, the first x for queryItem("x"), and a count of 3 that keeps the duplicate.
    QNetworkRequest request(QUrl(server.url("/api/v1/send?caps=people%2Ccallsmic&x=a%20b&x=2")));
    request.setHeader(QNetworkRequest::ContentTypeHeader, "application/json");
    request.setRawHeader("X-ZAZAzid-Client", "desktop");
    std::unique_ptr<QNetworkReply> first(nam.post(request, R"({"text":"chào"})"));
    ASSERT_TRUE(finish(first.get()));
    EXPECT_EQ(status(first.get()), 503);
    EXPECT_EQ(first->rawHeader("retry-after"), "7");
    EXPECT_EQ(first->rawHeader("cache-control"), "private, no-store");
    EXPECT_EQ(first->rawHeader("etag"), "\"v1\"");
    EXPECT_TRUE(first->rawHeader("content-type").startsWith("application/json"));
    EXPECT_EQ(QJsonDocument::fromJson(first->readAll()).object().value("error").toString(), "busy");

    std::unique_ptr<QNetworkReply> second(nam.post(request, "{}"));
    ASSERT_TRUE(finish(second.get()));
    EXPECT_EQ(status(second.get()), 200); // the last answer of a script repeats
    std::unique_ptr<QNetworkReply> third(nam.post(request, "{}"));
    ASSERT_TRUE(finish(third.get()));
    EXPECT_EQ(status(third.get()), 200);

    // An ASSERT, because first() below must not run on an empty list.
    ASSERT_EQ(server.requests().size(), 3);
    const auto &r = server.requests().first();
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.path, "/api/v1/send");
    EXPECT_EQ(r.queryItem("caps"), "people,callsmic");
    EXPECT_EQ(r.queryItem("x"), "a b");
    EXPECT_EQ(r.query.size(), 3);
    // Sent as "X-ZAZAzid-Client" and looked up in lower case; the next line does the reverse with
    // capitals. Header lookup must ignore case both ways.
    EXPECT_EQ(r.header("x-zazazid-client"), "desktop");
    EXPECT_EQ(r.header("CONTENT-TYPE"), "application/json");
    EXPECT_EQ(r.json().toObject().value("text").toString(), QString::fromUtf8("chào"));
    // The lower-case "post" must find the requests recorded as "POST".
    EXPECT_EQ(server.requests("post", "/api/v1/send").size(), 3);
    // A timeout of 0 asks about what is already recorded. The three POSTs satisfy it, while a GET
    // on the same path does not count.
    EXPECT_TRUE(server.waitForRequests("POST", "/api/v1/send", 3, 0));
    EXPECT_FALSE(server.waitForRequests("GET", "/api/v1/send", 1, 0));
}

TEST_F(Http, UnknownRoutesAndBrokenBodies)
{
    server.on("GET", "/api/v1/text").notJson();
    server.on("GET", "/api/v1/gone").html404();
    server.on("GET", "/api/v1/chats/*").json(200, QJsonObject{{"broad", true}});
    // "/api/v1/chats/55" matches both patterns and must get "narrow"; "/api/v1/chats/9" matches
    // just the wider one and gets "broad".
    server.on("GET", "/api/v1/chats/5*").json(200, QJsonObject{{"narrow", true}});

    struct Case {
        const char *path;
        int status;
        bool json;
        QByteArray contentStart;
        QByteArray bodyHas;
    };
    // "/api/v1/nowhere" has no route and must look the same as the scripted html404() of
    // "/api/v1/gone".
    const Case cases[] = {
        {"/api/v1/text", 200, false, "text/plain", "oops"},
        {"/api/v1/gone", 404, false, "text/html", "Not Found"},
        {"/api/v1/nowhere", 404, false, "text/html", "Not Found"},
        {"/api/v1/chats/9", 200, true, "application/json", "broad"},
        {"/api/v1/chats/55", 200, true, "application/json", "narrow"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.path);
        auto reply = get(c.path);
        ASSERT_TRUE(finish(reply.get()));
        EXPECT_EQ(status(reply.get()), c.status);
        EXPECT_TRUE(reply->rawHeader("content-type").startsWith(c.contentStart));
        const QByteArray body = reply->readAll();
        EXPECT_TRUE(body.contains(c.bodyHas));
        // The parse error decides whether the body counts as JSON, so a plain text or HTML body
        // must fail to parse and not merely carry another content type.
        QJsonParseError error{};
        QJsonDocument::fromJson(body, &error);
        EXPECT_EQ(error.error == QJsonParseError::NoError, c.json);
    }
}

TEST_F(Http, StallBeforeHeadersHoldsUntilReleased)
{
    server.on("GET", "/api/v1/version").stall(Reply::json(200, QJsonObject{{"version", "1"}}));
    auto reply = get("/api/v1/version");
    bool headers = false;
    // metaDataChanged fires when the headers reach the client, so the flag tells a stall before
    // the headers from one after them.
    QObject::connect(reply.get(), &QNetworkReply::metaDataChanged, [&] { headers = true; });
    ASSERT_TRUE(server.waitForRequests(1));
    ASSERT_TRUE(spinUntil([&] { return server.stalledCount() == 1; }));
    // Shows that nothing arrives without a fixed sleep: had the answer been sent, a full exchange
    // with the same server would have given it time to come in.
    roundTrip();
    EXPECT_FALSE(headers);
    EXPECT_FALSE(reply->isFinished());

    // release() returns how many held answers it let go, here the single stalled one.
    EXPECT_EQ(server.release(), 1);
    ASSERT_TRUE(finish(reply.get()));
    EXPECT_TRUE(headers);
    EXPECT_EQ(reply->error(), QNetworkReply::NoError);
    EXPECT_EQ(QJsonDocument::fromJson(reply->readAll()).object().value("version").toString(), "1");
}

TEST_F(Http, StallBeforeHeadersEndsWhenTheClientAborts)
{
    server.on("GET", "/api/v1/me").stall();
    auto reply = get("/api/v1/me");
    ASSERT_TRUE(spinUntil([&] { return server.stalledCount() == 1; }));
    // abort() finishes the reply at once, so its error can be read without spinning. The server
    // notices the closed connection only as the loop turns, hence the wait for the count to fall
    // to 0.
    reply->abort();
    EXPECT_EQ(reply->error(), QNetworkReply::OperationCanceledError);
    EXPECT_TRUE(spinUntil([&] { return server.stalledCount() == 0; }));
    EXPECT_EQ(server.release(), 0);
}

TEST_F(Http, StallMidBodyDeliversHeadersAndPartOfTheBody)
{
    const QByteArray body(1000, 'x');
    // The first 100 of the 1000 body bytes go out, then the answer is held. Content-Length still
    // announces 1000, which is why the client keeps the reply open.
    server.on("GET", "/file").stallMidBody(Reply::raw(200, body, "application/octet-stream"), 100);
    auto reply = get("/file");
    ASSERT_TRUE(spinUntil([&] { return reply->bytesAvailable() >= 100; }));
    EXPECT_EQ(status(reply.get()), 200);
    EXPECT_EQ(reply->header(QNetworkRequest::ContentLengthHeader).toLongLong(), 1000);
    roundTrip();
    // The wait above accepts 100 or more; after the round trip the count must be exactly 100, so
    // nothing leaked past the stall.
    EXPECT_EQ(reply->bytesAvailable(), 100);
    EXPECT_FALSE(reply->isFinished());

    server.release();
    ASSERT_TRUE(finish(reply.get()));
    // bytesAvailable() consumes nothing, so this read returns the whole body, the part before the
    // stall included.
    EXPECT_EQ(reply->readAll(), body);
}

TEST_F(Http, ResetAndDropMidBodyAreNetworkErrors)
{
    server.on("GET", "/reset").reset();
    server.on("GET", "/drop").dropMidBody(Reply::raw(200, QByteArray(1000, 'y')), 10);
    for (const char *path : {"/reset", "/drop"}) {
        SCOPED_TRACE(path);
        auto reply = get(path);
        ASSERT_TRUE(finish(reply.get()));
        EXPECT_NE(reply->error(), QNetworkReply::NoError);
        // Qt numbers its connection errors below the proxy errors and the HTTP ones above them, so
        // this bound keeps out a 404 or 500.
        EXPECT_LT(reply->error(), QNetworkReply::ProxyConnectionRefusedError); // a transport error, not an HTTP one
        EXPECT_LT(reply->readAll().size(), 1000);
    }
}

TEST_F(Http, RecordsMultipartParts)
{
    server.on("POST", "/api/v1/upload").json(200, QJsonObject{});
    // The length is explicit because the data starts with a zero byte, where a plain C string
    // would end. The literal has 23 bytes, so 24 takes in its closing zero too. The line breaks
    // and dashes inside must not be taken for a part's end.
    QByteArray bytes("\x00\x01\r\n--not-a-boundary\r\n\xff", 24);
    auto *multi = new QHttpMultiPart(QHttpMultiPart::FormDataType);
    QHttpPart field;
    field.setHeader(QNetworkRequest::ContentDispositionHeader, "form-data; name=\"caption\"");
    field.setBody(QString::fromUtf8("ảnh").toUtf8());
    QHttpPart file;
    file.setHeader(QNetworkRequest::ContentDispositionHeader, "form-data; name=\"file\"; filename=\"a b.png\"");
    file.setHeader(QNetworkRequest::ContentTypeHeader, "image/png");
    file.setBody(bytes);
    multi->append(field);
    multi->append(file);
    std::unique_ptr<QNetworkReply> reply(nam.post(QNetworkRequest(QUrl(server.url("/api/v1/upload"))), multi));
    // The manager does not take ownership of the multipart, which must live as long as the reply
    // reads from it. As the reply's child it is deleted with it.
    multi->setParent(reply.get());
    ASSERT_TRUE(finish(reply.get()));

    const auto &r = server.last();
    ASSERT_EQ(r.parts.size(), 2);
    EXPECT_EQ(r.parts[0].name, "caption");
    // A plain form field has no filename, which sets it apart from the file part.
    EXPECT_TRUE(r.parts[0].filename.isEmpty());
    EXPECT_EQ(r.parts[0].data, QString::fromUtf8("ảnh").toUtf8());
    const auto *p = r.part("file");
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->filename, "a b.png");
    EXPECT_EQ(p->contentType, "image/png");
    EXPECT_EQ(p->data, bytes);
}

TEST_F(Http, ChunkedBodiesAndKeepAliveOnOneConnection)
{
    // The handler echoes the decoded body, so each answer shows how the server read the request.
    server.on("PUT", "/a").handle([](const doz::test::RecordedRequest &r) { return Reply::raw(200, r.body); });
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, server.port());
    ASSERT_TRUE(spinUntil([&] { return socket.state() == QAbstractSocket::ConnectedState; }));
    // The first chunk is announced as 5 bytes, "hello". The body is left open until the next
    // write.
    socket.write("PUT /a HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
                 "5\r\nhello\r\n");
    // The second chunk has 7 bytes, ", world", and an extension to be skipped; the chunk of size 0
    // ends the body. A second request follows in the same write, so the server must keep the bytes
    // after the first request and parse them as the next one.
    socket.write("7;ext=1\r\n, world\r\n0\r\n\r\n"
                 "PUT /a HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc");
    ASSERT_TRUE(server.waitForRequests(2));
    EXPECT_EQ(server.requests()[0].body, "hello, world");
    EXPECT_EQ(server.requests()[1].body, "abc");
    QByteArray answers;
    // Answers may arrive in pieces, so they are gathered. "abc" at the end marks the second one as
    // complete, since the first ends in "hello, world".
    ASSERT_TRUE(spinUntil([&] {
        answers += socket.readAll();
        return answers.endsWith("abc");
    }));
    EXPECT_EQ(answers.count("HTTP/1.1 200"), 2);
    EXPECT_TRUE(answers.contains("\r\n\r\nhello, world"));
    // Two answers and a socket still open show that the connection was kept alive.
    EXPECT_EQ(socket.state(), QAbstractSocket::ConnectedState);
}

TEST_F(Http, InstancesAreSeparateOrigins)
{
    StandIn other;
    EXPECT_NE(server.port(), other.port());
    EXPECT_EQ(other.origin(), QStringLiteral("http://127.0.0.1:%1").arg(other.port()));
    server.on("GET", "/who").json(200, QJsonObject{{"who", "own"}});
    other.on("GET", "/who").json(200, QJsonObject{{"who", "node"}});

    std::unique_ptr<QNetworkReply> a(nam.get(QNetworkRequest(QUrl(server.url("/who")))));
    std::unique_ptr<QNetworkReply> b(nam.get(QNetworkRequest(QUrl(other.url("/who")))));
    ASSERT_TRUE(finish(a.get()) && finish(b.get()));
    EXPECT_TRUE(a->readAll().contains("own"));
    EXPECT_TRUE(b->readAll().contains("node"));
    // Each instance has recorded its own request and not the other's, although one manager sent
    // both.
    EXPECT_EQ(server.requests().size(), 1);
    EXPECT_EQ(other.requests().size(), 1);
}

} // namespace
