// File sends through the state object against the stand-in: staged file messages and their ids,
// the refusals before anything is staged, direct and retried sends and the release of their files,
// stored uploads with receipts, erased files, the multipart fallback, a drop during the receipts,
// upload progress, and the end of a session mid-send.

#include "send/send_fixture.h"

#include "api/incoming_file.h"
#include "net/store_upload.h"
#include "state/origins_state.h"
#include "support/stand_in_uploads.h"

#include <QJsonArray>
#include <QJsonDocument>

#include <algorithm>

#include <gtest/gtest.h>

namespace doz::test {
namespace {

// A composer that stays mounted while its files go.
const QObject *mountedComposer()
{
    // A static object lives until the program ends, so the pointer given to a send stays valid
    // however long that send runs.
    static const QObject composer;
    return &composer;
}

const QString kNotSent = QStringLiteral("Chưa gửi được");

// Files here are generated sources whose releases are counted, and sends run in the background
// through sendFiles, which hands back an outcome to poll for done and error. Staging happens
// within that call, so a test can read stagedIn right after it, before the event loop turns.
// storeOn selects stored uploads, where each file is reserved, uploaded and then receipted as a
// message; without it, or when the store turns a file away, files go in a multipart request. The
// window helpers tell staged messages from sent ones by their pending flag.
class FileSendTest : public SendTest {
protected:
    // A file of size bytes made as they are read; its releases are counted.
    IncomingFileRef file(const QString &name, const QString &mime, qint64 size = 3000)
    {
        // The count is shared by the release function and the fixture's map, so it can still be
        // read after the send has let go of the file.
        auto count = std::make_shared<int>(0);
        auto made = IncomingFile::fromSource(
            name, std::nullopt, mime,
            [count]() -> QCoro::Task<> {
                ++*count;
                // The range is half open: a read from 0 to 3000 yields exactly 3000 bytes. Nothing
                // is held in memory beforehand, which keeps the files of many megabytes cheap.
                co_return;
            },
            [](qint64 start, qint64 end) -> QCoro::Task<QByteArray> { co_return QByteArray(end - start, 'x'); }, size);
        // The key is the file's address, so a later file made at a reused address replaces the
        // older count. A test that asks for releases keeps its own reference to the file.
        _releases.insert(made.get(), count);
        return made;
    }
    IncomingFileRef picture(const QString &name) { return file(name, "image/png"); }
    // Works only for files made by file(); any other pointer would find a null counter.
    int releases(const IncomingFileRef &f) const { return *_releases.value(f.get()); }

    // Stored uploads on, with the account's file limit.
    void storeOn(qint64 fileBytes = 52'428'800)
    {
        // Needs a signed-in user, since the account is copied, changed and set back whole. The
        // default limit of 52,428,800 bytes is 50 MiB, and the chunk of 8,388,608 is 8 MiB.
        Account account = *state->user();
        account.limits.store = QJsonObject{{"chunk", 8'388'608}};
        account.limits.fileBytes = fileBytes;
        state->setUser(account);
    }
    static QString chatPath(qint64 chat)
    {
        // Only kPerson is addressed under people; bots, groups and the saved chat go under chats.
        return chat == kPerson ? QStringLiteral("/api/v1/people/%1").arg(chat)
                               : QStringLiteral("/api/v1/chats/%1").arg(chat);
    }
    QList<QJsonObject> receiptBodies(qint64 chat) const
    {
        QList<QJsonObject> out;
        // Receipts share their path with plain text messages, so the file_receipt field tells them
        // apart. The list keeps the order in which the server got them.
        for (const RecordedRequest &r : server.requests("POST", chatPath(chat) + "/messages")) {
            const QJsonObject body = r.json().toObject();
            if (body.contains("file_receipt"))
                out.append(body);
        }
        return out;
    }
    QList<RecordedRequest> multiparts(qint64 chat) const { return server.requests("POST", chatPath(chat) + "/files"); }
    QList<ChatMessage> stagedIn(qint64 chat) const
    {
        QList<ChatMessage> out;
        for (const ChatMessage &m : window(chat))
            if (m.pending)
                out.append(m);
        return out;
    }
    QList<ChatMessage> sentIn(qint64 chat) const
    {
        QList<ChatMessage> out;
        for (const ChatMessage &m : window(chat))
            if (!m.pending && m.file)
                out.append(m);
        return out;
    }
    QStringList activities(qint64 chat)
    {
        // Lets frames still under way reach the server before its last socket is read. Without a
        // socket the list is empty, not an error.
        settle();
        QStringList actions;
        WsConnection *socket = server.ws().last();
        if (!socket)
            return actions;
        for (const QString &text : socket->received()) {
            const QJsonObject f = QJsonDocument::fromJson(text.toUtf8()).object();
            if (f.value("type") == "typing" && f.value("chat_id").toInteger() == chat)
                actions.append(f.value("action").toString());
        }
        return actions;
    }
    std::shared_ptr<SendOutcome> sendFiles(qint64 chat, QList<IncomingFileRef> files, const QString &caption,
                                           bool retry)
    {
        return started(sends().sendFiles(chat, std::move(files), caption, std::nullopt, retry, mountedComposer()));
    }

