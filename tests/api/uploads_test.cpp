// Sends of message content and file transfers against the stand-in service.
#include "test_api.h"

#include "api/multipart_stream.h"
#include "api/file_ranges_io.h"
#include "api/incoming_file.h"
#include "l10n/l10n.h"
#include "support/stand_in.h"

#include <QFileInfo>
#include <QRandomGenerator>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using doz::Api;
using doz::ApiException;
using doz::IncomingFile;
using doz::IncomingFileRef;
using doz::test::apiError;
using doz::test::await;
using doz::test::capture;
using doz::test::Outcome;
using doz::test::spinUntil;
using doz::test::StandIn;
using doz::test::TestApi;

namespace {

const QJsonObject kMessage{{"id", 5}, {"text", "hi"}};

// The size is only declared, and bytes are made when a range is read, so a file at or over the
// upload limit costs no memory to describe. Pass a reader of your own to make the content disagree
// with the declared size.
IncomingFileRef memoryFile(const QString &name, qint64 size, const QString &type = "image/png",
                           IncomingFile::RangeReader reader = {})
{
    if (!reader) {
        reader = [size](qint64 start, qint64 end) -> QCoro::Task<QByteArray> {
            // The range is half open, so end - start is its length. The cap covers a read that
            // asks for more than the file holds: a 3-byte file asked for 0 to 1000 gives 3 bytes.
            // It limits each read by the whole size and takes no account of start.
            co_return QByteArray(end - start, 'z').left(size);
        };
    }
    return IncomingFile::fromSource(name, std::nullopt, type, {}, std::move(reader), size);
}

// A file on disk read as picked files are; fault runs once, before the first read of a range that
// starts at or past faultAt, which the send only asks for once the connection has taken bytes.
IncomingFileRef diskFile(const QString &path, qint64 faultAt = -1, std::function<void()> fault = {})
{
    const IncomingFile::RangeReader real = doz::fileRangeReader(doz::XFile::fromPath(path));
    // Shared because std::function copies the reader along with its captures; with a plain member
    // each copy would keep its own fault and could run it again.
    auto pending = std::make_shared<std::function<void()>>(std::move(fault));
    IncomingFile::RangeReader reader = [real, faultAt, pending](qint64 start, qint64 end) {
        // With the default faultAt of -1, or an empty fault, this is a plain disk reader. The
        // exchange empties the slot before the fault runs, and the real read comes after it, so
        // that same read already meets the changed file.
        if (*pending && faultAt >= 0 && start >= faultAt)
            std::exchange(*pending, nullptr)();
        return real(start, end);
    };
    // The size is taken here, once. A fault that later shortens the file leaves this number as it
    // was, which is the mismatch the send has to notice.
    return IncomingFile::fromSource(QFileInfo(path).fileName(), std::nullopt, "application/zip", {}, std::move(reader),
                                    QFileInfo(path).size());
}

QByteArray randomBytes(qint64 size)
{
    // The buffer starts uninitialized, so the loop has to write each byte. The bound is exclusive,
    // giving 0 to 255, and the content differs from run to run.
    QByteArray out(size, Qt::Uninitialized);
    for (char &c : out)
        c = char(QRandomGenerator::global()->bounded(256));
    return out;
}

bool writeFile(const QString &path, const QByteArray &bytes)
{
    // The file closes when the function returns, which flushes it before a reader opens the path.
    // An existing file is truncated first.
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

} // namespace

// The two queued answers are used in order: the first has peer_needs_update, the second lacks it.
// The flag is reported when it is present, even as false, so the signal tells "no update needed"
// apart from "not stated".
TEST(ApiSends, TextSendsLanguageOnlyForStartAndReportsThePeerFlag)
{
    StandIn server;
    server.on("POST", "/api/v1/chats/9/messages")
        .json(200, QJsonObject{{"message", kMessage}, {"peer_needs_update", false}})
        .json(200, QJsonObject{{"message", kMessage}});
    TestApi api(QUrl(server.origin()));
    QList<std::pair<qint64, bool>> peer;
    QObject::connect(&api, &Api::peerNeedsUpdate, [&](qint64 chat, bool flag) { peer.append({chat, flag}); });

    // The spaces around the command are deliberate: the text still counts as /start and gets a
    // language, while "/started" below shares the prefix and does not.
    EXPECT_EQ(await(api.sendText(9, " /start ", QString("c1"), qint64(3))), kMessage);
    const QJsonObject first = server.last().json().toObject();
    EXPECT_EQ(first.value("lang").toString(), doz::appLanguage());
    EXPECT_EQ(first.value("client_id").toString(), "c1");
    EXPECT_EQ(first.value("reply_to").toInteger(), 3);
    EXPECT_EQ(peer, (QList<std::pair<qint64, bool>>{{9, false}}));

    // With no client id given, the key has to be absent from the JSON.
    await(api.sendText(9, "/started"));
    EXPECT_FALSE(server.last().json().toObject().contains("lang"));
    EXPECT_FALSE(server.last().json().toObject().contains("client_id"));
    EXPECT_EQ(peer.size(), 1); // no flag in the answer, no call
}

// Tries both sides of the limit: one byte over is refused on the client, exactly the limit goes
// through. The client returned by at() needs a ticket for its requests, so an empty request list
// shows that the size check comes before the ticket is fetched too.
TEST(ApiSends, FileSizeLimitIsCheckedBeforeAnyRequest)
{
    StandIn server;
    server.on("POST", "/api/v1/ticket").json(200, QJsonObject{{"ticket", "t"}, {"expires_at", 4e9}});
    server.on("POST", "/api/v1/chats/4/files").json(200, QJsonObject{{"messages", QJsonArray{kMessage}}});
    TestApi own(QUrl(server.origin()));
    auto node = own.at(server.origin());

    ApiException tooBig = apiError(node->sendFiles(4, {memoryFile("big.bin", Api::kMaxMultipartFile + 1)}, ""));
    EXPECT_EQ(tooBig.status, 413);
    EXPECT_EQ(tooBig.message, "Tệp vượt kích thước cho phép.");
    EXPECT_TRUE(server.requests().isEmpty()); // not even a ticket

    // The largest allowed file really travels here, hence the longer wait.
    const QList<QJsonObject> sent = await(node->sendFiles(4, {memoryFile("max.bin", Api::kMaxMultipartFile)}, ""),
                                          60000);
    EXPECT_EQ(sent, QList<QJsonObject>{kMessage});
    const auto files = server.requests("POST", "/api/v1/chats/4/files");
    ASSERT_EQ(files.size(), 1);
    ASSERT_TRUE(files.first().part("file"));
    // The reader is asked range by range, so the full size arriving shows that the ranges join up
    // with no gap or overlap in length.
    EXPECT_EQ(files.first().part("file")->data.size(), Api::kMaxMultipartFile);
}

TEST(ApiSends, FileFieldsAndTheClientIdRule)
{
    StandIn server;
    // A single queued answer serves all the sends below that match the wildcard.
    server.on("POST", "/api/v1/*").json(200, QJsonObject{{"messages", QJsonArray{kMessage, kMessage}}});
    TestApi api(QUrl(server.origin()));
    api.token = "t";
    // Being in people is what moves chat 21 to the /people/ path. Chat 30 below is not in the set,
    // and its file send drops the client id it was given.
    api.people->insert(21);

    // The quotes in the first name put the part header to the test: if they ended the file name
    // early, the parts after it might not parse as expected.
    await(api.sendFiles(21, {memoryFile("a \"b\".png", 3), memoryFile("c.txt", 2, "plain")}, "cap", qint64(8),
                        QString("cid")));
    const auto &person = server.last();
    EXPECT_EQ(person.path, "/api/v1/people/21/files");
    EXPECT_EQ(person.header("x-zazazid-client"), "desktop");
    EXPECT_EQ(person.header("authorization"), "Bearer t");
    QStringList names;
    for (const auto &part : person.parts)
        names << part.name;
    // The text fields come before the files, which is why the files are looked up at positions 3
    // and 4 below.
    EXPECT_EQ(names, (QStringList{"caption", "reply_to", "client_id", "file", "file"}));
    EXPECT_EQ(person.part("caption")->data, "cap");
    EXPECT_EQ(person.part("reply_to")->data, "8");
    EXPECT_EQ(person.parts.at(3).contentType, "image/png");
    EXPECT_EQ(person.parts.at(4).contentType, "text/plain"); // a type without "/" is guessed from the name
    EXPECT_EQ(person.parts.at(4).filename, "c.txt");

    // An empty caption is still sent as a part, unlike the client id and an unset reply.
    await(api.sendFiles(30, {memoryFile("x.png", 1)}, "", std::nullopt, QString("cid"))); // a bot chat
    EXPECT_FALSE(server.last().part("client_id"));
    EXPECT_TRUE(server.last().part("caption"));

    // A file that reads short is refused as unreadable.
    IncomingFileRef shortFile = memoryFile(
        "s.png", 10, "image/png", [](qint64, qint64) -> QCoro::Task<QByteArray> { co_return QByteArray("abc"); });
    // The file declares 10 bytes and its reader gives 3. The route would answer 200, so the 400
    // can only come from the client, and the unchanged count shows that no finished request
    // reached the server.
    const int before = int(server.requests().size());
    ApiException unreadable = apiError(api.sendFiles(21, {shortFile}, ""));
    EXPECT_EQ(unreadable.status, 400);
    EXPECT_EQ(unreadable.message, "Không đọc được tệp. Vui lòng chọn lại.");
    EXPECT_EQ(server.requests().size(), before);
}

// The file bytes imitate the line breaks and dashes that separate multipart parts, so content
// mistaken for a boundary would cut a part short or add one. The big file is 3 chunks + 87 bytes:
// 77 random ones and the 10 of the tail.
TEST(ApiSends, MultipartFilesGoOutReadFromDiskByteForByte)
{
    StandIn server;
    server.on("POST", "/api/v1/chats/4/files").json(200, QJsonObject{{"messages", QJsonArray{kMessage, kMessage}}});
    TestApi api(QUrl(server.origin()));
    QTemporaryDir dir;
    // Several reads long, with line breaks and dashes among the bytes.
    const QByteArray big = randomBytes(3 * doz::MultipartStream::kChunk + 77) + "\r\n--doz-\r\n";
    const QByteArray small = "\r\n--\r\n";
    ASSERT_TRUE(writeFile(dir.filePath("big.zip"), big));
    ASSERT_TRUE(writeFile(dir.filePath("small.zip"), small));

    await(api.sendFiles(4, {diskFile(dir.filePath("big.zip")), diskFile(dir.filePath("small.zip"))}, "chú thích",
                        qint64(7)),
          30000);
    const auto sent = server.requests("POST", "/api/v1/chats/4/files");
    ASSERT_EQ(sent.size(), 1);
    const auto &request = sent.first();
    QStringList names;
    for (const auto &part : request.parts)
        names << part.name;
    EXPECT_EQ(names, (QStringList{"caption", "reply_to", "file", "file"}));
    EXPECT_EQ(QString::fromUtf8(request.part("caption")->data), "chú thích");
    EXPECT_EQ(request.part("reply_to")->data, "7");
    EXPECT_EQ(request.parts.at(2).filename, "big.zip");
    // Compared as a bool so that a mismatch prints the short message and not both byte arrays in
    // full.
    EXPECT_TRUE(request.parts.at(2).data == big) << "the file's bytes, exactly";
    EXPECT_EQ(request.parts.at(3).filename, "small.zip");
    EXPECT_EQ(request.parts.at(3).data, small);
}

// The file changes once part of the body has gone out, when the send can no longer be refused up
// front. It has to be broken off so that the server does not take a cut body for a whole one, and
// reported as a file error although the connection is dropped as well.
TEST(ApiSends, AFileThatChangesMidSendFailsItAsUnreadableAndTheServerMakesNothing)
{
    StandIn server;
    server.on("POST", "/api/v1/chats/4/files").json(200, QJsonObject{{"messages", QJsonArray{kMessage}}});
    TestApi api(QUrl(server.origin()));
    int transportFailures = 0;
    QObject::connect(&api, &Api::transportFailure, [&] { ++transportFailures; });
    QTemporaryDir dir;
    // Being constexpr, it can be used in the lambdas below without a capture.
    constexpr qint64 chunk = doz::MultipartStream::kChunk;
    const struct {
        const char *name;
        std::function<void(const QString &)> change;
    } cases[] = {
        {"shrinks", [](const QString &path) { QFile(path).resize(2 * chunk + 100); }},
        {"vanishes", [](const QString &path) { QFile::remove(path); }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const QString path = dir.filePath(QString::fromLatin1(c.name) + ".zip");
        // Four chunks put the fault in the middle: reads at 0 and 1 chunk succeed, and the one at
        // 2 chunks triggers it. After "shrinks" that read finds 100 bytes where a full chunk was
        // declared.
        ASSERT_TRUE(writeFile(path, QByteArray(4 * chunk, 'q')));
        // The third read waits until the connection has taken the first two.
        IncomingFileRef file = diskFile(path, 2 * chunk, [&c, path] { c.change(path); });
        const ApiException e = apiError(api.sendFiles(4, {file}, "cap"));
        EXPECT_EQ(e.status, 400);
        EXPECT_EQ(e.message, "Không đọc được tệp. Vui lòng chọn lại.");
    }
    EXPECT_TRUE(server.requests("POST", "/api/v1/chats/4/files").isEmpty()) << "no body ended as complete";
    EXPECT_EQ(transportFailures, 0) << "the file failed, not the connection";
}

// HTTP clients may repeat a request by themselves when a reused connection closes before the
// answer. For these sends a repeat could post the same thing twice, so each has to fail and leave
// the retry to the caller.
TEST(ApiSends, MultipartSendsGoOutOnceWhenTheirKeptAliveConnectionCloses)
{
    StandIn server;
    server.on("GET", "/api/v1/me").json(200, QJsonObject{{"id", 1}});
    server.on("POST", "/api/v1/*").reset();
    TestApi api(QUrl(server.origin()));
    QTemporaryDir dir;
    const QString path = dir.filePath("clip.m4a");
    QFile clip(path);
    ASSERT_TRUE(clip.open(QIODevice::WriteOnly));
    clip.write(QByteArray(1000, 'a'));
    // The QFile stays in scope until the test ends, so without the close the bytes could still sit
    // in its buffer when the send reads the path.
    clip.close();
    const Api::VoiceUpload voice{.durationMs = 900, .fileName = "v.m4a", .mediaType = "audio/mp4", .filePath = path};

    // The sender is a generic parameter because the three operations return tasks of different
    // types. Each uses its own target, so the count of 1 is not mixed up with the other sends.
    const auto once = [&](const char *name, const QString &target, auto send) {
        SCOPED_TRACE(name);
        await(api._get("/api/v1/me")); // a kept-alive connection to the server now exists
        const ApiException e = apiError(send());
        // Status 0 stands for a failure with no HTTP answer at all.
        EXPECT_EQ(e.status, 0);
        EXPECT_EQ(server.requests("POST", target).size(), 1);
    };
    once("files", "/api/v1/chats/2/files", [&] { return api.sendFiles(2, {memoryFile("a.png", 3)}, "cap"); });
    once("voice", "/api/v1/chats/2/voice", [&] { return api.sendVoice(2, voice); });
    once("avatar", "/api/v1/me/avatar", [&] { return api.uploadAvatar("PNG", std::nullopt, std::nullopt); });
}

TEST(ApiSends, GroupWithoutTheFeatureIsRefused)
{
    StandIn server;
    TestApi api(QUrl(server.origin()));
    // Group n has the chat id -kGroupIdBase - n, so this is group 3. The avatar test uses the same
    // rule: -kGroupIdBase - 6 ends up at /groups/6/avatar.
    const qint64 group = -Api::kGroupIdBase - 3;
    EXPECT_EQ(apiError(api.sendFiles(group, {memoryFile("a", 1)}, "")).code, "group_files_unsupported");
    EXPECT_EQ(apiError(api.reserveUpload(group, memoryFile("a", 1), {}, "photo")).code, "group_files_unsupported");
    EXPECT_EQ(apiError(api.sendFileReceipt(group, {.receipt = "r"})).code, "group_files_unsupported");
    // Nothing has told this client that groups accept files, so all three ways of sending one are
    // refused locally.
    EXPECT_TRUE(server.requests().isEmpty());
}

// Two 404 answers mean different things. An HTML page is taken as a server without voice support
// and throws VoiceUnsupported; a JSON error is the service's own refusal and keeps its status and
// message.
TEST(ApiSends, VoiceUploadAndItsUnsupportedAnswer)
{
    StandIn server;
    server.on("POST", "/api/v1/chats/2/voice")
        .json(200, QJsonObject{{"message", kMessage}})
        .html404()
        .json(404, QJsonObject{{"error", "không có"}});
    TestApi api(QUrl(server.origin()));
    QTemporaryDir dir;
    const QString path = dir.filePath("clip.m4a");
    QFile clip(path);
    ASSERT_TRUE(clip.open(QIODevice::WriteOnly));
    clip.write(QByteArray(1000, 'a'));
    clip.close();
    Api::VoiceUpload voice{.durationMs = 1500, .fileName = "voice.m4a", .mediaType = "audio/mp4", .filePath = path};

    EXPECT_EQ(await(api.sendVoice(2, voice)), kMessage);
    const auto &sent = server.last();
    QStringList names;
    for (const auto &part : sent.parts)
        names << part.name;
    // voice_mode and auto_text are sent even though the upload leaves them unset, while the unset
    // reply and client id are not.
    EXPECT_EQ(names, (QStringList{"duration_ms", "voice_mode", "auto_text", "file"}));
    EXPECT_EQ(sent.part("duration_ms")->data, "1500");
    EXPECT_EQ(sent.part("file")->data.size(), 1000);
    EXPECT_EQ(sent.part("file")->filename, "voice.m4a");

    EXPECT_THROW(await(api.sendVoice(2, voice)), doz::VoiceUnsupported);
    ApiException refused = apiError(api.sendVoice(2, voice));
    EXPECT_EQ(refused.status, 404);
    EXPECT_EQ(refused.message, "không có");
}

TEST(ApiSends, ReceiptsAndUploadReservations)
{
    StandIn server;
    server.on("POST", "/api/v1/chats/2/voice").json(200, QJsonObject{{"message", kMessage}});
    server.on("POST", "/api/v1/chats/2/uploads").json(200, QJsonObject{{"upload_id", "u1"}, {"chunk", 4}});
    server.on("POST", "/api/v1/chats/2/uploads/*").json(200, QJsonObject{{"ticket", "t2"}});
    TestApi api(QUrl(server.origin()));

    await(api.sendVoiceReceipt(2, {.receipt = "r", .clientId = "c", .durationMs = 900}));
    const QJsonObject body = server.last().json().toObject();
    EXPECT_EQ(body.value("waveform").toString(), ""); // the packed form of no samples
    EXPECT_EQ(body.value("duration_ms").toInteger(), 900);
    // The default of true makes a missing field fail, so auto_text has to be sent as an explicit
    // false.
    EXPECT_FALSE(body.value("auto_text").toBool(true));
    EXPECT_FALSE(body.contains("reply_to"));

    await(api.sendVoiceReceipt(2, {.receipt = "r", .waveform = {31, 0, 31}}));
    // Samples take 5 bits each, lowest bits first. 31, 0, 31 fill bits 0-4, 5-9 and 10-14, which
    // gives the bytes 0x1F 0x7C, or "H3w=" in base64.
    EXPECT_EQ(server.last().json().toObject().value("waveform").toString(), "H3w=");

    EXPECT_EQ(await(api.reserveUpload(2, memoryFile("p.png", 12), {}, "photo")).value("upload_id").toString(), "u1");
    // Compares the whole object, so an extra field in the reservation fails the test as well.
    EXPECT_EQ(server.last().json().toObject(),
              (QJsonObject{{"name", "p.png"}, {"size", 12}, {"mime", "image/png"}, {"kind", "photo"}}));

    EXPECT_EQ(await(api.refreshUploadTicket(2, "a/b", {})).value("ticket").toString(), "t2");
    // The slash in the id has to be escaped, or it would split into two path segments and name
    // another route.
    EXPECT_EQ(server.last().target, "/api/v1/chats/2/uploads/a%2Fb/ticket");

    // A check that throws cancels the write before anything is sent.
    const int before = int(server.requests().size());
    EXPECT_THROW(await(api.refreshUploadTicket(2, "x", [] { throw std::runtime_error("session changed"); })),
                 std::runtime_error);
    EXPECT_EQ(server.requests().size(), before);
}

TEST(ApiFiles, AvatarUploadCheckAndLinks)
{
    StandIn server;
    server.on("POST", "/api/v1/groups/6/avatar").json(200, QJsonObject{{"avatar", "av1"}});
    server.on("GET", "/api/v1/files/here").raw(206, "x", "application/octet-stream");
    server.on("GET", "/api/v1/files/gone").json(410, QJsonObject{{"error", "gone"}, {"gone", true}});
    server.on("POST", "/api/v1/ticket").json(200, QJsonObject{{"ticket", "t"}, {"expires_at", 4e9}});
    // The route is written with a plain slash, yet it matches a request whose target has f%2F1:
    // routes compare the decoded path, target keeps the raw one.
    server.on("POST", "/api/v1/files/f/1/link")
        .json(200, QJsonObject{{"url", "/dl/abc?sig=1"}})
        .json(200, QJsonObject{{"url", "file:///etc/passwd"}});
    TestApi api(QUrl(server.origin()));

    // With a group id the picture goes to that group; without one, as in the kept-alive test, it
    // goes to /me/avatar. No file name is passed here, and the part is still named avatar.png.
    EXPECT_EQ(await(api.uploadAvatar("PNG", std::nullopt, -Api::kGroupIdBase - 6)), "av1");
    ASSERT_TRUE(server.last().part("photo"));
    EXPECT_EQ(server.last().part("photo")->filename, "avatar.png");
    EXPECT_EQ(server.last().part("photo")->data, "PNG");

    await(api.checkFile("here"));
    // Range ends are inclusive, so 0-0 asks for a single byte: enough to learn whether the file is
    // there without downloading it.
    EXPECT_EQ(server.last().header("range"), "bytes=0-0");
    EXPECT_EQ(api.inFlightCount(), 0);
    ApiException gone = apiError(api.checkFile("gone"));
    EXPECT_EQ(gone.status, 410);
    // The error keeps the parsed JSON body, so callers can read fields beyond the message.
    EXPECT_TRUE(gone.body.value("gone").toBool());

    const int before = int(server.requests().size());
    // The client for its own server builds the address itself. The one from at(), though it has
    // the same origin here, asks the server for a link and resolves the relative answer against
    // that origin.
    EXPECT_EQ(await(api.fileLink("f/1")), api.fileUrl("f/1"));
    EXPECT_EQ(server.requests().size(), before);
    auto node = api.at(server.origin());
    EXPECT_EQ(await(node->fileLink("f/1")), QUrl(server.origin() + "/dl/abc?sig=1"));
    EXPECT_EQ(server.last().target, "/api/v1/files/f%2F1/link");
    EXPECT_THROW(await(node->fileLink("f/1")), std::runtime_error); // never a local file
}

// openFile finishes once the answer has begun, and the body is read separately. The request
// therefore counts as in flight until the body is read to its end or aborted.
TEST(ApiFiles, OpenFileStreamsAndHonoursTheDownloadsAbort)
{
    StandIn server;
    const QByteArray content(200'000, 'q');
    server.on("GET", "/api/v1/files/big").raw(200, content, "application/octet-stream");
    server.on("GET", "/api/v1/files/slow").stallMidBody(doz::test::Reply::raw(200, content), 1000);
    server.on("GET", "/api/v1/files/none").json(404, QJsonObject{{"error", "không thấy"}});
    TestApi api(QUrl(server.origin()));

    doz::ApiReply whole = await(api.openFile("big"));
    EXPECT_EQ(server.last().queryItem("download"), "1");
    EXPECT_EQ(await(whole.readAll()), content);
    EXPECT_EQ(api.inFlightCount(), 0);

    // An error status fails the open itself, with the message from the JSON body, so a caller does
    // not receive the error text as file content.
    EXPECT_EQ(apiError(api.openFile("none")).message, "không thấy");

    doz::AbortSignal cancel = doz::AbortSignal::create();
    doz::ApiReply slow = await(api.openFile("slow", cancel));
    EXPECT_EQ(api.inFlightCount(), 1);
    Outcome<QByteArray> body;
    // The task starts running at once and stops waiting for the rest of the stalled body, so the
    // abort below hits a read already in progress.
    auto runner = capture(slow.readAll(), body);
    cancel.fire();
    ASSERT_TRUE(spinUntil([&] { return body.done; }));
    // capture puts an ApiException in error and anything else in other. An abort while reading the
    // body arrives as a TransportError, so it is found here.
    ASSERT_TRUE(body.other);
    try {
        // Rethrown to look at its type; an exception of another type would leave the test body and
        // fail the test.
        std::rethrow_exception(body.other);
    } catch (const doz::TransportError &e) {
        EXPECT_TRUE(e.isAbort());
    }
    EXPECT_EQ(api.inFlightCount(), 0);
    server.release();
}
