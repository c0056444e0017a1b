// In-chat find through the state object and the stand-in's message search, on a manual clock.
#include "engine/clock.h"
#include "state/chat_find.h"
#include "state/origins_state.h"
#include "support/stand_in.h"
#include "support/stand_in_search.h"
#include "support/state_harness.h"
#include "support/test_helpers.h"

#include <QJsonValue>
#include <QSet>

#include <gtest/gtest.h>

namespace doz::test {

namespace {

constexpr qint64 kChat = 5;

// A stand-in with 35 messages of the chat that hold "anh", its state, and a controller for it.
struct FindRig : FindTarget {
    FindRig()
    {
        home.on("GET", StandInSearch::path).handle(search.handler());
        // 35 messages of the chat hold "anh"; one of another chat does too.
        for (int id = 1; id <= 35; ++id)
            messages.append({kChat,
                             "bot",
                             {{"id", id},
                              {"bot_id", kChat},
                              {"sender", "bot"},
                              {"text", QString("chào anh %1").arg(id)},
                              {"date", 1'700'000'000 + id}}});
        // Holds the same word in chat 6, so a search that ignored the chat would count 36 instead
        // of 35.
        messages.append({6, "bot", {{"id", 99}, {"bot_id", 6}, {"sender", "bot"}, {"text", "anh"}, {"date", 1}}});
    }
    ~FindRig()
    {
        if (find)
            find->dispose();
        // Runs pending deleteLater calls now; otherwise they would wait for an event loop that may
        // turn only after the members are gone.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }

    ChatFindController &make()
    {
        find = new ChatFindController(*parts.state, kChat, this);
        // With find as the context object the connection ends together with the controller, so no
        // notice reaches the list after that.
        QObject::connect(find, &ChatFindController::notice, find,
                         [this](const QString &text) { notices.append(text); });
        return *find;
    }
    // Plays the chat view: it records each jump asked for, then answers false for the ids a test
    // has marked as impossible to show.
    QCoro::Task<bool> showFound(qint64 id) override
    {
        jumps.append(id);
        co_return !unshowable.contains(id);
    }
    int requests() const { return int(home.requests("GET", StandInSearch::path).size()); }
    // Types the text and lets the quiet time pass; true once the search settled.
    bool typeAndSettle(const QString &text)
    {
        find->setQuery(text);
        // The manual clock ends the quiet time at once, but the request still needs real turns of
        // the event loop, hence the spinning after it.
        clock.advance(ChatFindController::kQuietMs);
        return spinUntil([&] { return find->viewed() && !find->busy(); });
    }

    ManualClock clock;
    // Comes before parts, so the state is built with the manual clock in place and is destroyed
    // before that clock is taken away.
    ScopedClock scoped{clock};
    StandIn home;
    QList<SearchableMessage> messages;
    // The lambda reads the list when it is called, so the constructor can fill it after the search
    // object exists.
    StandInSearch search{[this] { return messages; }};
    StateParts parts{home.origin()};
    // Turns null by itself once the controller is deleted, which is what the check in the
    // destructor relies on.
    QPointer<ChatFindController> find;
    QList<qint64> jumps;
    QSet<qint64> unshowable;
    QStringList notices;
};

class ChatFindTest : public ::testing::Test, public FindRig {};

} // namespace

TEST_F(ChatFindTest, ShortQueriesAskNothingAndTheSearchStartsAfterTheQuietTime)
{
    make();
    int changes = 0;
    QObject::connect(find, &ChatFindController::changed, [&] { ++changes; });
    // One letter is too short to search: a full second passes without a request, though the change
    // itself is announced once.
    find->setQuery("a");
    EXPECT_TRUE(find->isShort());
    clock.advance(1'000);
    spinOnce();
    EXPECT_EQ(requests(), 0);
    EXPECT_EQ(changes, 1);

    // When the last 299 ms are over, "an" is 499 ms old but "anh" only 299, so a quiet time that
    // had not started again would have sent a request by now. One more millisecond completes the
    // 300.
    find->setQuery("an");
    clock.advance(200);
    find->setQuery("anh"); // the quiet time starts again
    clock.advance(299);
    spinOnce();
    EXPECT_EQ(requests(), 0);
    clock.advance(1);
    ASSERT_TRUE(spinUntil([&] { return find->viewed() && !find->busy(); }));
    ASSERT_EQ(requests(), 1);
    const RecordedRequest asked = home.requests("GET", StandInSearch::path)[0];
    EXPECT_EQ(asked.queryItem("q"), "anh");
    EXPECT_EQ(asked.queryItem("chat"), "5");
    EXPECT_EQ(asked.queryItem("count"), "1");
    EXPECT_EQ(find->words(), QStringList{"anh"});

    // The same text again (a paste that changes nothing) does not restart the search.
    const int before = changes;
    find->setQuery("anh");
    clock.advance(1'000);
    spinOnce();
    EXPECT_EQ(requests(), 1);
    EXPECT_EQ(changes, before);
    // A page holds 30 hits, fewer than the 35 found.
    EXPECT_EQ(find->hits().size(), 30);
}

TEST_F(ChatFindTest, TheFirstViewJumpsToTheNewestAndSteppingLoadsTheNextPageAtTheEnd)
{
    make();
    ASSERT_TRUE(typeAndSettle("anh"));
    EXPECT_EQ(jumps, QList<qint64>{35}) << "one automatic jump, to the newest";
    EXPECT_EQ(find->currentId(), 35);
    EXPECT_EQ(find->count(), 35);
    EXPECT_FALSE(find->capped());
    EXPECT_FALSE(find->canNewer());
    await(find->newer());
    EXPECT_EQ(jumps.size(), 1) << "nothing is newer than the newest";

    // To the last loaded hit, then once more: the next page comes first.
    for (int i = 0; i < 29; ++i)
        await(find->older());
    // Hits run from newest to oldest, so index 29 is id 35 - 29 = 6, the last of the first page.
    // An older hit is still offered because the total of 35 exceeds the 30 loaded.
    EXPECT_EQ(find->index(), 29);
    EXPECT_EQ(find->currentId(), 6);
    EXPECT_TRUE(find->canOlder());
    // This step has to fetch ids 5 to 1 before it can move to index 30. The jumps add up to 1
    // automatic, 29 in the loop and this one, 31 in all.
    await(find->older());
    EXPECT_EQ(requests(), 2);
    EXPECT_EQ(find->hits().size(), 35);
    EXPECT_EQ(find->index(), 30);
    EXPECT_EQ(find->currentId(), 5);
    EXPECT_EQ(jumps.size(), 31) << "no second automatic jump";

    // Four steps lead from id 5 to id 1, the oldest. Another step then neither moves nor sends a
    // request, as all 35 hits are loaded.
    for (int i = 0; i < 4; ++i)
        await(find->older());
    EXPECT_EQ(find->currentId(), 1);
    EXPECT_FALSE(find->canOlder());
    await(find->older());
    EXPECT_EQ(find->currentId(), 1) << "nothing left";
    EXPECT_EQ(requests(), 2);

    await(find->newer());
    EXPECT_EQ(find->currentId(), 2);
    EXPECT_EQ(jumps.last(), 2);
}

TEST_F(ChatFindTest, AHitThatCannotBeShownIsDroppedAndTheNextOneTaken)
{
    // Set before the search runs, because the automatic jump to the newest hit already asks
    // showFound.
    unshowable = {35, 34};
    make();
    ASSERT_TRUE(typeAndSettle("anh"));
    // Waits for the hit itself, since typeAndSettle watches only viewed and busy and not how far
    // the jumps have come.
    ASSERT_TRUE(spinUntil([&] { return find->currentId() == 33; }));
    EXPECT_EQ(jumps, (QList<qint64>{35, 34, 33}));
    // Dropped hits leave the front of the list, so the index stays 0 while 33 moves up to it, and
    // the count goes from 35 to 33.
    EXPECT_EQ(find->index(), 0);
    EXPECT_EQ(find->hits().first().message.id, 33);
    EXPECT_EQ(find->count(), 33) << "the count falls with each dropped hit";
}

TEST_F(ChatFindTest, ATotalOverTheServersCapIsALowerBound)
{
    // The flag changes only how the total is to be read: the count stays 35, and capped marks it
    // as a minimum.
    search.flags = QJsonObject{{"total_capped", true}};
    make();
    ASSERT_TRUE(typeAndSettle("anh"));
    EXPECT_EQ(find->count(), 35);
    EXPECT_TRUE(find->capped());
}

TEST(ChatFind, ServersThatCannotSearchSayWhyOnce)
{
    struct Case {
        const char *name;
        // Runs before the controller is made, so the condition already holds when its search
        // starts.
        std::function<void(FindRig &)> setUp;
        std::optional<QString> note;
        QStringList notices;
        bool blocked;
    } cases[] = {
        {"unsupported",
         [](FindRig &t) { t.home.replace("GET", StandInSearch::path).html404(); },
         QStringLiteral("Máy chủ 127.0.0.1 chưa hỗ trợ tìm tin, tin ở các chat trên máy đó chưa có trong kết quả."),
         {},
         true},
        {"a server error",
         [](FindRig &t) { t.home.replace("GET", StandInSearch::path).json(500, QJsonObject{}); },
         std::nullopt,
         {"Không tìm được, thử lại"},
         false},
        {"offline",
         [](FindRig &t) { t.parts.state->origins().setSocketState(true, false); },
         QStringLiteral("Không có mạng. Tìm lại khi có kết nối."),
         {},
         true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // A new rig for each case keeps replaced routes, the offline state and collected notices
        // from reaching the next one.
        FindRig t;
        c.setUp(t);
        t.make();
        // A search also settles when it fails or cannot be sent, so this holds in all three cases.
        ASSERT_TRUE(t.typeAndSettle("anh"));
        spinOnce();
        EXPECT_EQ(t.find->note(), c.note);
        EXPECT_EQ(t.notices, c.notices);
        EXPECT_EQ(t.find->blocked(), c.blocked);
        EXPECT_EQ(t.find->empty(), !c.blocked) << "nothing found is said only where a server searched";
    }
}

TEST_F(ChatFindTest, CloseEndsEverythingPending)
{
    make();
    find->setQuery("anh");
    // Closing within the quiet time must cancel the waiting search as well as clear the text; the
    // second that passes next would otherwise send it.
    find->close();
    clock.advance(1'000);
    spinOnce();
    EXPECT_EQ(requests(), 0);
    EXPECT_EQ(find->query(), "");
    find->setQuery("anh");
    EXPECT_EQ(find->query(), "") << "ignored after close";
}

} // namespace doz::test
