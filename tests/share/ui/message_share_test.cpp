// From message files to share links, against the stand-in's share-link routes: the menu entries,
// the file picker, album shares, the existing link of a shared mark, the jump to a link's message,
// and the fixed texts of failures.

#include "api/api_exception.h"
#include "base/detach.h"
#include "support/chat_fixture.h"
#include "state/home_state.h"
#include "support/stand_in.h"
#include "support/stand_in_shares.h"
#include "files/ui/download_actions.h"
#include "share/ui/message_share.h"

#include <QAction>
#include <QApplication>
#include <QMenu>
#include <QTest>

#include <stdexcept>

namespace doz::test {
namespace {

// Tests the way from messages with files to a share sheet: which menu entries appear, how one of
// several files is picked, and how an existing link is found. The sheet itself is never opened
// here: a replacement for the share links' part reports the ban and the shared files set by the
// test and records each requested sheet, so a test checks the request a choice led to. Flows
// without a picker are awaited, while those that open one are detached so that the test can work
// the menu. The texts of failures are checked without the fixture.
class MessageShareTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        signIn();
        state->chatsState().setChats({fixtureChat(kBotChat, "Bot", false), fixtureChat(kPersonChat, "An", true)});
        state->api->people->insert(kPersonChat);
        window.resize(600, 400);
        window.show();
        // The picker is a popup driven by key events, so its parent window has to be on screen
        // first.
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    }
    void TearDown() override
    {
        // A test that stopped early may leave its menu open, where the next test would find it as
        // the active popup.
        if (auto *menu = qobject_cast<QMenu *>(QApplication::activePopupWidget()))
            menu->close();
        // The current notice is shared by all tests, so it would otherwise be read by the next
        // one.
        TopNotice::clear();
        // Objects given to deleteLater are freed here, while the window and the state still exist.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
    // Sets the same account again with sharing on or off, so a test can switch the feature midway.
    void signIn(bool sharing = true)
    {
        Account me = account(kOwnId);
        me.features.raw = QJsonObject{{"share_links", sharing}};
        state->setUser(me);
    }

    ChatMessage fileMessage(qint64 chat, qint64 id, const QString &fileId, const QString &album = QString())
    {
        ChatMessage m = fixtureMessage(chat, id, true);
        ChatFile f = fixtureFile(chat, fileId, "photo");
        // The size follows from the id, so a sum tells which messages were counted: ids 11, 12 and
        // 13 give 36,000 bytes.
        f.size = 1000 * id;
        m.file = f;
        if (!album.isEmpty())
            m.album = album;
        return m;
    }
    QStringList values(const QList<BubbleMenuEntry> &entries)
    {
        QStringList out;
        for (const BubbleMenuEntry &e : entries)
            out << e.value;
        return out;
    }
    static QString notice() { return TopNotice::current() ? TopNotice::current()->message() : QString(); }
    // Checks the object name too, so another open popup is not taken for the picker.
    QMenu *picker() const
    {
        auto *menu = qobject_cast<QMenu *>(QApplication::activePopupWidget());
        return menu && menu->objectName() == "share-file-picker" ? menu : nullptr;
    }

    StandIn server;
    StandInShares links{server};
    StateParts parts{server.origin()};
    std::unique_ptr<AppState> &state = parts.state;
    QWidget window;
    bool banned = false;
    // Pairs of chat id and file id: the same file id in another chat is not shared.
    QSet<QPair<qint64, QString>> shared;
    QList<ShareSheetRequest> sheets;
    // The share links' part as the test sets it: the flags above, and sheets recorded.
    struct StandInPart : ShareLinksPart {
        explicit StandInPart(MessageShareTest &test) : test(test) {}
        // Builds the view afresh on each call, so a change to the flags or the signed-in user
        // shows at the next call.
        ShareLinksView linksState(AppState &s) const override
        {
            ShareLinksView view;
            view.owner = s.user() ? std::optional(s.user()->id) : std::nullopt;
            view.banFlag = test.banned;
            view.sharedFiles = test.shared;
            return view;
        }
        // Ends at once, as if the sheet had been closed immediately, so the awaiting flow can
        // finish. The request is taken by value and lives in the coroutine's own frame.
        QCoro::Task<> showShareLinkSheet(QWidget *, AppState &, ShareSheetRequest request) const override
        {
            test.sheets.append(request);
            co_return;
        }
        MessageShareTest &test;
    } part{*this};
};

TEST_F(MessageShareTest, EntriesFollowTheChatTheAlbumAndTheBan)
{
    const ChatMessage plain = fileMessage(kBotChat, 1, "b1");
    const ChatMessage inAlbum = fileMessage(kBotChat, 2, "b2", "al");
    ChatMessage pending = fileMessage(kBotChat, 3, "b3");
    pending.pending = true;
    // A pending message gets no entry even in a bot chat, and a single message with an album id is
    // enough to add the album entry.
    const struct {
        const char *name;
        QList<ChatMessage> messages;
        QStringList values;
    } cases[] = {
        {"person chat", {fileMessage(kPersonChat, 4, "p1")}, {}},
        {"bot chat", {plain}, {"share"}},
        {"bot chat album", {plain, inAlbum}, {"share", "share-album"}},
        {"pending", {pending}, {}},
    };
    for (const auto &c : cases)
        EXPECT_EQ(values(shareMenuItems(*state, c.messages, part)), c.values) << c.name;

    // Under a ban the entries stay in the menu but are disabled and carry the reason as their
    // text.
    banned = true;
    const QList<BubbleMenuEntry> off = shareMenuItems(*state, {plain, inAlbum}, part);
    ASSERT_EQ(off.size(), 2);
    for (const BubbleMenuEntry &e : off) {
        EXPECT_EQ(e.text, "Tài khoản đã bị cấm tạo liên kết");
        EXPECT_FALSE(e.enabled);
        EXPECT_EQ(e.key(), "bubble-" + e.value);
    }
    // A banned account's choice opens nothing.
    EXPECT_TRUE(await(handleShareChoice(&window, state.get(), {plain}, "share", &part)));
    EXPECT_TRUE(sheets.isEmpty());

    // The ban flag is still set here: with the feature off there are no entries at all, not even
    // disabled ones.
    signIn(false);
    EXPECT_TRUE(shareMenuItems(*state, {plain}, part).isEmpty());
}

TEST_F(MessageShareTest, ThePickerOffersEveryFileAndTheAlbumSkipsIt)
{
    const QList<ChatMessage> group{fileMessage(kBotChat, 11, "g1", "al"), fileMessage(kBotChat, 12, "g2", "al"),
                                   fileMessage(kBotChat, 13, "g3", "al")};
    bool done = false;
    // The coroutine reaches its captures through this lambda object, so the lambda must stay alive
    // until done is set; a temporary would be gone at the first suspension.
    auto share = [&]() -> QCoro::Task<> {
        auto sharing = handleShareChoice(&window, state.get(), group, "share", &part);
        co_await std::move(sharing);
        done = true;
    };
    // The flow waits for a choice in the menu, so awaiting it here would never get as far as
    // making that choice.
    detach(share(), "share");
    ASSERT_TRUE(spinUntil([&] { return picker() != nullptr; }));
    QStringList keys;
    QStringList texts;
    for (QAction *a : picker()->actions()) {
        keys << a->objectName();
        texts << a->text();
    }
    // The names carry message ids, not file ids, while the visible texts count from 1.
    EXPECT_EQ(keys, QStringList({"share-file-11", "share-file-12", "share-file-13"}));
    EXPECT_TRUE(texts[0].startsWith("1") && texts[2].startsWith("3") && texts[1].contains("g2.bin"));
    QAction *second = picker()->actions().at(1);
    // Choosing with the keyboard does not depend on where the menu was placed on the screen.
    picker()->setActiveAction(second);
    QTest::keyClick(picker(), Qt::Key_Return);
    ASSERT_TRUE(spinUntil([&] { return done; }));
    ASSERT_EQ(sheets.size(), 1);
    EXPECT_EQ(sheets[0].file.id, "g2");
    EXPECT_FALSE(sheets[0].album);
    EXPECT_FALSE(sheets[0].albumMessage);
    // One file is shared, yet the request still carries the count and the size of the whole group:
    // 3 files and 36,000 bytes.
    EXPECT_EQ(sheets[0].albumCount, 3);
    EXPECT_EQ(sheets[0].albumBytes, 11'000 + 12'000 + 13'000);

    // The album share takes the first message with an album id, without the picker.
    const QList<ChatMessage> mixed{fileMessage(kBotChat, 20, "m0"), group[0], group[1]};
    // The first message, m0, has no album id, so the flow takes g1 and counts only the two album
    // messages.
    EXPECT_TRUE(await(handleShareChoice(&window, state.get(), mixed, "share-album", &part)));
    EXPECT_EQ(picker(), nullptr);
    ASSERT_EQ(sheets.size(), 2);
    EXPECT_TRUE(sheets[1].album);
    EXPECT_EQ(sheets[1].file.id, "g1");
    ASSERT_TRUE(sheets[1].albumMessage);
    EXPECT_EQ(sheets[1].albumMessage->id, 11);
    EXPECT_EQ(sheets[1].albumCount, 2);
}

TEST_F(MessageShareTest, SigningOutWhileThePickerIsOpenEndsTheFlow)
{
    const QList<ChatMessage> group{fileMessage(kBotChat, 11, "g1"), fileMessage(kBotChat, 12, "g2")};
    bool done = false;
    auto share = [&]() -> QCoro::Task<> {
        // These messages have no album id, but two files are enough to bring up the picker.
        auto sharing = showMessageShare(&window, state.get(), group, false, false, &part);
        co_await std::move(sharing);
        done = true;
    };
    detach(share(), "share");
    ASSERT_TRUE(spinUntil([&] { return picker() != nullptr; }));
    // The menu stays open after the sign-out, so a file can still be chosen. The flow has to look
    // at the user again after its wait and end without a sheet.
    state->setUser(std::nullopt);
    picker()->setActiveAction(picker()->actions().first());
    QTest::keyClick(picker(), Qt::Key_Return);
    ASSERT_TRUE(spinUntil([&] { return done; }));
    EXPECT_TRUE(sheets.isEmpty());
}

TEST_F(MessageShareTest, TheSharedMarkFindsTheExistingLinkOrSaysThereIsNone)
{
    const ChatMessage lone = fileMessage(kBotChat, 31, "s1");
    const ChatMessage albumed = fileMessage(kBotChat, 32, "s2", "al");
    shared = {{kBotChat, "s1"}, {kBotChat, "s2"}};
    ASSERT_TRUE(sharedMessage(*state, {lone}, part));
    // The first message's file is not shared, so the search goes on to the second.
    EXPECT_EQ(sharedMessage(*state, {fileMessage(kBotChat, 33, "other"), lone}, part)->id, 31);
    // File id s1 is shared in the bot chat only, so the same id in the person chat does not match.
    EXPECT_FALSE(sharedMessage(*state, {fileMessage(kPersonChat, 34, "s1")}, part));

    // No link of its own nor of its album.
    await(showMessageShare(&window, state.get(), {albumed}, false, true, &part));
    EXPECT_EQ(notice(), "Không có liên kết.");
    QStringList asked;
    for (const auto &r : server.requests("GET", "/api/v1/share-links/for"))
        asked << r.queryItem("file_id") + ":" + r.queryItem("album") + ":" + r.queryItem("bot_id");
    // The file's own link is asked for first (album 0), and only when there is none the link of
    // its album (album 1).
    EXPECT_EQ(asked, QStringList({"s2:0:11", "s2:1:11"}));
    EXPECT_TRUE(sheets.isEmpty());

    // The album's link: the sheet opens as an album with that link, without an album message.
    links.add({.id = 7, .chat = kBotChat, .file = "s2", .message = 32, .album = true});
    await(showMessageShare(&window, state.get(), {albumed}, false, true, &part));
    ASSERT_EQ(sheets.size(), 1);
    EXPECT_TRUE(sheets[0].album);
    ASSERT_TRUE(sheets[0].link);
    // The second question, the one for the album, now finds link 7, which makes this an album
    // sheet.
    EXPECT_EQ(sheets[0].link->id, 7);
    EXPECT_FALSE(sheets[0].albumMessage);

    // The sheet's open-chat action jumps to the link's message.
    openSheetChat(&window, *state, sheets[0]);
    // The jump needs the link's place from the server first, so it appears only after the loop has
    // run.
    ASSERT_TRUE(spinUntil([&] { return state->home().pendingJump().has_value(); }));
    EXPECT_EQ(*state->home().pendingJump(), std::pair(kBotChat, qint64(32)));

    // Too many requests, whatever the code.
    TopNotice::clear();
    links.limited = true;
    await(showMessageShare(&window, state.get(), {lone}, false, true, &part));
    // Clearing the earlier notice first makes sure this text comes from the refused request.
    EXPECT_EQ(notice(), "Tạo liên kết quá nhiều lần. Thử lại sau.");
    EXPECT_TRUE(TopNotice::current()->warning());
}

TEST(ShareWarningTest, CodesHaveTheirTexts)
{
    // The status 429 goes before the code: with share_off it still gives the text about too many
    // requests. An unknown code and an error that is no ApiException share the general text.
    const struct {
        std::exception_ptr error;
        const char *text;
    } cases[] = {
        {std::make_exception_ptr(ApiException(403, "x", "share_off")), "Tính năng chưa mở cho tài khoản này."},
        {std::make_exception_ptr(ApiException(403, "x", "share_banned")),
         "Tài khoản đã bị cấm tạo liên kết do vi phạm."},
        {std::make_exception_ptr(ApiException(400, "x", "bad_password")), "Mật khẩu phải có từ 4 đến 64 ký tự."},
        {std::make_exception_ptr(ApiException(400, "x", "bad_expiry")), "Hạn liên kết không hợp lệ."},
        {std::make_exception_ptr(ApiException(403, "x", "target_banned")), "Tệp này đã bị tắt chia sẻ do vi phạm."},
        {std::make_exception_ptr(ApiException(410, "x", "file_gone")), "Tệp không còn để chia sẻ."},
        {std::make_exception_ptr(ApiException(502, "x", "home_unreachable")),
         "Máy chủ giữ tệp chưa trả lời. Thử lại sau."},
        {std::make_exception_ptr(ApiException(409, "x", "too_many")), "Đã đạt giới hạn 5 000 liên kết đang chạy."},
        {std::make_exception_ptr(ApiException(404, "x", "no_link")), "Không có liên kết."},
        {std::make_exception_ptr(ApiException(429, "x", "share_off")), "Tạo liên kết quá nhiều lần. Thử lại sau."},
        {std::make_exception_ptr(ApiException(400, "x", "something_new")), "Có lỗi ngoài dự kiến, anh/chị thử lại."},
        {std::make_exception_ptr(std::runtime_error("boom")), "Có lỗi ngoài dự kiến, anh/chị thử lại."},
    };
    for (const auto &c : cases)
        EXPECT_EQ(_shareWarningText(c.error), QString::fromUtf8(c.text)) << c.text;
}

} // namespace
} // namespace doz::test
