// Messages as rows: grouping, segment rows, row ids and units, the hit test, the top item, the
// typing row and start rows, and the painted rows of the list.

#include "history/history_fixture.h"
#include "base/first_message_trace.h"

#include "messages/ui/marks.h"
#include "messages/ui/message_list.h"
#include "messages/ui/message_row_element.h"
#include "messages/ui/message_row_elements.h"
#include "messages/ui/message_row_painter.h"
#include "messages/ui/message_rows.h"
#include "state/files.h"
#include "state/typing_state.h"
#include "widgets/display_settings.h"
#include "widgets/frame_clock.h"
#include "widgets/controls/dialogs.h"
#include "messages/ui/segment_list.h"

#include <QCoreApplication>
#include <QLabel>
#include <QProcessEnvironment>
#include <QRegularExpression>
#include <QTest>
#include <QWidget>

#include <memory>

namespace doz::test {
namespace {

// The real rows, each 50 px high.
class FixedHeights : public MessageRowPainter {
public:
    // The width is ignored, so a row's height depends on its row id alone and a test can work out
    // positions by plain multiplication.
    int heightOf(const MessageRow &row, int) const override { return heightFor(row.rowId()); }
    std::function<int(qint64)> heightFor = [](qint64) { return 50; };
    int typingHeight() const override { return 30; }
    // Only TopItem::none takes no space; each other top item adds a fixed 20 px above the rows.
    int topHeight(TopItem item) const override { return item == TopItem::none ? 0 : 20; }
};

// The side is carried by fromBot: incoming messages are the partner's, and passing false makes the
// user's own. The botId is a fixed 5, whichever chat the message is later stored under.
ChatMessage text(qint64 id, const QString &body, bool incoming = true)
{
    ChatMessage m;
    m.id = id;
    m.botId = 5;
    m.fromBot = incoming;
    m.text = body;
    return m;
}

// The file id is built from the message id, so photo(2, ...) holds "f2" and two photos with
// different ids never share a file. The text stays empty, which leaves only the album and the side
// to decide grouping.
ChatMessage photo(qint64 id, const QString &album, bool incoming)
{
    ChatMessage m = text(id, QString(), incoming);
    m.album = album;
    ChatFile file;
    file.id = QStringLiteral("f%1").arg(id);
    file.kind = QStringLiteral("photo");
    m.file = file;
    return m;
}

QList<qint64> idsOf(const QList<ChatMessage> &group)
{
    QList<qint64> ids;
    for (const ChatMessage &m : group)
        ids.append(m.id);
    return ids;
}

// A long text of words, n UTF-16 units.
QString words(qsizetype n)
{
    // Appends 12-unit chunks until the text is long enough, then cuts it to exactly n. For n = 800
    // the loop stops at 67 chunks, 804 units, and the last four are dropped, so a text may end
    // inside a word.
    QString body;
    while (body.size() < n)
        body += QStringLiteral("lorem ipsum ");
    return body.left(n);
}

TEST(MessageRows, LongTextsBecomeSegmentRowsUnlessAFileOrCardHoldsThem)
{
    // These two lengths pin the limit: 4000 units still make one row, and one unit more makes
    // several. Both end on a letter (333 chunks are 3996 units, then "lore" or "lorem"), so no
    // trailing space blurs the count.
    const ChatMessage exact = text(1, words(4000));
    const ChatMessage over = text(2, words(4001));
    ChatMessage withFile = text(3, words(9000));
    // An empty ChatFile is enough, because the file's presence counts and not its contents. The
    // 9000 units are far over the limit, so without the file this text would be cut.
    withFile.file = ChatFile();
    ChatMessage withCard = text(4, words(9000));
    withCard.card = PlanCardRef();

    EXPECT_EQ(_rows(_group({exact})).size(), 1);
    const QList<MessageRow> rows = _rows(_group({over}));
    // The expected count is taken from segmentsFor rather than written as a number, so the test
    // ties rows to the cut without fixing where the cut falls. Both asserts stand before the loop
    // because it indexes rows by segment.
    const int segments = int(segmentsFor(over)->size());
    ASSERT_GT(segments, 1);
    ASSERT_EQ(rows.size(), segments);
    for (int i = 0; i < segments; ++i) {
        EXPECT_EQ(rows[i].segment, i);
        EXPECT_EQ(rows[i].segmentCount, segments);
    }
    EXPECT_EQ(_rows(_group({withFile})).size(), 1);
    EXPECT_EQ(_rows(_group({withCard})).size(), 1);
}

TEST(MessageRows, AlbumsGroupByAlbumAndSideOnly)
{
    // One own and one incoming photo of an album: two groups. An album cut by another message: two.
    EXPECT_EQ(_group({photo(1, "a", false), photo(2, "a", true)}).size(), 2);
    // Only neighbours join: photos 1 and 2 form the first group, text 3 the second, and photo 4
    // starts a third although it carries the same album and side as the first.
    const QList<QList<ChatMessage>> cut = _group(
        {photo(1, "a", true), photo(2, "a", true), text(3, "x"), photo(4, "a", true)});
    ASSERT_EQ(cut.size(), 3);
    EXPECT_EQ(idsOf(cut[0]), QList<qint64>({1, 2}));
    EXPECT_EQ(idsOf(cut[2]), QList<qint64>({4}));
    // Messages without an album never join.
    EXPECT_EQ(_group({text(1, "a"), text(2, "b")}).size(), 2);
}

TEST(MessageRows, AnAlbumCutInTwoSelectsTheWholeAlbumFromEitherRow)
{
    const QList<ChatMessage> window = {photo(1, "a", true), photo(2, "a", true), text(3, "x"), photo(4, "a", true)};
    // RowIds is given the whole window before it assigns the rows. That is how a row's unit can
    // reach past the row itself: the row with photos 1 and 2 also yields photo 4, which sits two
    // rows further down.
    RowIds ids;
    ids.setWindow(window);
    QList<MessageRow> rows = _rows(_group(window));
    ids.assign(rows);
    ASSERT_EQ(rows.size(), 3);
    EXPECT_EQ(ids._rowUnit(rows[0]), QList<qint64>({1, 2, 4}));
    EXPECT_EQ(ids._rowUnit(rows[2]), QList<qint64>({1, 2, 4}));
    EXPECT_EQ(ids._rowUnit(rows[1]), QList<qint64>({3}));
    // Sharing a unit must not mean sharing a key, because the key tells the two halves of the
    // album apart as rows.
    EXPECT_NE(rows[0].key(), rows[2].key());
}

TEST(MessageRows, AnAlbumRowKeepsItsKeyWhenItsFirstPhotoGoesOrTheAlbumGrows)
{
    RowIds ids;
    // One RowIds serves every call, so it can carry a key over from the window before. Each window
    // puts the album after text 1, which makes the last row the album row.
    const auto keyOf = [&](const QList<ChatMessage> &window) {
        ids.setWindow(window);
        QList<MessageRow> rows = _rows(_group(window));
        ids.assign(rows);
        return rows.last().key();
    };
    // Each window shares at least one photo with the one before it: {2, 3, 4}, {3, 4}, {4}, {4,
    // 5}. That overlap lets the row be recognised even after the photo it began with is gone.
    const QString key = keyOf({text(1, "x"), photo(2, "a", true), photo(3, "a", true), photo(4, "a", true)});
    EXPECT_EQ(keyOf({text(1, "x"), photo(3, "a", true), photo(4, "a", true)}), key) << "first photo deleted";
    EXPECT_EQ(keyOf({text(1, "x"), photo(4, "a", true)}), key) << "the next one too";
    EXPECT_EQ(keyOf({text(1, "x"), photo(4, "a", true), photo(5, "a", true)}), key) << "the album grew";
}

TEST(MessageRows, RowIndexFindsTheFirstMessageAndSegment)
{
    // Message 1 is row 0, the segments of message 2 start at row 1, and message 3 is the last row
    // however many segments the long text gives.
    const QList<MessageRow> rows = _rows(_group({text(1, "a"), text(2, words(9000)), text(3, "b")}));
    EXPECT_EQ(_rowIndex(rows, 2, 0), 1);
    EXPECT_EQ(_rowIndex(rows, 2, 1), 2);
    EXPECT_EQ(_rowIndex(rows, 3, 0), int(rows.size()) - 1);
    // A known message with a segment it doesn't have gives -1, just like an unknown message; there
    // is no fallback to the nearest segment.
    EXPECT_EQ(_rowIndex(rows, 2, 99), -1);
    EXPECT_EQ(_rowIndex(rows, 4, 0), -1);
}

TEST(MessageRows, StartRowsAreTheChatsOwnStartCommand)
{
    BotInfo bot;
    bot.id = 5;
    bot.username = QStringLiteral("bot5");
    BotInfo person = bot;
    person.isPerson = true;
    // Wraps one message as an uncut row: segment 0 of 1.
    const auto row = [](const ChatMessage &m) { return MessageRow{{m}, 0, 1}; };
    struct Case {
        MessageRow row;
        qint64 chat;
        bool saved;
        std::optional<BotInfo> bot;
        bool start;
    };
    ChatMessage withFile = text(1, "/start", false);
    withFile.file = ChatFile();
    // The first case is the plain start command, and each later one changes a single input, so a
    // failing index names the condition that broke. The second shows that missing bot info doesn't
    // stop a start row, while a partner known to be a person does.
    const QList<Case> cases = {
        {row(text(1, "/start", false)), 5, false, bot, true},
        {row(text(1, "/start", false)), 5, false, std::nullopt, true},
        {row(text(1, "/start", true)), 5, false, bot, false},
        {row(text(1, "/start", false)), 5, true, bot, false},
        {row(text(1, "/start", false)), 5, false, person, false},
        {row(text(1, "/start", false)), -kGroupIdBase - 1, false, bot, false},
        {row(withFile), 5, false, bot, false},
        {row(text(1, "hello", false)), 5, false, bot, false},
    };
    // A case without bot info is passed as a null pointer; otherwise the pointer refers to the
    // copy inside the case list, which outlives the call.
    for (int i = 0; i < cases.size(); ++i)
        EXPECT_EQ(_isStartRow(cases[i].row, cases[i].chat, cases[i].saved, cases[i].bot ? &*cases[i].bot : nullptr),
                  cases[i].start)
            << i;
}

// Shows a real ChatMessageList in a small window. Tests write messages into the chat state with
// seed(), the change signal makes the list refresh, and frames() runs the frame work before
// positions or painted elements are read. Seeding works before or after makeList(), but the `list`
// pointer is valid only while `host` lives.
class MessageRowsListTest : public HistoryTest {
protected:
    ~MessageRowsListTest() override
    {
        // The host goes first because it is the list's parent and deletes it, so no list is left
        // to react while the rest is torn down. Deferred deletes are then sent by hand, as no
        // event loop is running to deliver them.
        host.reset();
        TopNotice::clear();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete); // its timer is on this clock
        resetDisplaySettings();
        for (int i = 0; i < 3; ++i)
            FrameClock::pumpFrame();
    }

