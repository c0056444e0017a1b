/*
 * Builds chat list tiles from hand-made summaries and checks the look they work out, the named
 * parts they lay out, their menus and what a tap does. A ChatTileContext joins a tile to the app
 * state, the menu guard and the FakeTiles source, so a test arranges chats, prefs and source
 * answers first and makes the tile afterwards. Taps and folder actions come back as entries in
 * FakeTiles, while pin, mute and read actions are seen as requests at the test server. The list
 * tests feed the same tiles to a VisibleListView through ListedTiles, to check which tiles are
 * reused and which listen to the typing clock.
 */
#include "signin/fixture.h"

#include "home/ui/chat_tile.h"
#include "saved/ui/saved.h"
#include "models/chat_message.h"
#include "models/chat_summary.h"
#include "models/user_settings.h"
#include "state/chat_list_state.h"
#include "state/chats_state.h"
#include "state/origins_state.h"
#include "state/prefs_state.h"
#include "widgets/controls/menu_guard.h"
#include "widgets/visible_list.h"

#include <QAction>
#include <QImage>
#include <QPainter>
#include <QDir>
#include <QJsonObject>
#include <QMenu>
#include <QSet>

#include <functional>
#include <memory>

using namespace doz;

namespace {

// The signed-in account's id. It also serves as the chat id of the Saved chat, which is why
// messages in that chat are made with message(kMe, ...).
constexpr qint64 kMe = 1;

// The sender is reduced to one flag: anything not mine is marked fromBot, even in a person or
// group chat. The time is 9:15 on the same day the fixture's clock shows, so at the default noon
// the message is from earlier today.
ChatMessage message(qint64 chat, qint64 id, const QString &text, bool mine)
{
    ChatMessage m;
    m.id = id;
    m.botId = chat;
    m.fromBot = !mine;
    m.text = text;
    m.date = QDateTime(QDate(2026, 3, 9), QTime(9, 15)).toUTC();
    return m;
}

// The last message has id 100 and comes from the other side. Tests that need ticks replace it with
// one of their own and choose read marks around that 100.
ChatSummary personChat(qint64 id, const QString &username, const QString &name = QStringLiteral("An"))
{
    ChatSummary row;
    row.chat.id = id;
    row.chat.username = username;
    row.chat.storedName = name;
    row.chat.isPerson = true;
    row.lastMessage = message(id, 100, QStringLiteral("chào"), false);
    return row;
}

// Differs from a person chat by the name and the isPerson flag, so a test that swaps one for the
// other sees the effect of the chat's type.
ChatSummary botChat(qint64 id, const QString &username)
{
    ChatSummary row = personChat(id, username, QStringLiteral("Bot"));
    row.chat.isPerson = false;
    return row;
}

// Group chats live in the negative ids: group 7 becomes chat -kGroupIdBase - 7. There is no
// username, so the tile has to build its key from the group id, as in "chat-group-7".
ChatSummary groupChat(qint64 groupId)
{
    ChatSummary row = personChat(-kGroupIdBase - groupId, QString(), QStringLiteral("Nhóm"));
    row.chat.isPerson = false;
    row.chat.isGroup = true;
    return row;
}

// The body the test server returns for a prefs write. The settings and drafts objects are present
// but empty, so the reply has its three sections whatever chats a test passes.
QJsonObject prefsJson(const QJsonObject &chats)
{
    return QJsonObject{{"settings", QJsonObject()}, {"chats", chats}, {"drafts", QJsonObject()}};
}

// What the tiles ask of the rest of the app, answered by the test.
struct FakeTiles : TileSource {
    QSet<qint64> typing;
    // One answer for all chats, as working() ignores the id it is given. A test that needs a mix
    // of busy and idle bots cannot get it from this flag.
    bool botsWork = false;
    QSet<qint64> live;
    QList<TileFolder> folderList;
    // Folder requests as text, in the order they came. Taking chat 10 out of folder 1 leaves "1 10
    // 0", and asking for a new folder for it leaves "new 10".
    QStringList calls;
    // Kept apart from found, so a test can tell an ordinary open from the opening of a search
    // result.
    QList<qint64> opened;
    QList<qint64> found;