    StandInUploads uploads{server};
    QHash<const IncomingFile *, std::shared_ptr<int>> _releases;
};

TEST_F(FileSendTest, StagedFilesTakeTheCounterInOrderWithTheCaptionOnTheFirstAndThePeerSeesTheUpload)
{
    signIn();
    // The upload activity travels over the socket, so the send has to wait until that is up.
    ASSERT_TRUE(spinUntil([&] { return state->origins().socketUp(); }));
    sends()._stageSeq = 7;
    const QList<IncomingFileRef> files{picture("a.png"), picture("b.png"), picture("c.png")};
    auto sent = sendFiles(kPerson, files, "ba ảnh", true);
    const QList<ChatMessage> staged = stagedIn(kPerson);
    ASSERT_EQ(staged.size(), 3);
    for (int i = 0; i < 3; ++i) {
        // From 7 the album takes the next number, 8, and the files follow with 9, 10 and 11 above
        // the base. That is why the offset is 2 and the album is called pending-8.
        EXPECT_EQ(staged[i].id, SendsState::kStagedBase + 7 + 2 + i);
        EXPECT_EQ(staged[i].album, "pending-8");
        EXPECT_EQ(staged[i].text, i == 0 ? "ba ảnh" : "");
        EXPECT_EQ(staged[i].file->kind, "photo");
    }
    ASSERT_TRUE(spinUntil([&] { return sent->done; }));
    EXPECT_FALSE(sent->error);
    EXPECT_TRUE(stagedIn(kPerson).isEmpty());
    EXPECT_EQ(sentIn(kPerson).size(), 3);
    // value(0) gives an empty string if no activity arrived, so the test fails here instead of
    // reading out of range.
    EXPECT_EQ(activities(kPerson).value(0), "upload_photo");

    // One file: no album.
    auto one = sendFiles(kPerson, {file("a.pdf", "application/pdf")}, "", true);
    ASSERT_EQ(stagedIn(kPerson).size(), 1);
    EXPECT_FALSE(stagedIn(kPerson)[0].album);
    EXPECT_EQ(stagedIn(kPerson)[0].file->kind, "document");
    ASSERT_TRUE(spinUntil([&] { return one->done; }));

    const struct {
        QStringList mimes;
        QString action;
    } cases[] = {{{"image/png", "image/jpeg"}, "upload_photo"},
                 {{"image/png", "video/mp4"}, "upload_video"},
                 {{"image/png", "application/pdf"}, "upload_document"},
                 {{}, "upload_document"}};
    // Pictures alone count as photos, and a video among them makes the whole set a video upload.
    // One file of another kind, or no file at all, makes it a document upload.
    for (const auto &c : cases) {
        QList<IncomingFileRef> chosen;
        for (const QString &mime : c.mimes)
            chosen.append(file("f", mime));
        EXPECT_EQ(SendsState::uploadAction(chosen), c.action) << qPrintable(c.mimes.join(','));
    }
}

TEST_F(FileSendTest, AGroupWithoutGroupFilesAndAFileOverTheLimitAreRefusedBeforeAnythingIsStagedOrSent)
{
    signIn();
    auto group = sendFiles(kGroup, {picture("a.png")}, "", true);
    ASSERT_TRUE(spinUntil([&] { return group->done; }));
    const auto refused = apiFailure(*group);
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 400);
    EXPECT_EQ(refused->code, "group_files_unsupported");
    EXPECT_EQ(refused->message, "Nhóm chưa gửi được ảnh, video hay tệp.");
    EXPECT_TRUE(stagedIn(kGroup).isEmpty());
    // Nothing was staged, so even a send that asked for retry leaves nothing to retry.
    EXPECT_FALSE(sends().canRetryFiles(kGroup));