    // Stores the window with its completeness, where false means older messages remain and nullopt
    // means nobody knows. Listeners are told only after the window is stored, so a refresh reads
    // the new messages.
    void seed(QList<ChatMessage> window, std::optional<bool> complete = true)
    {
        if (complete)
            chats().putWindow(kChat, window, *complete);
        else
            putWindowOfUnknownExtent(kChat, window);
        state->notifyListeners();
    }

    // The list in a 420 x 600 area, opened at the newest end.
    ChatMessageList &makeList(std::shared_ptr<MessageRowPainter> painter)
    {
        host = std::make_unique<QWidget>();
        host->resize(420, 600);
        // A settled history that follows no open requests.
        struct SettledHost : ChatMessageList::Host {
            // Reports the history as settled from the start, so the list has no loading to wait
            // for.
            bool historySettled() const override { return true; }
        };
        // The list is a child of the host, which owns it; `list` is just a borrowed pointer.
        list = new ChatMessageList(*state, kChat, std::make_unique<SettledHost>(), host.get());
        // Without a painter the rows get the fixed 50 px heights. Tests that need real elements
        // pass nullptr here too and set an ElementRowPainter afterwards, because that painter
        // needs the viewport of a list that already exists.
        list->setRowPainter(painter ? painter : std::make_shared<FixedHeights>());
        list->setGeometry(0, 0, 420, 600);
        // This connection is what makes state->notifyListeners() reach the list. With the list as
        // receiver, it ends when the list is deleted.
        QObject::connect(state.get(), &AppState::changed, list, &ChatMessageList::refresh);
        host->show();
        // EXPECT and not ASSERT: a fatal gtest assertion returns void, which this function can't
        // do.
        EXPECT_TRUE(QTest::qWaitForWindowExposed(host.get()));
        frames();
        // Frames run on both sides of this call, so the list is laid out once while opening and
        // again after opening has ended, before a test takes its first measurement.
        list->setOpening(false);
        frames();
        return *list;
    }
    // Pumps frames without advancing the test clock itself, which suits layout; the tests that
    // follow a shrinking row use AnchoringTest::frame() instead.
    static void frames(int count = 3)
    {
        for (int i = 0; i < count; ++i)
            FrameClock::pumpFrame();
    }