    bool isTyping(qint64 chatId) const override { return typing.contains(chatId); }
    bool working(qint64) const override { return botsWork; }
    bool liveCall(qint64 chatId) const override { return live.contains(chatId); }
    // The same folders go to every chat, and membership is a field of the TileFolder itself. A
    // test therefore sets up the folders for the one chat whose menu it opens.
    QList<TileFolder> folders(qint64) const override { return folderList; }
    void setFolderMember(qint64 folder, qint64 chat, bool member) override
    {
        calls.append(QStringLiteral("%1 %2 %3").arg(folder).arg(chat).arg(member));
    }
    void openFolderEditor(qint64 chat) override { calls.append(QStringLiteral("new %1").arg(chat)); }
    void open(const BotInfo &chat) override { opened.append(chat.id); }
    void openFound(const BotInfo &chat) override { found.append(chat.id); }
};

// Summaries read from the list rows() hands out at each ask, found again by chat id.
class ListedTiles final : public ChatTileSource {
public:
    // Holds the function and not a list, so a later setChats is picked up without making a new
    // source. The function returns a reference, so the list behind it must outlive the returned
    // value.
    explicit ListedTiles(std::function<const QList<ChatSummary> &()> rows) : _rows(std::move(rows)) {}
    int count() const override { return int(_rows().size()); }
    // The reference points into the current list and must not be kept across a change of that
    // list. The index is not checked here; it has to be below count().
    const ChatSummary &at(int index) const override { return _rows().at(index); }
    std::optional<int> indexOf(qint64 chatId) const override
    {
        // A plain scan from the top: the first row wins if an id occurs twice, and an id that is
        // gone gives nullopt.
        const QList<ChatSummary> &list = _rows();
        for (int i = 0; i < list.size(); ++i)
            if (list.at(i).chat.id == chatId)
                return i;
        return std::nullopt;
    }

private:
    std::function<const QList<ChatSummary> &()> _rows;
};

// Wraps the list in the row source a VisibleListView takes. The list name "all" is the one tile()
// and openMenuOf() use as well.
std::unique_ptr<VisibleRowSource> listedTileRows(const ChatTileContext *context,
                                                 std::function<const QList<ChatSummary> &()> rows)
{
    return chatTileRows(context, std::make_unique<ListedTiles>(std::move(rows)), QStringLiteral("all"));
}

class ChatTileTest : public doz::test::SigninTest {
protected:
    // The base SetUp comes first because the window and state used below belong to it. The context
    // is filled last, once the guard and menus it points to exist.
    void SetUp() override
    {
        SigninTest::SetUp();
        state->setUser(doz::test::account(kMe));
        // Noon lies outside the 22:00–07:00 night mute, so a test gets daytime behaviour unless it
        // sets another time.
        setTime(12, 0);
        host = new QWidget(window.get());
        window->layout()->addWidget(host);
        host->show();
        QCoreApplication::processEvents();
        guard = new MenuGuard(host);
        menus = new TileMenus(guard, host, host);
        context.state = state.get();
        context.guard = guard;
        context.menus = menus;
        // The context points at the fixture's own FakeTiles, so a change to tiles is seen by tiles
        // already built as soon as they ask again.
        context.source = &tiles;
    }
    // Menus are closed and pending events run while the window, state and context still stand. The
    // base TearDown has to stay last for that.
    void TearDown() override
    {
        guard->closeAll();
        QCoreApplication::processEvents();
        SigninTest::TearDown();
    }
    // Freezes the clock at the given local time on the date message() uses. It does not advance by
    // itself, and a tile built earlier may still show what it worked out for the old time.
    void setTime(int hour, int minute)
    {
        const QDateTime at(QDate(2026, 3, 9), QTime(hour, minute));
        // The time is captured by value because the local variable is gone by the time the state
        // calls the clock.
        state->_clock = [at] { return at; };
    }
    // Replaces the chat list, then records a read state per row so that the unread count in the
    // state agrees with the row. The marks passed are 0; a test that wants a higher peer mark has
    // to add it after this call.
    void setChats(QList<ChatSummary> rows)
    {
        state->chatsState().setChats(rows);
        for (const ChatSummary &row : rows)
            state->chatsState()._sawReads(row.chat.id, ReadState{0, 0, row.read.unread});
    }
    // Changes one chat's entry in a copy of the prefs and puts the whole back, so entries for
    // other chats survive. An empty draft means "leave drafts alone": it does not remove a draft
    // set earlier.
    void setPref(qint64 chat, ChatPref pref, const QString &draft = {})
    {
        Prefs prefs = state->preferences().prefs();
        prefs.chats[chat] = pref;
        if (!draft.isEmpty())
            prefs.drafts[chat] = draft;
        state->preferences().setPrefs(prefs);
    }
    std::unique_ptr<ChatTile> tile(const ChatSummary &row)
    {
        auto made = std::make_unique<ChatTile>(&context, row, QStringLiteral("all"));
        // Part rectangles come from the layout, so partRect() and toolTipAt() need this step.
        // Tests that read look() alone can build a ChatTile without it.
        made->layout(360);
        return made;
    }
    // Returns the first action with that object name, or nullptr if there is none. Tests rely on
    // the null to show that an entry is not offered, so a mistyped name would make such a check
    // pass.
    QAction *action(MenuController *controller, const QString &name)
    {
        for (QAction *a : controller->menu()->findChildren<QAction *>(name))
            return a;
        // An action shown in a submenu need not be a child object of the menus searched above, so
        // the actions each submenu lists are walked too.
        for (QMenu *sub : controller->menu()->findChildren<QMenu *>())
            for (QAction *a : sub->actions())
                if (a->objectName() == name)
                    return a;
        return nullptr;
    }
    // The controller is looked up by list name and chat id, so this works for tiles made under
    // "all", as tile() does. The result is nullptr when no menu opened.
    MenuController *openMenuOf(ChatTile &t)
    {
        t.openMenu(QPoint(10, 10));
        QCoreApplication::processEvents();
        return menus->find(QStringLiteral("all"), t.chatId());
    }

