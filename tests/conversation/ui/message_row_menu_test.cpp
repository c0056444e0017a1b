// The menu of a painted row: which entries a row offers and in what order, and what a choice does.

#include "conversation/ui/row_fixture.h"

#include "base/detach.h"
#include "messages/ui/bubble_menu.h"
#include "messages/ui/segment_list.h"
#include "state/sends_state.h"

#include <QClipboard>
#include <QGuiApplication>

namespace doz::test {
namespace {

class RowMenuTest : public RowTest {
protected:
    // The menu the row of these messages offers.
    QList<BubbleMenuEntry> menuFor(const QList<ChatMessage> &messages, int segment = 0, int count = 1)
    {
        show(messages, 500, segment, count);
        return painterOf(messages.first().botId).menuOf(shown.key());
    }
    static QStringList texts(const QList<BubbleMenuEntry> &entries)
    {
        QStringList out;
        for (const BubbleMenuEntry &entry : entries)
            out << entry.text;
        return out;
    }
    // Runs the entry on the row last shown, as a click on it would.
    void choose(const QString &value)
    {
        ElementRowPainter &painter = painterOf(shown.messages.first().botId);
        detach(painter.choose(shown.key(), value), "menu choice");
        for (int i = 0; i < 3; ++i)
            QApplication::processEvents();
    }
};

TEST_F(RowMenuTest, AnOwnBotChatTextWithEveryCallbackOffersItsEntriesInOrder)
{
    const QList<BubbleMenuEntry> entries = menuFor({fixtureMessage(kRowBot, 20, false, "xin chào")});
    EXPECT_EQ(texts(entries),
              QStringList({"Chọn", "Trả lời", "Lưu vào Tin nhắn lưu trữ", "Sao chép", "Ghim", "Sửa", "Xoá"}));
    QStringList keys;
    for (const BubbleMenuEntry &entry : entries)
        keys << entry.key();
    EXPECT_EQ(keys, QStringList({"bubble-select", "bubble-reply", "bubble-save", "bubble-copy", "bubble-pin",
                                 "bubble-edit", "bubble-delete"}));
    // A click on the delete entry deletes.
    choose("delete");
    EXPECT_EQ(actions->calls, QStringList{"delete"});
}

TEST_F(RowMenuTest, EachChoiceReachesItsCallback)
{
    struct Case {
        QString value;
        QString call;
        bool pinned = false;
    };
    const Case cases[] = {{"select", "select"},
                          {"reply", "reply 21"},
                          {"save", "save"},
                          {"edit", "edit 21"},
                          {"pin", "pin"},
                          {"unpin", "unpin", true},
                          {"remember", "remember 1", true}};
    for (const Case &c : cases) {
        actions->calls.clear();
        actions->pinned.reset();
        if (c.pinned) {
            PinEntry entry;
            entry.messageId = 21;
            actions->pinned = entry;
        }
        const QList<BubbleMenuEntry> entries = menuFor({fixtureMessage(kRowBot, 21, false, "chọn")});
        EXPECT_TRUE(std::any_of(entries.cbegin(), entries.cend(), [&](const BubbleMenuEntry &e) {
            return e.value == c.value;
        })) << c.value.toStdString();
        choose(c.value);
        EXPECT_EQ(actions->calls, QStringList{c.call}) << c.value.toStdString();
    }
}

TEST_F(RowMenuTest, IncomingPendingAndAlbumRowsOfferWhatTheyAllow)
{
    // Incoming: "Báo cáo" last, never "Sửa" or "Sửa chữ", even for a voice message with its words.
    ChatMessage voice = fixtureMessage(kRowBot, 30, true, "lời nhắn");
    ChatFile file;
    file.botId = kRowBot;
    file.id = "v1";
    file.kind = "voice";
    VoiceInfo info;
    info.transcript.status = "ok";
    info.transcript.text = "  lời nhắn  ";
    file.voice = info;
    voice.file = file;
    const QStringList in = texts(menuFor({voice}));
    EXPECT_EQ(in.last(), "Báo cáo");
    EXPECT_TRUE(in.contains("Chép chữ"));
    EXPECT_FALSE(in.contains("Sửa"));
    EXPECT_FALSE(in.contains("Sửa chữ"));

    // An own message in a group whose readers can be listed offers the seen-by list; pending, it
    // offers neither that, saving, editing nor pinning.
    Account me = account(kRowSelf);
    me.features.groupFiles = true;
    state->setUser(me);
    ChatSummary group = fixtureChat(kRowGroup, "Đọc sách", false, true);
    Member member;
    member.id = 5;
    member.name = "Lan";
    group.chat.members = {member};
    group.chat.memberCount = 1;
    state->chatsState().setChats({fixtureChat(kRowBot, "Alpha", false), group});
    ChatMessage own = fixtureMessage(kRowGroup, 31, false, "nhóm");
    MessageSender self;
    self.id = kRowSelf;
    self.name = "Tôi";
    own.from = self;
    const QStringList sent = texts(menuFor({own}));
    EXPECT_TRUE(sent.contains("Đã xem bởi"));
    EXPECT_FALSE(sent.contains("Báo cáo"));
    ChatMessage pending = state->sends().stage(kRowGroup, "đang gửi");
    const QStringList waiting = texts(menuFor({pending}));
    for (const QString absent : {"Đã xem bởi", "Lưu vào Tin nhắn lưu trữ", "Sửa", "Ghim", "Bỏ ghim"})
        EXPECT_FALSE(waiting.contains(absent)) << absent.toStdString();

    // An album of three photos offers downloads and no edit.
    QList<ChatMessage> album;
    for (int i = 0; i < 3; ++i) {
        ChatMessage p = fixtureMessage(kRowBot, 40 + i, false, i == 0 ? "ba ảnh" : "");
        ChatFile photo;
        photo.botId = kRowBot;
        photo.id = QStringLiteral("p%1").arg(i);
        photo.kind = "photo";
        p.file = photo;
        p.album = "al";
        album.append(p);
    }
    const QStringList photos = texts(menuFor(album));
    EXPECT_TRUE(photos.contains("Tải xuống"));
    EXPECT_TRUE(photos.contains("Tải tất cả (3)"));
    EXPECT_FALSE(photos.contains("Sửa"));
}

TEST_F(RowMenuTest, ASegmentCopiesTheWholeMessage)
{
    const QString text = QString("Một đoạn văn dài. ").repeated(600);
    ChatMessage long_ = fixtureMessage(kRowBot, 50, true, text);
    const int count = int(segmentsFor(long_)->size());
    ASSERT_GT(count, 1);
    EXPECT_TRUE(texts(menuFor({long_}, 1, count)).contains("Sao chép"));
    choose("copy");
    EXPECT_EQ(QGuiApplication::clipboard()->text(), text);
    ASSERT_TRUE(TopNotice::current());
    EXPECT_EQ(TopNotice::current()->message(), "Đã sao chép tin nhắn");
}

TEST_F(RowMenuTest, WithoutAMenuARightClickDoesNothing)
{
    // An own row with no text, no file and nothing the screen offers has nothing to offer.
    for (const RowActions::Action action :
         {RowActions::Action::select, RowActions::Action::reply, RowActions::Action::remove, RowActions::Action::save,
          RowActions::Action::edit, RowActions::Action::pins})
        actions->refused.insert(action);
    EXPECT_TRUE(menuFor({fixtureMessage(kRowBot, 90, false)}).isEmpty());
    EXPECT_FALSE(
        painterOf(kRowBot).tap(shown, painterOf(kRowBot).elementOf(shown.key())->bubbleRect().center(), Qt::RightButton)
        && QApplication::activePopupWidget());
    // The same row with a way to select it does.
    actions->refused.remove(RowActions::Action::select);
    EXPECT_EQ(texts(menuFor({fixtureMessage(kRowBot, 91, false)})), QStringList{"Chọn"});
}

} // namespace
} // namespace doz::test