    storeOn();
    // One byte above the 52,428,800 set by storeOn, the smallest size that has to be refused.
    const IncomingFileRef big = file("big.zip", "application/zip", 52'428'801);
    auto tooBig = sendFiles(kBot, {big}, "", false);
    ASSERT_TRUE(spinUntil([&] { return tooBig->done; }));
    ASSERT_TRUE(apiFailure(*tooBig));
    EXPECT_EQ(apiFailure(*tooBig)->status, 413);
    EXPECT_EQ(apiFailure(*tooBig)->message, "Tệp vượt kích thước cho phép.");
    EXPECT_EQ(uploads.reservations(), 0);
    // A refused file is still the composer's, so the send must not release it.
    EXPECT_EQ(releases(big), 0);
}

TEST_F(FileSendTest, TheSavedChatSendsDirectlyAFailedDirectSendKeepsItsFilesAndASentOneReleasesEachOnce)
{
    signIn();
    // The saved chat has the user's own id as its chat id.
    const qint64 saved = state->user()->id;
    const IncomingFileRef note = file("note.txt", "text/plain");
    auto toSaved = sendFiles(saved, {note}, "", true);
    // Checked before the loop turns: even with retry asked for, this chat gets no staged message.
    EXPECT_TRUE(sends()._stagedOf(saved).isEmpty());
    ASSERT_TRUE(spinUntil([&] { return toSaved->done; }));
    EXPECT_FALSE(toSaved->error);
    EXPECT_EQ(messages.madeIn(saved), 1);
    EXPECT_EQ(releases(note), 1);

    const QList<IncomingFileRef> kept{picture("a.png"), file("b.pdf", "application/pdf")};
    server.on("POST", chatPath(kBot) + "/files").json(400, QJsonObject{{"error", "Không gửi được."}});
    auto failed = sendFiles(kBot, kept, "", false);
    ASSERT_TRUE(spinUntil([&] { return failed->done; }));
    EXPECT_EQ(apiFailure(*failed)->status, 400);
    // Counts never go below zero, so a sum of 0 proves that neither file was released and both can
    // be sent again.
    EXPECT_EQ(releases(kept[0]) + releases(kept[1]), 0);
    EXPECT_EQ(sends().unsentFiles(kBot, kept), kept);

    // The delivery releases the files and so does the end of the send: each goes once.
    const QList<IncomingFileRef> queued{picture("c.png"), picture("d.png")};
    auto sent = sendFiles(kPerson, queued, "", true);
    ASSERT_TRUE(spinUntil([&] { return sent->done; }));
    EXPECT_FALSE(sent->error);
    EXPECT_EQ(releases(queued[0]), 1);
    EXPECT_EQ(releases(queued[1]), 1);
}

TEST_F(FileSendTest, TheFileStoreTurningAFileAwaySendsItAndTheRestInOneMultipartRequest)
{
    signIn();
    storeOn();
    const struct {
        int unavailableFrom;
        int receipts;
        QString multipartCaption;
    } cases[] = {{1, 0, "ba tệp"}, {3, 2, ""}};
    int receiptsBefore = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.unavailableFrom);
        uploads.unavailableFrom = uploads.reservations() + c.unavailableFrom;
        const int multipartsBefore = int(multiparts(kPerson).size());
        auto sent = sendFiles(kPerson, {picture("a.png"), picture("b.png"), picture("c.png")}, "ba tệp", true);
        ASSERT_TRUE(spinUntil([&] { return sent->done; }));
        EXPECT_FALSE(sent->error);
        // Skips the receipts of earlier rounds, as the server's record is not cleared in between.
        const QList<QJsonObject> receipts = receiptBodies(kPerson).mid(receiptsBefore);
        receiptsBefore += int(receipts.size());
        ASSERT_EQ(receipts.size(), c.receipts);
        for (int i = 0; i < receipts.size(); ++i)
            EXPECT_EQ(receipts[i]["caption"].toString(), i == 0 ? "ba tệp" : "");
        ASSERT_EQ(multiparts(kPerson).size(), multipartsBefore + 1);
        const RecordedRequest multipart = multiparts(kPerson).last();
        EXPECT_EQ(QString::fromUtf8(multipart.part("caption")->data), c.multipartCaption);
        int parts = 0;
        for (const MultipartPart &part : multipart.parts)
            parts += part.name == QLatin1String("file");
        EXPECT_EQ(parts, 3 - c.receipts);
        EXPECT_FALSE(multipart.part("client_id"));
        EXPECT_TRUE(stagedIn(kPerson).isEmpty());
    }
    // Three files in each of the two rounds, whichever way each one went.
    EXPECT_EQ(sentIn(kPerson).size(), 6);
}