    QWidget *host = nullptr;
    MenuGuard *guard = nullptr;
    TileMenus *menus = nullptr;
    FakeTiles tiles;
    ChatTileContext context;
    // These three are other names for lists inside tiles. Assigning to folders changes what
    // FakeTiles::folders() answers at the next ask.
    QList<qint64> &opened = tiles.opened;
    QList<TileFolder> &folders = tiles.folderList;
    QStringList &folderCalls = tiles.calls;
};

} // namespace

// The table pins the order of the subtitle rules: typing, then a live call, then a draft, then the
// last message. The first cases set up two rules at once to show which one wins.
TEST_F(ChatTileTest, SubtitleTakesTheFirstRuleThatApplies)
{
    struct Case {
        const char *name;
        // Fills the row, the context copy and the source for one case. It runs before the chats
        // are stored and before the tile is made.
        std::function<void(ChatSummary &, ChatTileContext &, FakeTiles &)> arrange;
        QString kind;
        QString text;
        QString prefix = {};
    };
    // The same id groupChat(7) produces, needed here because setPref takes the id and not the row.
    const qint64 groupId = -kGroupIdBase - 7;
    const QList<Case> cases{
        {"typing beats a live call",
         [&](ChatSummary &row, ChatTileContext &, FakeTiles &t) {
             // The row is assigned first, since the two sets below take their id from it.
             row = groupChat(7);
             t.typing = {row.chat.id};
             t.live = {row.chat.id};
         },
         "typing", "đang soạn"},
        {"bot at work",
         [&](ChatSummary &row, ChatTileContext &, FakeTiles &t) {
             row = botChat(5, "helper");
             t.typing = {row.chat.id};
             t.botsWork = true;
         },
         "typing", "đang làm việc"},
        {"live group call beats a draft",
         [&](ChatSummary &row, ChatTileContext &, FakeTiles &t) {
             row = groupChat(7);
             t.live = {-kGroupIdBase - 7};
             setPref(groupId, {}, "draft");
         },
         "call", "Đang gọi nhóm"},
        {"draft with its line breaks as spaces",
         [&](ChatSummary &row, ChatTileContext &, FakeTiles &) {
             row = personChat(10, "an");
             // The draft holds a line break and the expected subtitle a space, as the tile has one
             // line for it. The "Bản nháp: " label is expected in subtitlePrefix, apart from the
             // text.
             setPref(10, {}, "hai\ndòng");
         },
         "draft", "hai dòng", "Bản nháp: "},
        {"no draft for the chat open in the wide pane",
         [&](ChatSummary &row, ChatTileContext &c, FakeTiles &) {
             row = personChat(10, "an");
             setPref(10, {}, "hai\ndòng");
             // Chat 10 counts as open beside the list, so the draft set above is skipped and the
             // last message shows.
             c.wideChat = 10;
         },
         "preview", "chào"},
        {"my /start to a bot",
         [&](ChatSummary &row, ChatTileContext &, FakeTiles &) {
             row = botChat(5, "helper");
             // A message of mine would normally read "Bạn: ..."; /start sent to a bot gets a
             // sentence of its own instead.
             row.lastMessage = message(5, 100, "/start", true);
         },
         "start", "Đã bắt đầu trò chuyện"},
        {"mine",
         [&](ChatSummary &row, ChatTileContext &, FakeTiles &) {
             row = personChat(10, "an");
             row.lastMessage = message(10, 100, "đi\nthôi", true);
         },
         "mine", "Bạn: đi thôi"},
        {"my own group message",
         [&](ChatSummary &row, ChatTileContext &, FakeTiles &) {
             // In a group my own message keeps the "Bạn: " form; a member's name is put in front
             // for messages from others, as the next case shows.
             row = groupChat(7);
             row.lastMessage = message(row.chat.id, 100, "ok", true);
         },
         "mine", "Bạn: ok"},
        {"a group member's message",
         [&](ChatSummary &row, ChatTileContext &, FakeTiles &) {
             row = groupChat(7);
             row.lastMessage->from = MessageSender{3, "lan", "Lan", false, {}};
         },
         "sender", "Lan: chào"},
        {"a file without text",
         [&](ChatSummary &row, ChatTileContext &, FakeTiles &) {
             row = personChat(10, "an");
             row.lastMessage->text.clear();
             ChatFile file;
             file.name = "báo cáo.pdf";
             row.lastMessage->file = file;
         },
         "preview", "📎 báo cáo.pdf"},
        {"a voice message",
         [&](ChatSummary &row, ChatTileContext &, FakeTiles &) {
             row = personChat(10, "an");
             row.lastMessage->text.clear();
             ChatFile file;
             file.kind = "voice";
             file.voice = VoiceInfo{};
             // 65,000 ms is 65 seconds, which the tile writes as 1:05.
             file.voice->durationMs = 65'000;
             row.lastMessage->file = file;
         },
         "preview", "🎤 1:05"},
        {"no last message",
         [&](ChatSummary &row, ChatTileContext &, FakeTiles &) {
             row = personChat(10, "an");
             row.lastMessage.reset();
         },
         "preview", ""},
    };
    for (const Case &c : cases) {
        // The prefs live in the shared state. Without the reset, the draft set for chat 10 in an
        // earlier case would still win in the later cases that use chat 10.
        state->preferences().setPrefs({});
        // A copy per case keeps wideChat from leaking into the next one. Both the copy and
        // caseTiles are declared before the tile, so they outlive it.
        ChatTileContext ctx = context;
        FakeTiles caseTiles;
        ctx.source = &caseTiles;
        ChatSummary row;
        c.arrange(row, ctx, caseTiles);
        setChats({row});
        ChatTile t(&ctx, row, "all");
        EXPECT_EQ(t.look().subtitleKind, c.kind) << c.name;
        EXPECT_EQ(t.look().subtitle, c.text) << c.name;
        EXPECT_EQ(t.look().subtitlePrefix, c.prefix) << c.name;
    }
}