    std::unique_ptr<QWidget> host;
    ChatMessageList *list = nullptr;
};

TEST_F(MessageRowsListTest, RowAtTakesTopEdgesInsideAndBottomEdgesOutside)
{
    QList<ChatMessage> window;
    // 30 rows of 50 px make 1500 px in an area of 600, so the list scrolls and rows 28 to 30 are
    // the ones at the lower end.
    for (qint64 id = 1; id <= 30; ++id)
        window.append(text(id, QStringLiteral("m%1").arg(id)));
    seed(window);
    ChatMessageList &messages = makeList(nullptr);
    const QRectF box = messages.view()->globalRectOf(*messages.jump().contextOf(28)).value();
    const double x = box.left() + 10;
    // A row owns its top edge but not its bottom edge. As the bottom of row 28 is also the top of
    // row 29, a point on the border then hits exactly one row.
    EXPECT_EQ(messages._rowAt({x, box.top()}), messages._rowIndex(28, 0));
    EXPECT_EQ(messages._rowAt({x, box.bottom() - 0.01}), messages._rowIndex(28, 0));
    EXPECT_EQ(messages._rowAt({x, box.bottom()}), messages._rowIndex(29, 0)) << "the row below";
    // The newest row's bottom edge: nothing below it but the inset.
    const QRectF newest = messages.view()->globalRectOf(*messages.jump().contextOf(30)).value();
    EXPECT_EQ(messages._rowAt({x, newest.bottom()}), std::nullopt);
    EXPECT_EQ(messages._rowAt({box.right(), box.top()}), std::nullopt) << "right edge outside";
}

TEST_F(MessageRowsListTest, TheTopItemFollowsLoadingNetworkAndCompleteness)
{
    signIn();
    seed({text(1, "a")});
    ChatMessageList &messages = makeList(nullptr);
    struct Case {
        std::optional<bool> complete;
        bool offline;
        TopItem top;
    };
    // A complete window and one of unknown extent both show the start item, and a known incomplete
    // one shows nothing. A failed older page outranks completeness: the last case is complete like
    // the first, yet shows offline.
    for (const Case &c :
         {Case{true, false, TopItem::start}, Case{std::nullopt, false, TopItem::start},
          Case{false, false, TopItem::none}, Case{false, true, TopItem::offline}, Case{true, true, TopItem::offline}}) {
        // The cases that find the server unreachable come last: an older page failed that way.
        if (c.offline && !chats().olderOffline(kChat)) {
            // The window is seeded as incomplete so that an older page is left to ask for, and the
            // request is made to fail with a connection reset. The failure has to outlast the next
            // seed() for the offline cases to hold.
            seed({text(60, "b")}, false);
            historyRoute().handle(history.handler(), Fault::Reset);
            await(chats().loadOlder(kChat));
            restoreHistory();
            ASSERT_TRUE(chats().olderOffline(kChat));
        }
        seed({text(1, "a")}, c.complete);
        EXPECT_EQ(messages.topItem(), c.top) << c.complete.value_or(-1) << c.offline;
    }
}

TEST_F(MessageRowsListTest, NoTypingRowInPersonOrSavedChats)
{
    seed({text(1, "a")});
    ChatMessageList &messages = makeList(nullptr);
    // The partner is typing from here to the end of the test and nothing cancels it, so when the
    // row goes away below, only the partner's kind can be the reason.
    state->typing()._personTyping(kChat, "typing");
    state->notifyListeners();
    EXPECT_TRUE(messages._typingRow());
    {
        // value() returns a default entry when the chat is not in the map, so the id is set by
        // hand before the partner is stored.
        BotInfo partner = chats().bots().value(kChat);
        partner.id = kChat;
        partner.isPerson = true;
        chats().learnPartner(partner);
    }
    state->notifyListeners();
    EXPECT_FALSE(messages._typingRow());
    EXPECT_FALSE(messages.typingShown());
}

TEST_F(MessageRowsListTest, RowsHostTheRealBubbleAndAStartRowShowsTheStartMark)
{
    {
        BotInfo partner = chats().bots().value(kChat);
        partner.id = kChat;
        partner.username = QStringLiteral("bot5");
        chats().learnPartner(partner);
    }
    seed({text(1, "/start", false), text(2, "hello"), text(3, "again", false)});
    ChatMessageList &messages = makeList(nullptr);
    // The painter takes the viewport of the view, so it can be made only once the list exists, and
    // it then replaces the fixed heights.
    auto painted = std::make_shared<ElementRowPainter>(*state, kChat, messages.view()->viewport());
    messages.setRowPainter(painted);
    frames();
    // repaint() paints at once, whereas update() would wait for the event loop, so the elements
    // can be looked up right after it.
    messages.view()->viewport()->repaint();
    const QList<MessageRow> &rows = messages.rows();
    ASSERT_EQ(rows.size(), 3);
    EXPECT_TRUE(messages._isStartRow(rows[0]));
    // The start row is the start mark, drawn: no bubble element, the mark's own height.
    EXPECT_FALSE(painted->elementOf(rows[0].key()));
    // The row's position is turned into the view's own item index first; the two numberings are
    // not taken to be the same.
    const JumpItemRef startItem = messages.view()->itemAt(messages.indexOfRow(0));
    ASSERT_TRUE(startItem);
    // Builds a second mark from the same bot and message and measures it at the item's width, so
    // the expected height follows the mark's own layout and needs no pixel number.
    StartedMark mark({chats().bots().value(kChat), rows[0].messages.first(), std::nullopt});
    EXPECT_EQ(startItem->height, mark.heightForWidth(int(messages.view()->globalRectOf(*startItem)->width())));
    const MessageElement *reply = painted->elementOf(rows[1].key());
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->row().messages.first().text, QStringLiteral("hello"));
    // The time is taken from the message and converted to local time, so the expected text holds
    // in any time zone.
    EXPECT_EQ(reply->look(), QStringLiteral("theirs\ntext 1 lines\nmeta ")
                                 + reply->row().messages.first().date.toLocalTime().toString("HH:mm"));
    // The recursive search and the direct-children search give equal counts only when no child of
    // the viewport has a widget child of its own.
    EXPECT_EQ(messages.view()->viewport()->findChildren<QWidget *>().size(),
              messages.view()->viewport()->findChildren<QWidget *>(QString(), Qt::FindDirectChildrenOnly).size())
        << "no row hosts a widget tree";