TEST_F(FileSendTest, AFileErasedAtItsReceiptIsDroppedReleasedOnceAndForgottenWhileTheOthersGoOn)
{
    signIn();
    storeOn();
    // The numbers count receipts over the whole test. This send makes receipts 1 and 2, so b.png
    // is erased; the direct call further down makes 3 and 4, so d.png is.
    messages.deletedReceipts = {2};
    const QList<IncomingFileRef> files{picture("a.png"), picture("b.png")};
    auto sent = sendFiles(kPerson, files, "", true);
    ASSERT_TRUE(spinUntil([&] { return sent->done; }));
    EXPECT_FALSE(sent->error);
    ASSERT_EQ(sentIn(kPerson).size(), 1);
    EXPECT_TRUE(stagedIn(kPerson).isEmpty());
    EXPECT_EQ(releases(files[1]), 1);
    // Uploaders are kept per Api. The erased file must be gone from its uploader as well, or the
    // bookkeeping would keep a file already released.
    EXPECT_FALSE(sends()._s().storeUploaders.value(api.get())->holds(kPerson, files[1]));
    EXPECT_TRUE(sends()._s().storeDelivered.empty());
    EXPECT_TRUE(sends()._s().storeErased.empty());

    // Without a job the result holds only the message of the file that was not erased.
    messages.deletedReceipts = {4};
    const QList<ChatMessage> made = await(sends()._sendStoreFiles(*api, kPerson, {picture("c.png"), picture("d.png")},
                                                                  "", std::nullopt, nullptr, {}, {}));
    ASSERT_EQ(made.size(), 1);
    // The erased receipt made no message, so the last one made belongs to c.png.
    EXPECT_EQ(made[0].id, messages.made().last()["id"].toInteger());
}