TEST_F(ChatTileTest, TicksOnlyForMyConfirmedLastMessageOutsideSaved)
{
    struct Case {
        const char *name;
        ChatSummary row;
        // Compared with the last message's id, 100. A mark of 99 leaves it unread by the peer; 100
        // or more, such as the bot's 120, covers it.
        qint64 peerRead;
        bool pending;
        std::optional<QString> tooltip; // none: no ticks
    };
    ChatSummary person = personChat(10, "an");
    person.lastMessage = message(10, 100, "hi", true);
    ChatSummary bot = botChat(5, "helper");
    bot.lastMessage = message(5, 100, "hi", true);
    ChatSummary saved;
    saved.chat = BotInfo::saved(kMe);
    saved.lastMessage = message(kMe, 100, "note", true);
    ChatSummary theirs = personChat(10, "an");
    const QList<Case> cases{
        // Read marks only grow: each chat's lower mark comes first.
        {"person, sent", person, 99, false, QString("Đã gửi")},
        {"person, read", person, 100, false, QString("Đã xem")},
        {"bot, sent", bot, 0, false, QString("Đã gửi, bot chưa nhận")},
        {"bot, read", bot, 120, false, QString("Bot đã nhận")},
        {"pending", person, 100, true, std::nullopt},
        {"Saved", saved, 100, false, std::nullopt},
        {"their message", theirs, 100, false, std::nullopt},
    };
    // Taken by copy because the pending flag is written into the row below.
    for (Case c : cases) {
        c.row.lastMessage->pending = c.pending;
        setChats({c.row});
        // Has to follow setChats, which records a peer mark of 0 for the same chat.
        state->chatsState()._sawReads(c.row.chat.id, ReadState{0, c.peerRead, c.row.read.unread});
        auto t = tile(c.row);
        // An assert, since the lines below make sense only if ticks and expected tooltip are both
        // there or both absent. Without ticks the part's rectangle must be empty, so nothing is
        // left to hover.
        ASSERT_EQ(t->look().ticks.has_value(), c.tooltip.has_value()) << c.name;
        const QRectF ticks = t->partRect("ticks-" + t->keySuffix());
        EXPECT_EQ(ticks.isEmpty(), !c.tooltip) << c.name;
        if (c.tooltip) {
            EXPECT_EQ(t->toolTipAt(ticks.center().toPoint()), *c.tooltip) << c.name;
        }
    }
}

// A night mute acts on two things in different ways. The badge is muted at 12:00 and at 23:30
// alike, while the date keeps its accent at noon and loses it at 23:30, inside 22:00–07:00.
TEST_F(ChatTileTest, NightMuteKeepsTheBadgeMutedAllDayAndMutesTheDateAtNight)
{
    ChatSummary row = personChat(10, "an");
    row.read.unread = 3;
    setChats({row});
    setPref(10, ChatPref{std::nullopt, "night"});
    for (auto [hour, minute, accent] : {std::tuple{12, 0, true}, std::tuple{23, 30, false}}) {
        setTime(hour, minute);
        // A new tile is made for each time, after the clock is set, so its look is worked out for
        // that hour.
        auto t = tile(row);
        EXPECT_TRUE(t->look().badge) << hour;
        EXPECT_TRUE(t->look().badgeMuted) << hour;
        EXPECT_EQ(t->look().dateAccent, accent) << hour;
        EXPECT_FALSE(t->partRect("unread-an").isEmpty());
        EXPECT_FALSE(t->partRect("muted-an").isEmpty());
        EXPECT_EQ(t->toolTipAt(t->partRect("muted-an").center().toPoint()), "Tắt thông báo ban đêm");
    }
}

TEST_F(ChatTileTest, ThePinMarkShowsWithoutUnreadAndAloneWithoutALastMessage)
{
    ChatSummary row = personChat(10, "an");
    ChatSummary empty = personChat(11, "binh");
    empty.lastMessage.reset();
    setChats({row, empty});
    // The number in a ChatPref is the pin; nullopt, as in the night mute test, means not pinned.
    // Neither row here has its unread count set.
    setPref(10, ChatPref{5.0, {}});
    setPref(11, ChatPref{6.0, {}});
    auto t = tile(row);
    EXPECT_FALSE(t->partRect("pinned-an").isEmpty());
    EXPECT_FALSE(t->partRect("date-an").isEmpty());
    auto lone = tile(empty);
    // Compares the whole list of parts, so an extra one such as a date or a badge would fail the
    // test. With no last message there is nothing to date.
    EXPECT_EQ(lone->parts(), QStringList{"pinned-binh"});
    EXPECT_TRUE(lone->look().date.isEmpty());
}