    // An unrelated change keeps every element as it is, laid out once.
    const int layouts = reply->layouts();
    state->notifyListeners();
    frames();
    messages.view()->viewport()->repaint();
    // Comparing the pointers shows the element was kept and not replaced by an equal one; the
    // unchanged layout count then shows it was not measured again either.
    EXPECT_EQ(painted->elementOf(rows[1].key()), reply);
    EXPECT_EQ(reply->layouts(), layouts);
}

// The start-up trace ends with the first painted message row: one line, however often rows paint.
TEST_F(MessageRowsListTest, OneLineForTheFirstNonEmptyPaint)
{
    QStringList lines;
    // The trace is global to the process, so whatever an earlier test left behind is dropped
    // first.
    resetFirstMessageTrace();
    startFirstMessageTrace(QProcessEnvironment(), [&lines](const QString &line) { lines << line; });
    EXPECT_EQ(firstMessageTrace(), nullptr) << "off unless the environment asks";
    QProcessEnvironment environment;
    environment.insert(QStringLiteral("ZAZAZID_TRACE_FIRST_FRAME"), QStringLiteral("1"));
    startFirstMessageTrace(environment, [&lines](const QString &line) { lines << line; });
    ASSERT_NE(firstMessageTrace(), nullptr);

    // No messages are seeded yet. The first paint therefore covers an empty chat and must not use
    // up the single trace line.
    ChatMessageList &messages = makeList(nullptr);
    auto painted = std::make_shared<ElementRowPainter>(*state, kChat, messages.view()->viewport());
    messages.setRowPainter(painted);
    frames();
    messages.view()->viewport()->repaint();
    EXPECT_TRUE(lines.isEmpty()) << "an empty chat paints no message";

    seed({text(1, "hello"), text(2, "again", false)});
    frames();
    // Painted twice on purpose: the second paint would add a second line if the trace did not stop
    // after its first.
    messages.view()->viewport()->repaint();
    messages.view()->viewport()->repaint();
    // The trace holds a callback that refers to the local `lines`, so it is reset before the
    // checks, one of which may leave the function early.
    resetFirstMessageTrace();
    ASSERT_EQ(lines.size(), 1);
    // The number depends on the run, so only the shape of the line is checked.
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^first-messages \\d+$")).match(lines.first()).hasMatch())
        << lines.first().toStdString();
}

