// The bubble's menu: which entries a row offers and in what order, what a choice does, and how an
// open menu closes when its messages or its chat go away.

#include "conversation/ui/bubble_fixture.h"

#include "conversation/ui/bubble_menu.h"
#include "files/ui/message_share.h"
#include "state/chat_gone.h"
#include "state/sends_state.h"
#include "conversation/ui/segment_list.h"

#include <QAction>
#include <QClipboard>
#include <QGuiApplication>
#include <QMenu>

namespace doz::test {
namespace {

class BubbleMenuTest : public BubbleTest {
protected:
    // Every callback the conversation can give.
    BubbleInputs withEveryCallback(QList<ChatMessage> group)
    {
        BubbleInputs in = inputs(std::move(group));
        in.canPin = true;
        in.onSelect = [this] { chosen << "select"; };
        in.onReply = [this](const ChatMessage &m) { chosen << QStringLiteral("reply %1").arg(m.id); };
        in.onEdit = [this](const ChatMessage &m) { chosen << QStringLiteral("edit %1").arg(m.id); };
        in.onDelete = [this] { chosen << "delete"; };
        in.onSave = [this]() -> QCoro::Task<> {
            chosen << "save";
            co_return;
        };
        in.onPin = [this] { chosen << "pin"; };
        in.onUnpin = [this] { chosen << "unpin"; };
        in.onRemember = [this](bool on) { chosen << QStringLiteral("remember %1").arg(on); };
        return in;
    }
    // Right-clicks the framed bubble and answers the menu it opened (null when none).
    static QMenu *rightClick(Bubble &bubble)
    {
        QTest::mouseClick(bubble.framed(), Qt::RightButton, {}, QPoint(8, 8));
        QApplication::processEvents();
        return bubble.openMenu();
    }
    static QStringList texts(QMenu *menu)
    {
        QStringList out;
        for (QAction *action : menu->actions())
            out << action->text();
        return out;
    }
    static QAction *action(QMenu *menu, const QString &key)
    {
        for (QAction *a : menu->actions()) {
            if (a->objectName() == key)
                return a;
        }
        return nullptr;
    }
    // Picks an entry as a click would, and lets the choice run.
    void choose(Bubble &bubble, const QString &key)
    {
        QMenu *menu = bubble.openMenu();
        ASSERT_TRUE(menu);
        QAction *entry = action(menu, key);
        ASSERT_TRUE(entry) << key.toStdString();
        entry->trigger();
        spinUntil([&] { return !bubble.openMenu(); }, 1000);
        for (int i = 0; i < 3; ++i)
            QApplication::processEvents();
    }