// A chat's key is its username if it has one, "group-7" for a group and "#12" for a person without
// a username. Parts and menus are named with it, so two chats sharing a key could not be told
// apart.
TEST_F(ChatTileTest, KeysNeverCollideAndSavedHasNoTicksPrefixOrMenu)
{
    ChatSummary saved;
    saved.chat = BotInfo::saved(kMe);
    saved.lastMessage = message(kMe, 100, "ghi chú", true);
    ChatSummary nameless = personChat(12, QString());
    nameless.read.unread = 2;
    ChatSummary group = groupChat(7);
    const QList<std::pair<ChatSummary, QString>> cases{
        {personChat(10, "an"), "chat-an"},
        {group, "chat-group-7"},
        {saved, "chat-"},
        {nameless, "chat-#12"},
    };
    QSet<QString> names;
    for (const auto &[row, name] : cases) {
        setChats({row});
        auto t = tile(row);
        EXPECT_EQ(t->name(), name);
        names.insert(t->name());
    }
    // A set drops duplicates, so equal sizes prove the names differ from one another.
    EXPECT_EQ(names.size(), cases.size());

    setChats({nameless});
    // The part name carries the same "#12" suffix as the tile, so the badge of a chat without a
    // username can still be found.
    EXPECT_FALSE(tile(nameless)->partRect("unread-#12").isEmpty());

    setChats({saved});
    auto notes = tile(saved);
    EXPECT_FALSE(notes->look().ticks);
    EXPECT_EQ(notes->look().subtitle, "ghi chú");
    EXPECT_FALSE(notes->hasMenu());
    // Opening is tried even though hasMenu() is false: the call itself must do nothing, whoever
    // makes it.
    notes->openMenu(QPoint(5, 5));
    EXPECT_FALSE(guard->menuOpen());
    EXPECT_EQ(menus->find("all", kMe), nullptr);
}

// The Saved chat's tile wears the Saved avatar (the bookmark), pixel for pixel.
TEST_F(ChatTileTest, TheSavedTileWearsTheBookmark)
{
    ChatSummary saved;
    saved.chat = BotInfo::saved(kMe);
    setChats({saved});
    auto notes = tile(saved);
    QImage row(360, ChatTile::kHeight, QImage::Format_ARGB32_Premultiplied);
    // Both images start fully transparent, so pixels around the avatar's shape match too and the
    // comparison covers the whole box.
    row.fill(Qt::transparent);
    {
        // The inner scope ends the painter before the image is read; a QImage should not be copied
        // while a painter is still active on it.
        QPainter painter(&row);
        notes->paint(painter, 360);
    }
    // The avatar sits 12 pixels in and is centred in the tile's height. If the tile's padding
    // changes, this box has to move with it.
    const QRect box(12, (ChatTile::kHeight - ChatTile::kAvatar) / 2, ChatTile::kAvatar,
                    ChatTile::kAvatar); // 12: the padding
    QImage avatar(box.size(), QImage::Format_ARGB32_Premultiplied);
    avatar.fill(Qt::transparent);
    {
        QPainter painter(&avatar);
        paintSavedAvatar(painter, QRectF(QPointF(), QSizeF(box.size())), DozPalette::current());
    }
    EXPECT_EQ(row.copy(box), avatar);
}

// Names typed by other people must show exactly as written. The title keeps its tags as text, and
// the menu doubles the ampersand because Qt takes a single one as a shortcut mark.
TEST_F(ChatTileTest, OthersWordsStayPlainText)
{
    ChatSummary row = personChat(10, "an", "<b>x</b>");
    setChats({row});
    folders = {{3, "A & <i>B</i>", {}, 1, false}};
    auto t = tile(row);
    EXPECT_EQ(t->look().title, "<b>x</b>");
    MenuController *menu = openMenuOf(*t);
    ASSERT_TRUE(menu);
    QAction *folder = action(menu, "menu-folder-3");
    ASSERT_TRUE(folder);
    EXPECT_EQ(folder->text(), "A && <i>B</i>"); // a literal ampersand, not a shortcut mark
}