TEST_F(MessageRowsListTest, PaintedRowsHostTheTypingBubbleOnlyWhileItsRowShowsAndHintAnUpdate)
{
    seed({text(1, "hello"), text(2, "again", false), text(3, "ok")});
    ChatMessageList &messages = makeList(nullptr);
    auto painted = std::make_shared<ElementRowPainter>(*state, kChat, messages.view()->viewport());
    messages.setRowPainter(painted);
    frames();
    EXPECT_FALSE(painted->typingBubble());
    state->typing()._personTyping(kChat, "typing");
    state->notifyListeners();
    frames();
    messages.view()->viewport()->repaint();
    ASSERT_TRUE(messages.typingShown());
    ASSERT_TRUE(painted->typingBubble());
    EXPECT_TRUE(painted->typingBubble()->isVisible());
    state->typing()._personTyping(kChat, "cancel");
    state->notifyListeners();
    frames();
    // Delivers deferred deletes by hand, so a bubble released with deleteLater() is really gone
    // when the next lines look for it.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_FALSE(messages.typingShown());
    EXPECT_FALSE(painted->typingBubble()) << "the bubble goes with its row";

    // A partner who must update shows the hint under the user's last message only.
    const auto heightOf = [&messages](int position) {
        // Gives -1 when the view has no item for the row, which no real height can equal.
        const JumpItemRef item = messages.view()->itemAt(messages.indexOfRow(position));
        return item ? item->height : -1;
    };
    // Row 1 is the user's message 2, measured before the partner needs an update so that the
    // growth can be seen afterwards.
    const int before = heightOf(1);
    {
        BotInfo partner = chats().bots().value(kChat);
        partner.id = kChat;
        PersonInfo person;
        person.id = kChat;
        person.needsUpdate = true;
        partner.person = person;
        chats().learnPartner(partner);
    }
    state->notifyListeners();
    frames();
    const QList<MessageRow> &rows = messages.rows();
    // The user's last message is not the newest row here: an incoming one follows it. The hint
    // must stay on row 1 and not slide to the end of the list.
    EXPECT_FALSE(painted->showsHint(rows[0]));
    EXPECT_TRUE(painted->showsHint(rows[1]));
    EXPECT_FALSE(painted->showsHint(rows[2]));
    EXPECT_GT(heightOf(1), before);
}

TEST_F(MessageRowsListTest, AnEqualSegmentStampBuildsNothingAndAMessageThatLeftDropsItsSegments)
{
    const ChatMessage long_ = text(2, words(9000));
    seed({text(1, "a"), long_});
    ChatMessageList &messages = makeList(nullptr);
    auto painted = std::make_shared<ElementRowPainter>(*state, kChat, messages.view()->viewport());
    messages.setRowPainter(painted);
    frames();
    messages.view()->viewport()->repaint();
    const int count = int(segmentsFor(long_)->size());
    ASSERT_GE(count, 3);
    // Message 1 takes row 0, so segment s of message 2 is row s + 1: with three segments the last
    // is row 3 and the one before it row 2.
    const int lastRow = messages._rowIndex(2, count - 1);
    ASSERT_GE(lastRow, 1);
    // The keys are copied as strings because the list replaces its rows on later refreshes, while
    // a key still finds the same segment. The element pointers taken next are only compared later,
    // not read again.
    const QString lastKey = messages.rows()[lastRow].key();
    const QString beforeKey = messages.rows()[lastRow - 1].key();
    const MessageElement *last = painted->elementOf(lastKey);
    const MessageElement *before = painted->elementOf(beforeKey);
    ASSERT_TRUE(last) << "the newest segment is on screen";
    ASSERT_TRUE(before);

    state->notifyListeners();
    frames();
    messages.view()->viewport()->repaint();
    EXPECT_EQ(painted->elementOf(lastKey), last) << "an unrelated change rebuilds no segment";
    EXPECT_EQ(painted->elementOf(beforeKey), before);

    // A reaction shows on the last segment only: the others are used again as they are.
    QList<ChatMessage> window = chats().window(kChat);
    // Changes a copy of the window; index 1 is the long message. The list sees the reaction only
    // once seed() stores the copy and notifies.
    window[1].reaction = QStringLiteral("👍");
    seed(window);
    frames();
    messages.view()->viewport()->repaint();
    EXPECT_EQ(painted->elementOf(beforeKey), before);
    ASSERT_TRUE(painted->elementOf(lastKey));
    // The last segment must get a new element: its old one was built without the reaction.
    EXPECT_NE(painted->elementOf(lastKey), last);
    EXPECT_EQ(painted->elementOf(lastKey)->row().messages.first().reaction, QStringLiteral("👍"));

    // The long message leaves the window: its segments' elements go with it.
    seed({text(1, "a"), text(3, "b")});
    frames();
    messages.view()->viewport()->repaint();
    EXPECT_FALSE(painted->elementOf(lastKey));
    EXPECT_FALSE(painted->elementOf(beforeKey));
    // One element for each of the two short messages, so nothing from the cut message is still
    // held.
    EXPECT_EQ(painted->elementCount(), 2);
}