    QStringList chosen;
};

TEST_F(BubbleMenuTest, AnOwnBotChatTextWithEveryCallbackOffersItsEntriesInOrder)
{
    Bubble &bubble = show(withEveryCallback({message(kBot, 20, false, "xin chào")}));
    QMenu *menu = rightClick(bubble);
    ASSERT_TRUE(menu);
    EXPECT_EQ(texts(menu),
              QStringList({"Chọn", "Trả lời", "Lưu vào Tin nhắn lưu trữ", "Sao chép", "Ghim", "Sửa", "Xoá"}));
    QStringList keys;
    for (QAction *a : menu->actions())
        keys << a->objectName();
    EXPECT_EQ(keys, QStringList({"bubble-select", "bubble-reply", "bubble-save", "bubble-copy", "bubble-pin",
                                 "bubble-edit", "bubble-delete"}));
    // The delete entry is a row of its own, and a click on it deletes.
    QWidget *recall = menu->findChild<QWidget *>("bubble-recall");
    ASSERT_TRUE(recall);
    menu->setActiveAction(action(menu, "bubble-delete"));
    QTest::mouseClick(recall, Qt::LeftButton, {}, QPoint(10, 10));
    spinUntil([&] { return chosen.contains("delete"); }, 1000);
    EXPECT_EQ(chosen, QStringList{"delete"});
    EXPECT_FALSE(bubble.openMenu());
}

TEST_F(BubbleMenuTest, EachChoiceReachesItsCallback)
{
    struct Case {
        QString key;
        QString call;
        bool pinned = false;
    };
    const Case cases[] = {{"bubble-select", "select"},
                          {"bubble-reply", "reply 21"},
                          {"bubble-save", "save"},
                          {"bubble-edit", "edit 21"},
                          {"bubble-pin", "pin"},
                          {"bubble-unpin", "unpin", true},
                          {"bubble-remember", "remember 1", true}};
    for (const Case &c : cases) {
        chosen.clear();
        BubbleInputs in = withEveryCallback({message(kBot, 21, false, "chọn")});
        in.pinned = c.pinned;
        Bubble &bubble = show(std::move(in));
        ASSERT_TRUE(rightClick(bubble));
        choose(bubble, c.key);
        EXPECT_EQ(chosen, QStringList{c.call}) << c.key.toStdString();
    }
}

TEST_F(BubbleMenuTest, IncomingPendingAndAlbumRowsOfferWhatTheyAllow)
{
    bubbleParts().canShowSeenBy = [](qint64 chat) { return isGroupChat(chat); };
    Account sharer = account(kSelf);
    sharer.features.raw = QJsonObject{{"share_links", true}};
    state->setUser(sharer);

    // Incoming: "Báo cáo" last, never "Sửa" or "Sửa chữ", even for a voice message with its words.
    ChatMessage voice = message(kBot, 30, true, "lời nhắn");
    voice.file = file(kBot, "v1", "voice");
    VoiceInfo info;
    info.transcript.status = "ok";
    info.transcript.text = "  lời nhắn  ";
    voice.file->voice = info;
    QMenu *incoming = rightClick(show(withEveryCallback({voice})));
    ASSERT_TRUE(incoming);
    const QStringList in = texts(incoming);
    EXPECT_EQ(in.last(), "Báo cáo");
    EXPECT_TRUE(in.contains("Chép chữ"));
    EXPECT_FALSE(in.contains("Sửa"));
    EXPECT_FALSE(in.contains("Sửa chữ"));
    incoming->close();

    // An own message in a group offers the seen-by list; pending, it offers neither that, saving,
    // editing nor pinning.
    ChatMessage own = message(kGroup, 31, false, "nhóm");
    MessageSender me;
    me.id = kSelf;
    me.name = "Tôi";
    own.from = me;
    QMenu *sent = rightClick(show(withEveryCallback({own})));
    ASSERT_TRUE(sent);
    EXPECT_TRUE(texts(sent).contains("Đã xem bởi"));
    EXPECT_FALSE(texts(sent).contains("Báo cáo"));
    sent->close();
    ChatMessage pending = state->sends().stage(kGroup, "đang gửi");
    QMenu *waiting = rightClick(show(withEveryCallback({pending})));
    ASSERT_TRUE(waiting);
    for (const QString absent : {"Đã xem bởi", "Lưu vào Tin nhắn lưu trữ", "Sửa", "Ghim", "Bỏ ghim"})
        EXPECT_FALSE(texts(waiting).contains(absent)) << absent.toStdString();
    waiting->close();

    // An album of three photos: download, the shares, download all of three, and no edit.
    QList<ChatMessage> album;
    for (int i = 0; i < 3; ++i) {
        ChatMessage p = message(kBot, 40 + i, false, i == 0 ? "ba ảnh" : "");
        p.file = file(kBot, QStringLiteral("p%1").arg(i), "photo");
        p.album = "al";
        album.append(p);
    }
    QMenu *photos = rightClick(show(withEveryCallback(album)));
    ASSERT_TRUE(photos);
    const QStringList got = texts(photos);
    EXPECT_EQ(got.mid(2, 4), QStringList({"Tải xuống", "Chia sẻ liên kết", "Chia sẻ album", "Tải tất cả (3)"}));
    EXPECT_FALSE(got.contains("Sửa"));
    photos->close();

    // A banned account sees both share entries switched off.
    struct BannedLinks : ShareLinksPart {
        ShareLinksView linksState(AppState &s) const override
        {
            ShareLinksView view;
            view.owner = s.user()->id;
            view.banFlag = true;
            return view;
        }
    } bannedLinks;
    ShareLinksPart::install(&bannedLinks);
    QMenu *banned = rightClick(show(withEveryCallback(album)));
    ASSERT_TRUE(banned);
    for (const QString key : {"bubble-share", "bubble-share-album"}) {
        QAction *entry = action(banned, key);
        ASSERT_TRUE(entry);
        EXPECT_EQ(entry->text(), "Tài khoản đã bị cấm tạo liên kết");
        EXPECT_FALSE(entry->isEnabled());
    }
    banned->close();
    ShareLinksPart::install(nullptr);
}

TEST_F(BubbleMenuTest, ASegmentCopiesTheWholeMessage)
{
    const QString text = QString("Một đoạn văn dài. ").repeated(600);
    ChatMessage long_ = message(kBot, 50, true, text);
    state->chatsState().putWindow(kBot, {long_}, true);
    BubbleInputs in = withEveryCallback({long_});
    in.segmentCount = int(segmentsFor(long_)->size());
    in.segment = 1;
    ASSERT_GT(in.segmentCount, 1);
    Bubble &bubble = show(std::move(in));
    ASSERT_TRUE(rightClick(bubble));
    choose(bubble, "bubble-copy");
    EXPECT_EQ(QGuiApplication::clipboard()->text(), text);
    ASSERT_TRUE(TopNotice::current());
    EXPECT_EQ(TopNotice::current()->message(), "Đã sao chép tin nhắn");
}

TEST_F(BubbleMenuTest, AnOpenMenuClosesWhenItsMessagesOrItsChatGoAway)
{
    ChatMessage m = message(kBot, 60, true, "sắp xoá");
    state->chatsState().putWindow(kBot, {message(kBot, 59, true, "trước"), m}, true);
    Bubble &bubble = show(withEveryCallback({m}));

    // A deletion in another chat leaves it open.
    ASSERT_TRUE(rightClick(bubble));
    state->chatsState().putWindow(kPerson, {message(kPerson, 60, true, "khác")}, true);
    state->chatsState()._applyDeleted(kPerson, {60});
    QApplication::processEvents();
    EXPECT_TRUE(bubble.openMenu());

    // The row's message deleted from another device closes it without a choice.
    QAction *reply = action(bubble.openMenu(), "bubble-reply");
    state->chatsState()._applyDeleted(kBot, {60});
    spinUntil([&] { return !bubble.openMenu(); }, 1000);
    EXPECT_FALSE(bubble.openMenu());
    if (reply)
        reply->trigger();
    QApplication::processEvents();
    EXPECT_TRUE(chosen.isEmpty());

    // A history clearing up to a later id closes it too.
    ChatMessage kept = message(kBot, 70, true, "còn");
    state->chatsState().putWindow(kBot, {kept, message(kBot, 75, true, "sau")}, true);
    Bubble &cleared = show(withEveryCallback({kept}));
    ASSERT_TRUE(rightClick(cleared));
    state->chatsState()._clearChatLocal(kBot, 75);
    spinUntil([&] { return !cleared.openMenu(); }, 1000);
    EXPECT_FALSE(cleared.openMenu());

    // So does the chat going away.
    ChatMessage other = message(kPerson, 80, true, "người");
    Bubble &person = show(withEveryCallback({other}));
    ASSERT_TRUE(rightClick(person));
    state->chatsState()._tellLeft(kPerson, "removed");
    spinUntil([&] { return !person.openMenu(); }, 1000);
    EXPECT_FALSE(person.openMenu());
}

TEST_F(BubbleMenuTest, WithoutAMenuARightClickDoesNothing)
{
    // An own row with no text, no file and no callbacks has nothing to offer.
    Bubble &bubble = show(inputs({message(kBot, 90, false)}));
    EXPECT_FALSE(bubble.hasMenu());
    EXPECT_FALSE(rightClick(bubble));
    // The same row with a way to select it does.
    BubbleInputs in = inputs({message(kBot, 91, false)});
    in.onSelect = [] {};
    Bubble &selectable = show(std::move(in));
    EXPECT_TRUE(selectable.hasMenu());
    QMenu *menu = rightClick(selectable);
    ASSERT_TRUE(menu);
    menu->close();
}

} // namespace
} // namespace doz::test