TEST_F(ChatTileTest, TheMenuOffersWhatTheChatAllowsAndEachActionReachesItsService)
{
    ChatSummary row = personChat(10, "an");
    row.read.unread = 0;
    setChats({row});
    server.on("PUT", "/api/v1/prefs/chats/10").json(200, prefsJson({}));
    // A folder with room that has the chat, a full one without it and a full one with it. The
    // numbers are the folder's id and how many chats it holds; the last field tells whether this
    // chat is a member.
    folders = {{1, "Việc", "💼", 3, true}, {2, "Đầy", {}, 200, false}, {3, "Đầy mà có", {}, 200, true}};
    auto t = tile(row);
    MenuController *menu = openMenuOf(*t);
    ASSERT_TRUE(menu);
    EXPECT_TRUE(guard->menuOpen());
    EXPECT_EQ(action(menu, "menu-pin")->text(), "Ghim lên đầu");
    EXPECT_EQ(action(menu, "menu-mute-always")->text(), "Tắt luôn");
    EXPECT_EQ(action(menu, "menu-mute-night")->text(), "Tắt ban đêm (22:00–07:00)");
    EXPECT_EQ(action(menu, "menu-unmute"), nullptr);
    // With an unread count of 0 there is nothing to mark as read, so the entry is present but
    // disabled.
    EXPECT_FALSE(action(menu, "menu-read-all")->isEnabled());
    EXPECT_TRUE(action(menu, "menu-folder-1")->isChecked());
    EXPECT_TRUE(action(menu, "menu-folder-1")->isEnabled());
    EXPECT_FALSE(action(menu, "menu-folder-2")->isEnabled());
    EXPECT_TRUE(action(menu, "menu-folder-2")->text().endsWith(" (đầy)"));
    EXPECT_TRUE(action(menu, "menu-folder-3")->isEnabled()); // a member can still leave a full folder
    EXPECT_FALSE(action(menu, "menu-folder-3")->text().contains("(đầy)"));
    EXPECT_TRUE(action(menu, "menu-folder-new")->isEnabled());

    // each action reaches its service
    action(menu, "menu-pin")->trigger();
    action(menu, "menu-mute-night")->trigger();
    action(menu, "menu-folder-1")->trigger();
    action(menu, "menu-folder-new")->trigger();
    // Four actions are triggered but two requests are awaited: pin and mute go to the server,
    // while the two folder actions end in FakeTiles.
    ASSERT_TRUE(server.waitForRequests(2));
    const auto writes = server.requests("PUT", "/api/v1/prefs/chats/10");
    ASSERT_EQ(writes.size(), 2);
    // Each write carries just the field that changed, so pinning a chat cannot overwrite its mute,
    // and the other way round.
    EXPECT_EQ(writes[0].json().toObject(), (QJsonObject{{"pinned", true}}));
    EXPECT_EQ(writes[1].json().toObject(), (QJsonObject{{"mute", "night"}}));
    // Folder 1 was checked, so triggering it asks to remove the chat: the 0 at the end is member
    // being false.
    EXPECT_EQ(folderCalls, (QStringList{"1 10 0", "new 10"}));
    guard->closeAll();
    QCoreApplication::processEvents();

    // pinned, muted, unread, and twenty folders
    row.read.unread = 4;
    setChats({row});
    setPref(10, ChatPref{5.0, "always"});
    folders.clear();
    // Fills the list up to the limit, which is what disables the entry for a new folder checked
    // below.
    for (int i = 0; i < TileFolders::kMaxFolders; ++i)
        folders.append({100 + i, QString::number(i), {}, 0, false});
    // Either read path gets an answer, and the check below looks at the "/read" ending alone, so
    // the test does not fix which of the two a person chat uses.
    for (const char *path : {"/api/v1/people/10/read", "/api/v1/chats/10/read"})
        server.on("POST", path).json(200, QJsonObject{{"read_id", 100}, {"unread", 0}});
    // The same tile takes the new summary, so the second menu also shows that entries are worked
    // out anew at each opening.
    t->setSummary(row);
    QCoreApplication::processEvents();
    menu = openMenuOf(*t);
    EXPECT_EQ(action(menu, "menu-pin")->text(), "Bỏ ghim");
    EXPECT_EQ(action(menu, "menu-unmute")->text(), "Bật thông báo");
    EXPECT_EQ(action(menu, "menu-mute-always"), nullptr);
    EXPECT_TRUE(action(menu, "menu-read-all")->isEnabled());
    EXPECT_FALSE(action(menu, "menu-folder-new")->isEnabled());
    action(menu, "menu-unmute")->trigger();
    action(menu, "menu-read-all")->trigger();
    // The count runs from the start of the test: two writes from the first round, then the unmute
    // and the read.
    ASSERT_TRUE(server.waitForRequests(4));
    EXPECT_EQ(server.requests("PUT", "/api/v1/prefs/chats/10").last().json().toObject(), (QJsonObject{{"mute", ""}}));
    EXPECT_EQ(server.requests().last().path.endsWith("/read"), true);
    // settle the writes before the test ends
    for (int i = 0; i < 20; ++i)
        QCoreApplication::processEvents();
}

// The counterpart of the night mute above: the same request path, but with "always" as the value.
TEST_F(ChatTileTest, MutingForeverWritesTheAlwaysMute)
{
    ChatSummary row = personChat(10, "an");
    setChats({row});
    server.on("PUT", "/api/v1/prefs/chats/10").json(200, prefsJson({}));
    auto t = tile(row);
    MenuController *menu = openMenuOf(*t);
    ASSERT_TRUE(menu);
    action(menu, "menu-mute-always")->trigger();
    ASSERT_TRUE(server.waitForRequests(1));
    // value(0) gives an empty request if none was recorded, so a missing write fails the
    // comparison and does not index past the end.
    EXPECT_EQ(server.requests("PUT", "/api/v1/prefs/chats/10").value(0).json().toObject(),
              (QJsonObject{{"mute", "always"}}));
    guard->closeAll();
    for (int i = 0; i < 20; ++i)
        QCoreApplication::processEvents();
}