TEST_F(FileSendTest, ADropDuringTheReceiptsResumesWithoutSendingAnyFileTwiceInTheSameAlbum)
{
    signIn();
    storeOn();
    // The clock gives milliseconds and the expiry is in seconds. An hour ahead, the receipts
    // outlast the 4 seconds advanced below, so no file has to be uploaded again.
    uploads.receiptExp = clock.nowMs() / 1000 + 3600;
    // The second receipt makes its message but its answer is lost halfway (a reset before any answer
    // may be resent by the network stack on its own).
    server.on("POST", chatPath(kPerson) + "/messages")
        .handle(messages.handler())
        .handle(messages.handler(), Fault::DropMidBody)
        .handle(messages.handler())
        .handle(messages.handler(), Fault::StallBeforeHeaders); // the last one waits for release()
    const QList<IncomingFileRef> files{picture("a.png"), picture("b.png"), picture("c.png")};
    auto sent = sendFiles(kPerson, files, "ba", true);
    const QList<ChatMessage> staged = stagedIn(kPerson);
    ASSERT_TRUE(spinUntil([&] { return receiptBodies(kPerson).size() == 2; }));
    settle();
    // The first file's message took its staged message's place at once.
    EXPECT_EQ(sentIn(kPerson).size(), 1);
    EXPECT_EQ(stagedIn(kPerson).size(), 2);
    // The oldest staged message is no longer the first file's, so it was that one which was
    // replaced and not just any of the three.
    EXPECT_NE(stagedIn(kPerson)[0].id, staged[0].id);

    // Moves the clock past the pause before the retry. Four receipts follow in all: a, b with its
    // answer lost, b again, and c, which stalls.
    advance(4'000);
    ASSERT_TRUE(spinUntil([&] { return receiptBodies(kPerson).size() == 4; }));
    // The resent receipt's message took its place before the last file's receipt was answered.
    ASSERT_TRUE(spinUntil([&] { return sentIn(kPerson).size() == 2; }));
    EXPECT_EQ(stagedIn(kPerson).size(), 1);
    server.release();
    ASSERT_TRUE(spinUntil([&] { return sent->done; }));
    EXPECT_FALSE(sent->error);
    EXPECT_EQ(uploads.reservations(), 3);
    // One PUT per file: the drop repeated a receipt, not an upload.
    EXPECT_EQ(uploads.seen("PUT").size(), 3);
    const QList<QJsonObject> receipts = receiptBodies(kPerson);
    ASSERT_EQ(receipts.size(), 4);
    QStringList clientIds;
    for (const QJsonObject &r : receipts) {
        EXPECT_EQ(r["album"], receipts[0]["album"]);
        clientIds << r["client_id"].toString();
    }
    // The album sent to the server has a name of its own and is not the staged pending one.
    EXPECT_TRUE(receipts[0]["album"].toString().startsWith("a"));
    EXPECT_EQ(clientIds.count(clientIds[0]), 1) << "the delivered file is not receipted again";
    EXPECT_EQ(clientIds[1], clientIds[2]) << "the lost receipt goes again under its upload's id";
    // Four receipts make three messages, since the repeated client_id brings back the message made
    // before the answer was lost.
    EXPECT_EQ(messages.madeIn(kPerson), 3);
    EXPECT_EQ(sentIn(kPerson).size(), 3);
    EXPECT_TRUE(stagedIn(kPerson).isEmpty());
    EXPECT_TRUE(sends()._s().storeAlbums.empty());
}

TEST_F(FileSendTest, OnlyLargeFilesThroughStoredUploadsReportProgressAndItNeverFalls)
{
    signIn();
    storeOn(104'857'600);
    uploads.keepBytes = false;
    const struct {
        qint64 size;
        bool store;
        bool reports;
    } cases[] = {{40'000'000, true, false}, {60'000'000, true, true}, {52'428'800, false, false}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.size);
        if (!c.store) {
            Account account = *state->user();
            // Taking the store limits away sends this file by multipart. Stored uploads are not
            // switched on again afterwards, so this case has to be the last.
            account.limits.store.reset();
            state->setUser(account);
        }
        const IncomingFileRef big = file("big.bin", "application/octet-stream", c.size);
        auto sent = sendFiles(kPerson, {big}, "", true);
        const ChatMessage staged = stagedIn(kPerson).value(0);
        QList<double> seen;
        // Runs on each change of the state and notes a fraction only when it differs from the last
        // one. A fall would therefore be noted too, and the sort check would catch it.
        const auto look = [&] {
            if (const auto fraction = sends().fileSendProgress(staged);
                fraction && (seen.isEmpty() || seen.last() != *fraction))
                seen.append(*fraction);
        };
        QMetaObject::Connection watch = QObject::connect(state.get(), &AppState::changed, look);
        ASSERT_TRUE(spinUntil([&] { return sent->done; }, 60'000));
        // The slot refers to locals of this round, so it has to be disconnected before they go out
        // of scope.
        QObject::disconnect(watch);
        EXPECT_FALSE(sent->error);
        if (!c.reports) {
            EXPECT_TRUE(seen.isEmpty());
            continue;
        }
        ASSERT_GE(seen.size(), 2);
        EXPECT_EQ(seen.first(), 0.0);
        EXPECT_EQ(seen.last(), 1.0);
        EXPECT_TRUE(std::is_sorted(seen.cbegin(), seen.cend()));
        // A finished send leaves no progress entry behind.
        EXPECT_TRUE(sends()._s().fileProgress.empty());
    }
}

TEST_F(FileSendTest, ATemporaryFailureOfTheMultipartFallbackIsHeldForTheUserAndARunningSendCannotBeDiscarded)
{
    signIn();
    storeOn();
    // The first reservation is refused already, so both files take the multipart request, which
    // then hangs until release() lets the 503 out.
    uploads.unavailableFrom = 1;
    server.on("POST", chatPath(kPerson) + "/files").stall(Reply::json(503, QJsonObject{{"error", "Máy chủ bận."}}));
    const QList<IncomingFileRef> files{picture("a.png"), picture("b.png")};
    auto sent = sendFiles(kPerson, files, "", true);
    ASSERT_TRUE(spinUntil([&] { return server.stalledCount() == 1; }));
    const ChatMessage running = stagedIn(kPerson).value(0);
    sends().discardStaged(running);
    EXPECT_EQ(stagedIn(kPerson).size(), 2);
    // A queued voice clip's staged message stays too.
    const ChatMessage clip = sends().stage(kPerson, "");
    // The entry in stagedVoices is what protects the clip: once the map is cleared, the same
    // discard call removes it.
    sends()._s().stagedVoices.insert("clip", clip);
    sends().discardStaged(clip);
    EXPECT_EQ(stagedIn(kPerson).size(), 3);
    sends()._s().stagedVoices.clear();
    sends().discardStaged(clip);
    EXPECT_EQ(stagedIn(kPerson).size(), 2);

    server.release();
    ASSERT_TRUE(spinUntil([&] { return sent->done; }));
    // Two minutes in steps of five seconds give an automatic retry ample time to show itself.
    advance(120'000, 5'000);
    EXPECT_EQ(multiparts(kPerson).size(), 1) << "not repeated by the retry on its own";
    EXPECT_EQ(apiFailure(*sent)->status, 503);
    ASSERT_EQ(stagedIn(kPerson).size(), 2);
    EXPECT_EQ(sends().sendProblem(stagedIn(kPerson)[0]), kNotSent);
    // The held files stay unreleased, because the user's own retry needs to read them again.
    EXPECT_EQ(releases(files[0]), 0);
}

TEST_F(FileSendTest, SigningOutMidSendCancelsItEmptiesTheBookkeepingAndReleasesTheFiles)
{
    signIn();
    storeOn();
    const QJsonObject late{{"id", 990}, {"bot_id", kBot}, {"sender", "user"}, {"text", ""}, {"date", 1}};
    server.on("POST", chatPath(kBot) + "/messages")
        .handle(messages.handler())
        .stall(Reply::json(200, QJsonObject{{"message", late}}));
    const QList<IncomingFileRef> files{picture("a.png"), picture("b.png")};
    auto sent = sendFiles(kBot, files, "", false);
    ASSERT_TRUE(spinUntil([&] { return server.stalledCount() == 1; }));
    // The first receipt has been answered and the second hangs, so one file is marked delivered
    // while both still have their album entries. Sign-out has to clear them mid-send.
    EXPECT_EQ(sends()._s().storeDelivered.size(), 1);
    EXPECT_EQ(sends()._s().storeAlbums.size(), 2);

    await(state->session().signOut());
    // The late answer is let out only after sign-out, to show that it changes nothing any more.
    server.release();
    ASSERT_TRUE(spinUntil([&] { return sent->done; }));
    EXPECT_THROW(std::rethrow_exception(sent->error), SendCancelled);
    EXPECT_TRUE(sends()._s().storeDelivered.empty());
    EXPECT_TRUE(sends()._s().storeAlbums.empty());
    EXPECT_TRUE(sends()._s().storeUploaders.isEmpty());
    // An ordinary failed direct send keeps its files for the composer; the end of the session
    // releases them instead, the delivered one and the pending one once each.
    EXPECT_EQ(releases(files[0]), 1);
    EXPECT_EQ(releases(files[1]), 1);
}

TEST_F(FileSendTest, SigningInOverRunningSendsLandsNothingOfThemAndTheNextAccountsSendGoesThrough)
{
    signIn();
    const auto reply = [](qint64 chat, qint64 id, const QString &text) {
        return QJsonObject{{"id", id}, {"bot_id", chat}, {"sender", "user"}, {"text", text}, {"date", 1}};
    };
    // Both answers are held until the next account is in; the next text is made as usual.
    server.on("POST", textPath(kBot))
        .stall(Reply::json(200, QJsonObject{{"message", reply(kBot, 900, "cũ")}}))
        .handle(messages.handler());
    server.on("POST", chatPath(kPerson) + "/files")
        .stall(Reply::json(200, QJsonObject{{"messages", QJsonArray{reply(kPerson, 901, "tệp")}}}));
    const IncomingFileRef file = picture("a.png");
    auto text = started(sends().send(kBot, "cũ"));
    auto queued = started(sends().send(kBot, "cũ nữa")); // waits for the first on the chat's chain
    auto files = sendFiles(kPerson, {file}, "tệp", false);
    // The two held requests are the first text and the files. The second text has not left, as it
    // waits behind the first.
    ASSERT_TRUE(spinUntil([&] { return server.stalledCount() == 2; }));

    // The next account signs in with no sign-out before it, so the sign-in itself has to end the
    // old sends.
    signInTestState(*state, accounts, "binh", "pw");
    ASSERT_TRUE(spinUntil([&] { return state->chatsState().chats().size() == 3; }));
    // Sent while the old answers are still held, so the new account's text must not depend on the
    // old chain's end.
    auto next = started(sends().send(kBot, "mới"));
    server.release();
    ASSERT_TRUE(spinUntil([&] { return text->done && queued->done && files->done && next->done; }));
    // Gives the released answers time to land, so that the checks below would see them if they
    // were let in.
    settle();

    EXPECT_FALSE(next->error);
    for (const RecordedRequest &r : server.requests("POST", textPath(kBot)))
        EXPECT_NE(r.json().toObject().value("text").toString(), "cũ nữa") << "a queued text left after the switch";
    for (const qint64 chat : {kBot, kPerson}) {
        for (const ChatMessage &m : window(chat)) {
            EXPECT_NE(m.id, 900) << "the first account's text";
            EXPECT_NE(m.id, 901) << "the first account's file";
            EXPECT_FALSE(m.pending) << qPrintable(m.text);
        }
    }
    QStringList texts;
    for (const ChatMessage &m : window(kBot))
        texts << m.text;
    // An exact match: the new text is there once, with nothing of the first account before or
    // after it.
    EXPECT_EQ(texts, QStringList{"mới"});
    EXPECT_TRUE(sends()._s().stagedFiles.isEmpty());
}

} // namespace
} // namespace doz::test