// Feeds recallShift a change of 7 and checks whether the anchor moves by 7, by -7 or not at all.
// With an origin the row positions decide and the ids are ignored; without one the positions are
// -1 and the ids decide, so only a row newer than the anchor moves it.
TEST(RecallShift, OnlyRowsBetweenTheAnchorAndTheFixedPointMoveIt)
{
    struct Case {
        std::optional<int> origin;
        int anchor, row;        // positions, oldest first
        qint64 anchorId, rowId; // ids, for the list without an origin
        double shift;
    };
    // The origin row itself counts on one side only. With the origin at 2 and the anchor at 5, row
    // 3 gives -7 but row 2 gives 0; with the origin at 5 and the anchor at 2, rows 3 and 5 both
    // give 7. In the last case the anchor is absent (-1), and row 3 must not be taken as lying
    // between -1 and 4.
    const QList<Case> cases = {
        {std::nullopt, -1, -1, 10, 12, 7}, // newer than the anchor: below it
        {std::nullopt, -1, -1, 12, 10, 0}, // older: above it
        {std::nullopt, -1, -1, 10, 10, 0},
        {2, 5, 3, 0, 0, -7}, // anchor below the origin, row between
        {2, 5, 5, 0, 0, 0},  // the anchor's own row
        {2, 5, 2, 0, 0, 0},  // the origin row
        {2, 5, 6, 0, 0, 0},
        {5, 2, 3, 0, 0, 7}, // anchor above the origin, row between
        {5, 2, 5, 0, 0, 7}, // the origin row itself
        {5, 2, 2, 0, 0, 0},
        {5, 2, 1, 0, 0, 0},
        {4, 4, 3, 0, 0, 0}, // anchor on the origin row
        {4, -1, 3, 0, 0, 0},
    };
    for (int i = 0; i < cases.size(); ++i) {
        RecallPlaces places;
        places.origin = cases[i].origin;
        places.anchor = cases[i].anchor;
        places.row = cases[i].row;
        places.anchorId = cases[i].anchorId;
        places.rowFirstId = cases[i].rowId;
        EXPECT_EQ(recallShift(places, 7), cases[i].shift) << i;
    }
}

// Adds tools for checking that rows stay where the reader sees them: number ranges of messages,
// on-screen rectangles by message id, and a frame step that moves the clock. The tests record
// positions, change the chat, and compare the positions again.
class AnchoringTest : public MessageRowsListTest {
protected:
    void seedRange(qint64 first, qint64 last)
    {
        QList<ChatMessage> window;
        for (qint64 id = first; id <= last; ++id)
            window.append(text(id, QStringLiteral("m%1").arg(id)));
        seed(window);
    }
    // Extends what the chat holds now, so messages changed or removed earlier in the test are not
    // brought back. The ids have to be newer than the window's last for it to stay in order.
    void append(QList<qint64> ids)
    {
        QList<ChatMessage> window = chats().window(kChat);
        for (qint64 id : ids)
            window.append(text(id, QStringLiteral("m%1").arg(id)));
        chats().putWindow(kChat, window, true);
        state->notifyListeners();
    }
    // Returns an empty rectangle when the message has no laid-out row, so callers whose row may
    // have left the view check isValid() before comparing.
    QRectF rectOf(qint64 id)
    {
        const JumpItemRef row = list->jump().contextOf(id);
        return row ? list->view()->globalRectOf(*row).value_or(QRectF()) : QRectF();
    }
    QHash<qint64, double> tops()
    {
        QHash<qint64, double> out;
        for (qint64 id : list->jump().visibleIds(0))
            out.insert(id, rectOf(id).top());
        return out;
    }
    // The clock moves before the frame is pumped, so animations in that frame see the new time. 20
    // calls add 320 to the clock.
    void frame()
    {
        clock.advance(16);
        FrameClock::pumpFrame();
        spinOnce();
    }

    // Shared with the list as its painter, so a test sets heightFor here and the list measures
    // with it.
    std::shared_ptr<FixedHeights> heights = std::make_shared<FixedHeights>();
};