// The tap that closes a menu must not also open the chat under it. The first tap on the second
// tile closes the menu of the first; the second tap opens chat 11.
TEST_F(ChatTileTest, ATapWhileAMenuIsOpenOnlyClosesIt)
{
    ChatSummary row = personChat(10, "an");
    ChatSummary other = personChat(11, "binh");
    setChats({row, other});
    auto first = tile(row);
    auto second = tile(other);
    openMenuOf(*first);
    ASSERT_TRUE(guard->menuOpen());
    second->tap();
    EXPECT_FALSE(guard->menuOpen());
    EXPECT_TRUE(opened.isEmpty());
    // Lets the closing finish before the next tap, which should meet no open menu.
    QCoreApplication::processEvents();
    second->tap();
    EXPECT_EQ(opened, QList<qint64>{11});
}

TEST_F(ChatTileTest, OnlyTypingTilesOnScreenListenToThePacedClock)
{
    QList<ChatSummary> rows;
    QSet<qint64> typing;
    for (int i = 0; i < 1000; ++i) {
        ChatSummary row = botChat(1000 + i, QStringLiteral("bot%1").arg(i));
        rows.append(row);
        // Rows 2 and 5 plus every fiftieth from 100 to 950, which is 18 more and makes 20.
        if (i == 2 || i == 5 || (i >= 100 && i % 50 == 0)) // twenty: two on the first screen
            typing.insert(row.chat.id);
    }
    setChats(rows);
    tiles.typing = typing;
    // The count of listening labels is shared by the whole program, so the checks measure the
    // change from here and not the bare number.
    const int before = TileTypingLabel::listening();
    {
        // The lambda spells out its reference return type. Without it the list would be returned
        // as a copy, and the reference handed on would point to a temporary.
        VisibleListView list(
            listedTileRows(&context, [this]() -> const QList<ChatSummary> & { return state->chatsState().chats(); }),
            {}, nullptr, 0, host);
        list.resize(360, 800);
        list.show();
        list.relayout();
        ASSERT_EQ(typing.size(), 20);
        EXPECT_EQ(TileTypingLabel::listening() - before, 2); // rows 2 and 5
        // Puts row 145 at the top. In an 800 pixel view that brings row 150 on screen, while its
        // typing neighbours, 100 and 200, stay off it.
        list.setScrollOffset(ChatTile::kHeight * 145);
        list.relayout();
        EXPECT_EQ(TileTypingLabel::listening() - before, 1); // row 150 only
        for (VisibleRow *row : list.liveRows()) {
            auto *t = static_cast<ChatTile *>(row);
            // The list can hold live tiles that are not active. Such a tile must not listen even
            // if its chat is typing, or off-screen tiles would keep the clock busy.
            EXPECT_EQ(t->listensToTyping(), t->active() && typing.contains(t->chatId()));
        }
    }
    // The list went out of scope above, and its tiles have to give up their place on the clock
    // when they are destroyed.
    EXPECT_EQ(TileTypingLabel::listening(), before);
}

// When a new message lifts a chat to the top, its tile must move with it and not be built again.
// Comparing pointers proves that it is the same object.
TEST_F(ChatTileTest, AChatMovedToTheTopKeepsItsTile)
{
    QList<ChatSummary> rows;
    for (int i = 0; i < 30; ++i)
        rows.append(personChat(10 + i, QStringLiteral("p%1").arg(i)));
    setChats(rows);
    VisibleListView list(
        listedTileRows(&context, [this]() -> const QList<ChatSummary> & { return state->chatsState().chats(); }), {},
        nullptr, 0, host);
    list.resize(360, 800);
    list.show();
    list.relayout();
    // Row keys are chat ids as text: ids start at 10, so "13" is the row at index 3.
    VisibleRow *moving = list.rowByKey("13");
    ASSERT_TRUE(moving);
    // After the move, index 0 is chat 13, so the new message with the higher id 200 goes to that
    // chat.
    rows.move(3, 0);
    rows[0].lastMessage = message(13, 200, "mới", false);
    setChats(rows);
    // The list is told that the stored rows have changed, and the layout after it gives the kept
    // tile its new place.
    list.rowsChanged();
    list.relayout();
    EXPECT_EQ(list.rowAt(0), moving);
    EXPECT_EQ(static_cast<ChatTile *>(moving)->look().subtitle, "mới");
    EXPECT_EQ(list.rowRect(moving).top(), 0);
}

