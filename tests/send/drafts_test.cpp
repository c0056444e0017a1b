// Drafts against the stand-in: uploads with this device's id, the unsent-drafts store while the
// server cannot be reached, joining with the server's drafts on entering, sign-out and deletion,
// notification replies, and drafts the server refuses.

#include "send/send_fixture.h"

#include "api/api.h"
#include "drafts/unsent_drafts.h"
#include "state/accounts_state.h"
#include "state/prefs_state.h"

#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <algorithm>

#include <sys/stat.h>

namespace doz::test {
namespace {

class DraftsTest : public SendTest {
protected:
    PrefsState &prefs() { return state->preferences(); }
    QString path(qint64 chat) const { return QStringLiteral("/api/v1/drafts/%1").arg(chat); }
    QList<RecordedRequest> puts(qint64 chat) const { return server.requests("PUT", path(chat)); }
    QString userKey() const { return QString::number(state->user()->id); }
    // The stored text of the unsent-drafts store, parsed.
    QJsonObject stored(UnsentDraftStore &store)
    {
        // A store without text and a text that does not parse both come out as an empty object, so
        // comparing with a filled object fails in either case.
        const std::optional<QString> text = await(store.read());
        return text ? QJsonDocument::fromJson(text->toUtf8()).object() : QJsonObject();
    }
    void offline(qint64 chat) { server.replace("PUT", path(chat)).reset(); }
    void online(qint64 chat) { server.replace("PUT", path(chat)).json(200, QJsonObject()); }
};

TEST_F(DraftsTest, ADraftGoesUpWithThisDeviceAndAnEmptyOneTakesItAway)
{
    signIn();
    EXPECT_TRUE(await(prefs().saveDraft(kBot, QStringLiteral("xin chào"))));
    ASSERT_EQ(puts(kBot).size(), 1);
    // The whole body is compared, so a further field beside text and device would fail here.
    EXPECT_EQ(puts(kBot)[0].json().toObject(), (QJsonObject{{"text", "xin chào"}, {"device", Api::deviceId()}}));
    EXPECT_EQ(accounts.drafts.value(state->user()->id).value(kBot), "xin chào");

    // The same text again, or blanks over nothing: no request.
    EXPECT_TRUE(await(prefs().saveDraft(kBot, QStringLiteral("xin chào"))));
    EXPECT_TRUE(await(prefs().saveDraft(kPerson, QStringLiteral("   "))));
    // PUTs are counted over every path, which covers kPerson too; the one left is the first
    // upload.
    EXPECT_EQ(std::count_if(server.requests().cbegin(), server.requests().cend(),
                            [](const RecordedRequest &r) { return r.method == "PUT"; }),
              1);

    // Blanks over a draft that has text count as removal: the body carries an empty text, not the
    // blanks typed, and the chat's entry goes from the map on both sides.
    EXPECT_TRUE(await(prefs().saveDraft(kBot, QStringLiteral(" \n"))));
    ASSERT_EQ(puts(kBot).size(), 2);
    EXPECT_EQ(puts(kBot)[1].json().toObject().value("text"), "");
    EXPECT_EQ(prefs().draftFor(kBot), "");
    EXPECT_FALSE(prefs().prefs().drafts.contains(kBot));
    EXPECT_FALSE(accounts.drafts.value(state->user()->id).contains(kBot));
}

TEST_F(DraftsTest, AnOfflineDraftWaitsInTheFileAndLeavesItOnceUploaded)
{
    QTemporaryDir dir;
    // Only the outer directory exists, so the store has to create doz-chat itself before its first
    // write.
    const QString file = dir.filePath("doz-chat/unsent-drafts.json");
    auto store = std::make_shared<FileUnsentDrafts>(file);
    prefs()._useUnsentDrafts(store);
    signIn();
    offline(kBot);
    EXPECT_FALSE(await(prefs().saveDraft(kBot, QStringLiteral("nháp"))));
    // The store is written asynchronously after saveDraft returns; without this wait the read
    // below could come too early.
    await(prefs()._owedWritten());
    EXPECT_EQ(stored(*store),
              (QJsonObject{{userKey(), QJsonObject{{"5", QJsonObject{{"text", "nháp"}, {"base", ""}}}}}}));
    struct stat st {};
    ASSERT_EQ(::stat(QFile::encodeName(file).constData(), &st), 0);
    // The mask drops the file type bits; 0600 leaves reading and writing to the owner alone.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_FALSE(QFileInfo::exists(file + ".new"));
    // Typing on while offline: the owed text follows, its base stays.
    EXPECT_FALSE(await(prefs().saveDraft(kBot, QStringLiteral("nháp 2"))));
    await(prefs()._owedWritten());
    EXPECT_EQ(stored(*store)[userKey()].toObject()["5"].toObject(), (QJsonObject{{"text", "nháp 2"}, {"base", ""}}));

    online(kBot);
    await(prefs()._sendOwed(true, true));
    await(prefs()._owedWritten());
    // Two failed saves and the one that succeeds make three. The count is a lower bound because
    // the network stack may resend a request whose connection was reset.
    ASSERT_GE(puts(kBot).size(), 3);
    EXPECT_EQ(puts(kBot).last().json().toObject().value("text"), "nháp 2");
    EXPECT_FALSE(prefs()._holdsOwed());
    EXPECT_FALSE(QFileInfo::exists(file)) << "the emptied file is deleted";
    // Leaving the store does not clear the draft itself, which stays in the preferences.
    EXPECT_EQ(prefs().draftFor(kBot), "nháp 2");
}

TEST_F(DraftsTest, ADamagedFileCountsAsEmptyAndTheNextWriteHoldsOnlyThisAccount)
{
    QTemporaryDir dir;
    auto store = std::make_shared<FileUnsentDrafts>(dir.filePath("unsent-drafts.json"));
    // The JSON breaks off inside account 77's entry, so nothing of it can be parsed and the next
    // write does not carry it over.
    await(store->write(QStringLiteral("{\"77\": {\"1\": ")));
    prefs()._useUnsentDrafts(store);
    signIn();
    EXPECT_FALSE(prefs()._holdsOwed());
    await(prefs().saveDraft(kGroup, QStringLiteral("nhóm")));
    // A group draft is stored without a base, unlike the bot draft above, as there is no server
    // copy to compare it with.
    EXPECT_EQ(stored(*store),
              (QJsonObject{{userKey(), QJsonObject{{QString::number(kGroup), QJsonObject{{"text", "nhóm"}}}}}}));
    EXPECT_TRUE(puts(kGroup).isEmpty()) << "a group draft stays on the device";

    // Deleting the account empties its entry and keeps another account's.
    await(store->write(QStringLiteral(R"({"77":{"1":{"text":"x","base":""}},"%1":{}})").arg(userKey())));
    // The account's key itself has to go, not just its content: the file held an empty object
    // under it beforehand.
    await(AccountParts(*state).keepOwed(true));
    EXPECT_EQ(stored(*store), (QJsonObject{{"77", QJsonObject{{"1", QJsonObject{{"text", "x"}, {"base", ""}}}}}}));
}

TEST_F(DraftsTest, ARestartJoinsOwedDraftsWithTheServersThenSendsThem)
{
    // The shared pointer keeps this store alive across state.reset(), so it plays the part of the
    // device's file over a restart.
    auto store = std::make_shared<MemoryUnsentDrafts>();
    prefs()._useUnsentDrafts(store);
    signIn();
    const qint64 me = state->user()->id;
    // Written here offline from an empty draft, while another device put its own text up.
    offline(kBot);
    await(prefs().saveDraft(kBot, QStringLiteral("mine")));
    await(prefs().saveDraft(kGroup, QStringLiteral("nhóm")));
    await(prefs()._owedWritten());
    accounts.drafts[me].insert(kBot, QStringLiteral("theirs"));
    online(kBot);
    state.reset();
    // Clears the failed PUTs of the first run, so that the requests checked below come from the
    // restarted state.
    server.clearRequests();

    api = std::make_unique<Api>(QUrl(server.origin()));
    // The qualifier is needed because the local store hides the fixture's member of that name. The
    // old state went first, since it held a raw pointer to the Api just replaced.
    state = std::make_unique<AppState>(api.get(), &this->store, nullptr);
    state->storeBinding()._chatCache = cache;
    prefs()._useUnsentDrafts(store);
    signIn();
    // The group draft is still in the store at this point, yet it does not count as owed because
    // it is never uploaded.
    ASSERT_TRUE(spinUntil([&] { return !prefs()._holdsOwed(); }));
    EXPECT_EQ(prefs().draftFor(kBot), "theirs\nmine");
    ASSERT_FALSE(puts(kBot).isEmpty());
    EXPECT_EQ(puts(kBot).last().json().toObject().value("text"), "theirs\nmine");
    EXPECT_EQ(prefs().draftFor(kGroup), "nhóm");
    EXPECT_TRUE(puts(kGroup).isEmpty());
    await(prefs()._owedWritten());
    EXPECT_EQ(stored(*store), (QJsonObject{{QString::number(me),
                                            QJsonObject{{QString::number(kGroup), QJsonObject{{"text", "nhóm"}}}}}}));
}

TEST_F(DraftsTest, SignOutWaitsAtMostFiveSecondsForAStalledUpload)
{
    signIn();
    offline(kBot);
    // The failed save leaves an owed draft, which gives sign-out something to upload; the stall
    // set next keeps that upload from being answered.
    await(prefs().saveDraft(kBot, QStringLiteral("mine")));
    server.replace("PUT", path(kBot)).stall();
    bool out = false;
    // The state and the flag come in as parameters because a coroutine's frame does not hold its
    // lambda's captures.
    auto run = [](AppState &s, bool &done) -> QCoro::Task<> {
        auto leave = s.session().signOut();
        co_await leave;
        done = true;
    };
    auto running = run(*state, out);
    // The clock may move only once the upload hangs. Then 4.5 seconds are still inside the wait,
    // and 5.5 seconds in total are past it.
    ASSERT_TRUE(spinUntil([&] { return server.stalledCount() == 1; }));
    advance(4'500);
    EXPECT_FALSE(out);
    advance(1'000);
    EXPECT_TRUE(spinUntil([&] { return out; }));
    EXPECT_EQ(requests("POST", "/api/v1/logout"), 1);
}

TEST_F(DraftsTest, AFailedNotificationReplyEndsBelowTheDraftOnce)
{
    signIn();
    struct Case {
        const char *draft, *reply, *result;
    };
    // A blank draft gives way to the reply without a line break, and a draft that already ends in
    // the reply, or equals it, stays as it is, so keeping a reply twice adds it once.
    for (const Case &c :
         {Case{"", "trả lời", "trả lời"}, Case{"  ", "trả lời", "trả lời"}, Case{"nháp", "trả lời", "nháp\ntrả lời"},
          Case{"nháp\ntrả lời", "trả lời", "nháp\ntrả lời"}, Case{"trả lời", "trả lời", "trả lời"}}) {
        await(prefs().saveDraft(kBot, QString::fromUtf8(c.draft)));
        EXPECT_TRUE(await(prefs()._keepReply(kBot, QString::fromUtf8(c.reply)))) << c.draft;
        EXPECT_EQ(prefs().draftFor(kBot), QString::fromUtf8(c.result)) << c.draft;
    }
    // A group keeps it on the device only.
    EXPECT_FALSE(await(prefs()._keepReply(kGroup, QStringLiteral("trả lời"))));
    EXPECT_EQ(prefs().draftFor(kGroup), "trả lời");
}

TEST_F(DraftsTest, ARefusedDraftStaysOwedAndGoesAgainOnlyOnceChangedWhileAGoneChatDropsIt)
{
    signIn();
    // The sign-in's own loads (the server's drafts among them) have landed, so none is joined in
    // over the drafts saved below.
    ASSERT_TRUE(spinUntil([&] { return state->api->inFlightCount() == 0; }));
    struct Case {
        int status;
        bool keptOwed;
    };
    for (const Case &c : {Case{400, true}, Case{413, true}, Case{404, false}}) {
        server.replace("PUT", path(kBot)).json(c.status, QJsonObject{{"error", "no"}});
        // Each round counts only its own PUTs, so the size of 1 below means that _sendOwed added
        // none.
        server.clearRequests();
        const QString text = QStringLiteral("dài %1").arg(c.status);
        EXPECT_FALSE(await(prefs().saveDraft(kBot, text)));
        EXPECT_EQ(prefs()._holdsOwed(), c.keptOwed) << c.status;
        await(prefs()._sendOwed(true, true));
        EXPECT_EQ(puts(kBot).size(), 1) << c.status << ": not sent again unchanged";
        EXPECT_EQ(prefs().draftFor(kBot), text) << c.status << ": the server's copy does not replace it";
        if (c.keptOwed) {
            online(kBot);
            // The added mark makes the text differ from the refused one, which is what lets it go
            // up again.
            EXPECT_TRUE(await(prefs().saveDraft(kBot, text + "!")));
            EXPECT_FALSE(prefs()._holdsOwed());
        }
        // After a 404 the path still refuses, so it is opened here too; the empty save then clears
        // the draft for the next round.
        online(kBot);
        await(prefs().saveDraft(kBot, QString()));
    }
}

} // namespace
} // namespace doz::test