TEST_F(AnchoringTest, DeletingTheOriginRowsMessageMovesNothingOnScreen)
{
    seedRange(1, 100);
    ChatMessageList &messages = makeList(heights);
    // The offset counts from the newest end, where pixels() is 0. 100 rows of 50 px make 5000 px,
    // so 1000 is well away from both ends.
    messages.view()->jumpTo(1000);
    frames();
    // Pins the list to a row as its origin. The test needs one, because it is the origin's own
    // message that gets deleted.
    messages._retargetListOrigin(messages.rows());
    frames();
    ASSERT_TRUE(messages.listOrigin());
    const qint64 gone = messages.listOrigin()->first;
    const QHash<qint64, double> before = tops();

    state->files()._beginVanish(kChat, gone);
    state->notifyListeners();
    // A single frame, with the clock untouched: the origin has already passed to another message,
    // but the shrinking has not yet run its course.
    frames(1);
    ASSERT_TRUE(messages.listOrigin());
    EXPECT_NE(messages.listOrigin()->first, gone);
    for (auto it = before.cbegin(); it != before.cend(); ++it) {
        if (it.key() != gone && rectOf(it.key()).isValid()) {
            EXPECT_NEAR(rectOf(it.key()).top(), it.value(), 0.5) << it.key();
        }
    }

    // While the deleted row shrinks away the recall anchor stays within a pixel in every frame.
    ASSERT_TRUE(messages.recallAnchor());
    const qint64 anchor = *messages.recallAnchor();
    double last = rectOf(anchor).top();
    for (int i = 0; i < 20; ++i) {
        frame();
        const double now = rectOf(anchor).top();
        // Each frame is compared with the one before, which catches jumps but not slow drift: 0.9
        // px a frame would pass and add up to 18 px in 20 frames. The comparison with the first
        // position after the loop closes that gap.
        EXPECT_NEAR(now, last, 1.0) << "frame " << i;
        last = now;
    }
    EXPECT_NEAR(last, before.value(anchor), 1.0);
    for (int i = 0; i < 5; ++i)
        frame();
    EXPECT_FALSE(state->chatsState().window(kChat).contains(text(gone, QStringLiteral("m%1").arg(gone))));
}

TEST_F(AnchoringTest, ARowShrinkingBelowTheReaderLeavesTheRowsAboveInPlace)
{
    seedRange(1, 100);
    ChatMessageList &messages = makeList(heights);
    messages.view()->jumpTo(1000);
    frames();
    // Here the origin is left unset, so the anchor has to be held without one.
    ASSERT_FALSE(messages.listOrigin());
    // Sorted because the order of visibleIds() is not relied on: the last id is then the newest
    // visible row and the first the oldest.
    QList<qint64> visible = messages.jump().visibleIds(0);
    std::sort(visible.begin(), visible.end());
    const qint64 gone = visible.last();
    const QHash<qint64, double> before = tops();

    state->files()._beginVanish(kChat, gone);
    state->notifyListeners();
    frames(1);
    ASSERT_TRUE(messages.recallAnchor());
    const qint64 anchor = *messages.recallAnchor();
    // The anchor must be older than the vanishing message, or the test would not be about rows
    // above the shrinking one.
    ASSERT_LT(anchor, gone);
    double last = rectOf(anchor).top();
    for (int i = 0; i < 20; ++i) {
        frame();
        const double now = rectOf(anchor).top();
        EXPECT_NEAR(now, last, 1.0) << "frame " << i;
        last = now;
    }
    EXPECT_NEAR(last, before.value(anchor), 1.0);
    EXPECT_NEAR(rectOf(visible.first()).top(), before.value(visible.first()), 1.0);
}

TEST_F(AnchoringTest, WithNoRowLeftToHoldTheOriginTheListGoesToTheNewestEnd)
{
    seedRange(1, 100);
    ChatMessageList &messages = makeList(heights);
    messages.view()->jumpTo(1000);
    frames();
    messages._retargetListOrigin(messages.rows());
    frames();
    ASSERT_TRUE(messages.listOrigin());
    // All visible messages start to vanish before the single notification, so the list finds no
    // visible row to pass the origin to and can't settle on one in between.
    for (qint64 id : messages.jump().visibleIds(0))
        state->files()._beginVanish(kChat, id);
    state->notifyListeners();
    frames();
    EXPECT_FALSE(messages.listOrigin());
    EXPECT_EQ(messages.view()->pixels(), 0);
}

TEST_F(AnchoringTest, AtTheEndAnArrivingMessageDropsTheOriginAndShowsIt)
{
    seedRange(1, 100);
    ChatMessageList &messages = makeList(heights);
    messages._retargetListOrigin(messages.rows());
    frames();
    ASSERT_TRUE(messages.listOrigin());
    // Setting an origin must not by itself make the list think it has left the newest end, as the
    // arriving message is followed only from there.
    ASSERT_TRUE(messages._atEnd());
    append({101});
    frames();
    EXPECT_FALSE(messages.listOrigin());
    // The newest row ends 8 px above the viewport's bottom edge, which is the inset below the last
    // row.
    EXPECT_NEAR(rectOf(101).bottom(), messages.view()->viewportGlobalRect().bottom() - 8, 1.0);
}

TEST_F(AnchoringTest, ScrolledUpArrivingMessagesLeaveTheOldestVisibleRowInPlace)
{
    seedRange(1, 100);
    // Message 102 is four times as tall as its neighbours, so the three arrivals add 300 px; a
    // correction that assumed equal rows would be off by 150.
    heights->heightFor = [](qint64 id) { return id == 102 ? 200 : 50; };
    ChatMessageList &messages = makeList(heights);
    int readChecks = 0;
    QObject::connect(&messages, &ChatMessageList::anchorKept, &messages, [&] { ++readChecks; });
    messages.view()->jumpTo(1000);
    frames();
    QList<qint64> visible = messages.jump().visibleIds(0);
    std::sort(visible.begin(), visible.end());
    ASSERT_FALSE(visible.isEmpty());
    const qint64 oldest = visible.first();
    const double top = rectOf(oldest).top();

    append({101, 102, 103});
    // Runs until the read hold is released and the signal has come at least once, with 30 frames
    // as the limit so that a hold that never ends fails the test and doesn't hang it.
    for (int i = 0; i < 30 && (messages.readHeld() || readChecks == 0); ++i)
        frame();
    EXPECT_FALSE(messages.readHeld());
    EXPECT_NEAR(rectOf(oldest).top(), top, 1.0);
    // Three messages arriving together lead to one signal, not one for each.
    EXPECT_EQ(readChecks, 1);
}