// Draws one tile of each notable kind in both palettes and saves the pictures for a person to look
// at. The test itself checks only that the files could be saved.
TEST_F(ChatTileTest, TilesPicturesForReview)
{
    const QString folder = QStringLiteral(DOZ_BINARY_DIR "/review/home");
    QDir().mkpath(folder);
    ChatSummary pinned = personChat(10, "an", "An Nguyễn");
    pinned.lastMessage = message(10, 100, "Hẹn gặp lúc 3 giờ nhé", true);
    ChatSummary unread = botChat(5, "helper");
    unread.read.unread = 12;
    unread.lastMessage->text = "Đây là bản tóm tắt cuộc họp hôm nay, gồm ba phần chính và một danh sách việc";
    ChatSummary group = groupChat(7);
    group.lastMessage->from = MessageSender{3, "lan", "Lan", false, {}};
    group.read.unread = 150;
    ChatSummary stranger = personChat(11, "khach", "<b>Khách</b>");
    stranger.chat.person = PersonInfo{};
    stranger.chat.person->stranger = true;
    ChatSummary drafted = personChat(12, "binh", "Bình");
    ChatSummary typingBot = botChat(6, "writer");
    ChatSummary saved;
    saved.chat = BotInfo::saved(kMe);
    saved.chat.storedName = "Tin đã lưu";
    saved.lastMessage = message(kMe, 90, "Danh sách mua sắm", true);
    const QList<ChatSummary> rows{saved, pinned, unread, group, stranger, drafted, typingBot};
    setChats(rows);
    // Comes after setChats and raises the peer mark to 100, the id of my message in chat 10, so
    // that tile shows the read ticks.
    state->chatsState()._sawReads(10, ReadState{0, 100, pinned.read.unread});
    setPref(10, ChatPref{5.0, {}});
    setPref(5, ChatPref{std::nullopt, "night"});
    setPref(-kGroupIdBase - 7, ChatPref{std::nullopt, "always"});
    setPref(12, {}, "Mai mình gửi\nbản mới");
    tiles.typing = {6};
    context.wideChat = 10;
    for (const DozPalette *palette : {&DozPalette::dark(), &DozPalette::light()}) {
        // Set before the list is built, so the tiles are made under the palette they are pictured
        // in.
        DozPalette::setCurrent(*palette);
        // This list reads straight from the local rows, which stay alive and unchanged for both
        // rounds.
        VisibleListView list(listedTileRows(&context, [&rows]() -> const QList<ChatSummary> & { return rows; }), {},
                             nullptr, 0, host);
        QPalette back = list.viewport()->palette();
        back.setColor(QPalette::Window, QColor::fromRgba(palette->ink));
        back.setColor(QPalette::Base, QColor::fromRgba(palette->ink));
        list.viewport()->setPalette(back);
        list.viewport()->setAutoFillBackground(true);
        // Exactly as high as all rows together, so the grab holds each tile with no scrolling.
        list.resize(360, ChatTile::kHeight * int(rows.size()));
        list.show();
        list.relayout();
        const QString path = QStringLiteral("%1/chat-tiles-%2.png").arg(folder, palette->isLight() ? "light" : "dark");
        EXPECT_TRUE(list.grab().save(path)) << path.toStdString();
    }
}

// Two flags choose the wording. For a bot or group, working replaces the action with "đang làm
// việc"; for a person it is ignored, and the texts end in an ellipsis. An unknown kind falls back
// to plain typing, "đang gõ…" for a person.
TEST(TileTypingLabel, EachActionReadsAsTheTypingTableSays)
{
    const struct {
        const char *kind;
        bool working;
        bool person;
        QString text;
    } cases[] = {
        {"typing", false, false, "đang soạn"},
        {"upload_photo", false, false, "đang gửi ảnh"},
        {"upload_document", false, false, "đang gửi tệp"},
        {"record_video", false, false, "đang gửi video"},
        {"record_voice", false, false, "đang ghi âm"},
        {"upload_photo", true, false, "đang làm việc"},
        {"something_new", false, true, "đang gõ…"},
        {"upload_video", false, true, "đang gửi video…"},
        {"record_voice", true, true, "đang ghi tin thoại…"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(TileTypingLabel::text(c.kind, c.working, c.person), c.text) << c.kind << c.working << c.person;
}

TEST_F(ChatTileTest, APersonsTypingRepaintsTheSubtitleWithoutARebuild)
{
    ChatSummary row = personChat(10, "an");
    setChats({row});
    // Changing this set alone tells the tile nothing; it asks the source again when typingChanged
    // gets a new value. The tile object stays the same throughout.
    QSet<qint64> &typing = tiles.typing;
    auto t = tile(row);
    EXPECT_EQ(t->look().subtitleKind, "preview");
    typing = {10};
    state->origins().typingChanged.setValue(1);
    EXPECT_EQ(t->look().subtitleKind, "typing");
    EXPECT_EQ(t->look().subtitle, "đang gõ…");
    typing.clear();
    state->origins().typingChanged.setValue(2);
    EXPECT_EQ(t->look().subtitle, "chào");
}

TEST_F(ChatTileTest, ASearchResultOpensAsAFoundChat)
{
    ChatSummary row = personChat(10, "an", "An Nguyễn");
    setChats({row});
    const QList<qint64> &found = tiles.found;
    context.queryEmpty = false;
    // Built by hand because tile() uses the list name "all" and passes no search words. The
    // context's queryEmpty is turned off first, so the tile is made as part of a running search.
    ChatTile t(&context, row, "search", {"ngu"});
    t.layout(360);
    t.tap();
    EXPECT_EQ(found, QList<qint64>{10});
    EXPECT_TRUE(opened.isEmpty());
}