TEST_F(AnchoringTest, ALongTextCutAnewMovesTheOriginToTheSegmentWithTheSameTextAndStart)
{
    // A code block that the opening cut keeps whole, a paragraph, and a last segment. The edit keeps
    // every length and puts a blank line into the paragraph, so it is cut in two and the last
    // segment moves from index 2 to 3 at the same start with the same text.
    QString block = QStringLiteral("```\n");
    // The block ends at 1492 units, and its closing fence and blank line bring it to 1497.
    while (block.size() < 1490)
        block += QStringLiteral("x = 1\n");
    block += QStringLiteral("```\n\n");
    const QString paragraph = words(3000) + QStringLiteral("\n\n");
    QString split = paragraph;
    // Overwrites two letters with two line breaks, so the paragraph stays 3002 units long. The
    // tail begins at 1497 + 3002 = 4499 in both versions, which is what lets its segment be
    // matched.
    split.replace(1400, 2, QStringLiteral("\n\n"));
    const QString tail = words(800);
    ChatMessage before = text(1, block + paragraph + tail);
    ChatMessage after = text(1, block + split + tail);
    after.editDate = 1;
    ASSERT_EQ(segmentsFor(before)->size(), 3);
    ASSERT_EQ(segmentsFor(after)->size(), 4);
    ASSERT_EQ(segmentsFor(after)->at(3), segmentsFor(before)->at(2));

    // At 400 px a row even the three segments make 1200 px, twice the height of the area, so the
    // list scrolls.
    heights->heightFor = [](qint64) { return 400; };
    seed({before});
    ChatMessageList &messages = makeList(heights);
    messages._retargetListOrigin(messages.rows());
    frames();
    // The origin is a message id with a segment index: message 1, last segment. Only the index may
    // change after the edit, from 2 to 3.
    ASSERT_EQ(messages.listOrigin(), std::make_optional(std::pair<qint64, int>(1, 2)));
    const JumpItemRef row = messages.jump().contextOfSegment(1, 2);
    ASSERT_TRUE(row);
    const double top = messages.view()->globalRectOf(*row)->top();

    seed({after});
    frames();
    ASSERT_EQ(messages.listOrigin(), std::make_optional(std::pair<qint64, int>(1, 3)));
    const JumpItemRef moved = messages.jump().contextOfSegment(1, 3);
    ASSERT_TRUE(moved);
    EXPECT_NEAR(messages.view()->globalRectOf(*moved)->top(), top, 0.5);
}

TEST_F(AnchoringTest, AMessageVanishingFromARowThatKeepsOthersShrinksInItsOwnBubbleAndGoesOnce)
{
    // The outcome must be the same with reduced motion; only the way there may differ.
    for (const bool reduced : {false, true}) {
        SCOPED_TRACE(reduced);
        setReducedMotion(reduced);
        ChatMessage first = text(1, "one");
        ChatMessage second = text(2, words(200)); // a few lines: the row is taller with it
        // Sharing an album puts the two texts into one row, so message 2 can vanish from a row
        // that stays because of message 1.
        first.album = second.album = QStringLiteral("a");
        seed({first, second, text(3, "three")});
        ChatMessageList &messages = makeList(nullptr);
        auto painted = std::make_shared<ElementRowPainter>(*state, kChat, messages.view()->viewport());
        messages.setRowPainter(painted);
        frames();
        const QString key = messages.rows().first().key();
        const auto heightOfFirst = [&messages] {
            const JumpItemRef item = messages.view()->itemAt(messages.indexOfRow(0));
            return item ? item->height : -1;
        };
        const int whole = heightOfFirst();

        state->files()._beginVanish(kChat, 2);
        state->notifyListeners();
        frame();
        messages.view()->viewport()->repaint();
        const MessageElement *row = painted->elementOf(key);
        ASSERT_TRUE(row);
        // The staying message keeps the row's bubble; the vanishing one shrinks in its own.
        EXPECT_EQ(idsOf(row->row().messages), QList<qint64>{1});
        // The separate shrinking element is required only with full motion; with reduced motion
        // the message may go without one.
        ASSERT_TRUE(painted->vanishingElementOf(key, 2) || reduced);
        for (int i = 0; i < 20; ++i)
            frame();
        EXPECT_EQ(idsOf(state->chatsState().window(kChat)), (QList<qint64>{1, 3}));
        EXPECT_LT(heightOfFirst(), whole);
        // Destroys this pass's list, so the next pass can seed the chat again without an old list
        // reacting to it.
        host.reset();
    }
    // Reduced motion is a process-wide setting, so it is put back here for the tests that follow.
    resetDisplaySettings();
}

} // namespace
} // namespace doz::test
