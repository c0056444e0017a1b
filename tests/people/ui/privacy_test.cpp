// The privacy page against the stand-in: the rows and what they show, choosing and saving, a held
// save, refusals, a failed load, the read receipts; the blocked list and unblocking.

#include "people/ui/privacy_fixture.h"

#include "appearance/theme_pictures.h"

#include "api/api_endpoints.h"
#include "models/chat_summary.h"
#include "people/ui/blocked_screen.h"
#include "people/ui/privacy_screen.h"
#include "widgets/page_kit.h"
#include "state/session.h"

#include <QImage>
#include <QRadioButton>

namespace doz::test {
namespace privacy_test {

// Widgets are found by object name: privacy-<key> for a row, privacy-dialog-<key> for its dialog,
// privacy-opt-<key>-<value> for an entry. Renaming one of them on the page breaks the tests here.
class PrivacyScreenTest : public PrivacyTest {
protected:
    PrivacyScreen *open()
    {
        auto *screen = place(new PrivacyScreen(*state));
        // Either outcome of the load ends the wait, so the failure test can use this helper too.
        // The check is an EXPECT because gtest's ASSERT macros need a function that returns void.
        EXPECT_TRUE(spinUntil([screen] { return screen->privacy() || screen->failed(); }));
        pump();
        return screen;
    }
    QStringList rowKeys() const
    {
        // The blocked row is skipped because it counts blocks and holds no choice, so the expected
        // lists name choice rows alone. Hidden rows do not count.
        QStringList keys;
        for (auto *row : window->findChildren<ValueRow *>())
            if (row->isVisible() && row->objectName() != "privacy-blocked")
                keys << row->objectName();
        return keys;
    }
    QString detail(const QString &key) const
    {
        auto *row = anywhere<ValueRow>(key);
        return row ? row->value() : QString("<none>");
    }
    // Opens a row's dialog and picks the entry of that value.
    void choose(const QString &key, const QString &value)
    {
        click("privacy-" + key);
        // A failed ASSERT leaves this helper but not the test that called it: the caller's next
        // lines still run.
        ASSERT_TRUE(spinUntil([&] { return anywhere("privacy-dialog-" + key) != nullptr; }));
        click(QStringLiteral("privacy-opt-%1-%2").arg(key, value));
        pump();
    }
};

TEST_F(PrivacyScreenTest, RowsFollowTheCallsFeature)
{
    struct Case {
        bool calls;
        QStringList keys;
    };
    const QStringList five{"privacy-find", "privacy-message", "privacy-last_seen", "privacy-read_receipts",
                           "privacy-avatar"};
    // Calls off gives five choice rows, calls on gives seven, with the call and p2p rows after the
    // avatar row. The lists are compared in order.
    for (const Case &c : {Case{false, five}, Case{true, five + QStringList{"privacy-call", "privacy-p2p"}}}) {
        withCalls(c.calls);
        PrivacyScreen *screen = open();
        EXPECT_EQ(rowKeys(), c.keys);
        EXPECT_EQ(detail("privacy-read_receipts"), "Bật");
        EXPECT_EQ(detail("privacy-blocked"), "0");
        ASSERT_TRUE(anywhere<QLabel>("privacy-footnote"));
        EXPECT_EQ(anywhere<QLabel>("privacy-footnote")->text(),
                  "Ai tắt \"Lần truy cập cuối\" hay \"Đã xem\" thì cũng không thấy của người khác");
        if (c.calls)
            review("privacy");
        // The old page has to go before the next pass, since its rows carry the same object names
        // and the lookups search the whole window.
        delete screen;
    }
}

TEST_F(PrivacyScreenTest, AnUnknownValueShowsTheFirstChoiceAndChoosingItSavesIt)
{
    // The find value is none of the page's choices, so its row falls back to the first one;
    // last_seen holds a value the page knows and shows it as it is.
    accounts.setPrivacy(me(), {{"find", "friends-of-friends"}, {"last_seen", "contacts"}});
    open();
    EXPECT_EQ(detail("privacy-find"), "Mọi người");
    EXPECT_EQ(detail("privacy-last_seen"), "Liên hệ");
    click("privacy-last_seen");
    ASSERT_TRUE(spinUntil([&] { return anywhere("privacy-dialog-last_seen") != nullptr; }));
    EXPECT_TRUE(anywhere<QRadioButton>("privacy-opt-last_seen-contacts")->isChecked());
    EXPECT_FALSE(anywhere<QRadioButton>("privacy-opt-last_seen-everyone")->isChecked());
    review("choice-dialog");
    click("privacy-opt-last_seen-contacts"); // the current value again: nothing is sent
    pump();
    EXPECT_EQ(puts(), 0);

    // The row already reads as the first choice, but the stored value is still friends-of-friends,
    // so picking everyone is a real change and is sent.
    choose("find", "everyone");
    ASSERT_TRUE(spinUntil([&] { return puts() == 1; }));
    // The body carries the changed key alone; last_seen, which was also set above, is not sent
    // along.
    EXPECT_EQ(server.requests("PUT", "/api/v1/privacy")[0].json().toObject(), (QJsonObject{{"find", "everyone"}}));
}

TEST_F(PrivacyScreenTest, WhileOneRowSavesNoRowOpens)
{
    PrivacyScreen *screen = open();
    // The answer is held until release(), which keeps the save in flight while the page is
    // checked.
    server.replace("PUT", "/api/v1/privacy")
        .stall(Reply::json(200, QJsonObject{{"privacy", QJsonObject{{"message", "contacts"}}}}));
    choose("message", "contacts");
    // Once the server holds the request the save has surely begun; checked earlier, saving() could
    // still be empty.
    ASSERT_TRUE(spinUntil([&] { return server.stalledCount() == 1; }));
    pump();
    EXPECT_EQ(screen->saving(), "message");
    EXPECT_TRUE(anywhere("privacy-message-saving"));
    // The avatar row is not the one being saved, so this shows that a save locks the other rows as
    // well.
    click("privacy-avatar");
    pump();
    EXPECT_FALSE(anywhere("privacy-dialog-avatar"));
    server.release();
    ASSERT_TRUE(spinUntil([&] { return screen->saving().isEmpty(); }));
    pump();
    // The same stored value reads differently by row: contacts is "Liên hệ của tôi" here and "Liên
    // hệ" on the last_seen row.
    EXPECT_EQ(detail("privacy-message"), "Liên hệ của tôi");
    EXPECT_FALSE(anywhere("privacy-message-saving"));
}

TEST_F(PrivacyScreenTest, ARefusalWarnsAndKeepsTheOldChoice)
{
    PrivacyScreen *screen = open();
    server.replace("PUT", "/api/v1/privacy").json(400, QJsonObject{{"error", "Không đổi được lựa chọn này"}});
    choose("avatar", "contacts");
    // Both halves are needed: the request is counted while its answer may still be on the way, and
    // saving() is also empty before the save starts.
    ASSERT_TRUE(spinUntil([&] { return puts() == 1 && screen->saving().isEmpty(); }));
    pump();
    // The server's own error text is shown word for word.
    EXPECT_EQ(notice(), "Không đổi được lựa chọn này");
    EXPECT_TRUE(TopNotice::current()->warning());
    EXPECT_EQ(detail("privacy-avatar"), "Mọi người");
}

TEST_F(PrivacyScreenTest, AFailedLoadOffersARetry)
{
    // Set before open(), because opening the page is what loads the choices.
    server.replace("GET", "/api/v1/privacy").json(500, QJsonObject{{"error", "internal"}});
    PrivacyScreen *screen = open();
    EXPECT_TRUE(screen->failed());
    ASSERT_TRUE(anywhere<QLabel>("privacy-failed"));
    EXPECT_EQ(anywhere<QLabel>("privacy-failed")->text(), "Chưa tải được, thử lại");
    EXPECT_TRUE(rowKeys().isEmpty());
    // An empty privacy object still counts as a loaded answer, so the retry brings the rows and
    // not the failure text.
    server.replace("GET", "/api/v1/privacy").json(200, QJsonObject{{"privacy", QJsonObject()}});
    click("privacy-retry");
    ASSERT_TRUE(spinUntil([screen] { return screen->privacy().has_value(); }));
    pump();
    // Five and not seven, as in the case without calls above.
    EXPECT_EQ(rowKeys().size(), 5);
}

TEST_F(PrivacyScreenTest, TurningReceiptsOffSavesFalseAndTheStateFollows)
{
    open();
    // Receipts must be on at the start, or choosing "false" would repeat the current value and
    // send nothing.
    ASSERT_TRUE(state->current().readReceipts());
    choose("read_receipts", "false");
    ASSERT_TRUE(spinUntil([&] { return puts() == 1 && detail("privacy-read_receipts") == "Tắt"; }));
    // The option is named by the text "false", but the request carries a JSON boolean.
    EXPECT_EQ(server.requests("PUT", "/api/v1/privacy")[0].json().toObject(), (QJsonObject{{"read_receipts", false}}));
    // The session has to follow the save too, so that code reading the setting from there agrees
    // with the page.
    EXPECT_FALSE(state->current().readReceipts());
}

// ------------------------------------------------------------------------------------ blocked

class BlockedScreenTest : public PrivacyTest {
protected:
    void SetUp() override
    {
        // The base fixture is set up first; the people and the bot added after it are the ids that
        // block() is given: 20, 21 and 300.
        PrivacyTest::SetUp();
        people.addPerson({{"id", 20}, {"username", "lan"}, {"name", "Lan"}});
        people.addPerson({{"id", 21}, {"username", "minh"}, {"name", "Minh"}});
        people.addBot({{"id", 300}, {"username", "tro_ly"}, {"name", "Trợ lý"}});
    }
    void block(const QList<qint64> &ids)
    {
        people.setBlocked(ids);
        await(state->blocks().loadBlocks());
        state->notifyListeners();
        pump();
    }
    QStringList rows() const
    {
        // The pattern skips the page's own widgets and the name labels, such as
        // blocked-name-tro_ly. It tests only how the rest of the name begins, so a test username
        // starting with one of those words would be skipped too.
        QStringList out;
        for (auto *row :
             window->findChildren<QWidget *>(QRegularExpression("^blocked-(?!empty|screen|title|back|name)")))
            if (row->isVisible())
                out << row->objectName();
        return out;
    }
};

TEST_F(BlockedScreenTest, RowsFollowTheList)
{
    block({20, 21, 300});
    place(new BlockedScreen(*state));
    EXPECT_EQ(rows(), (QStringList{"blocked-lan", "blocked-minh", "blocked-tro_ly"}));
    EXPECT_EQ(anywhere<QLabel>("blocked-name-tro_ly")->text(), "Trợ lý");
    review("blocked");

    // The tap sends the unblock; the row leaves when the server's list arrives.
    click("unblock-lan");
    // The request and the row's removal are awaited together, since the row stays until the
    // server's new list is in.
    ASSERT_TRUE(spinUntil(
        [&] { return !server.requests("DELETE", "/api/v1/blocks/20").isEmpty() && !rows().contains("blocked-lan"); }));
    EXPECT_TRUE(spinUntil([&] { return rows() == QStringList{"blocked-minh", "blocked-tro_ly"}; }));
    EXPECT_TRUE(spinUntil([&] { return notice() == "Đã bỏ chặn Lan"; }));
}

TEST_F(BlockedScreenTest, UnblockingTheLastOneLeavesTheEmptyText)
{
    block({300});
    place(new BlockedScreen(*state));
    click("unblock-tro_ly");
    ASSERT_TRUE(spinUntil([&] { return anywhere("blocked-empty") != nullptr; }));
    EXPECT_EQ(anywhere<QLabel>("blocked-empty")->text(),
              "Chưa chặn ai. Chặn một bot hoặc một người trong trang thông tin của cuộc trò chuyện.");
    // The empty text has a blocked- name of its own, which the pattern in rows() leaves out.
    EXPECT_TRUE(rows().isEmpty());
    review("blocked-empty");
}

// Light, dark and light again, with the call rows and a block: the page after each switch paints as
// the page opened afresh in that theme.
TEST_F(BlockedScreenTest, ALiveThemeSwitchLeavesThePrivacyPageAsAFreshStartPaintsIt)
{
    LiveTheme theme;
    withCalls(true);
    block({20});
    const auto picture = [this] {
        pump();
        // One fixed pixel format for both pictures, so that they differ in colour alone.
        return window->grab().toImage().convertToFormat(QImage::Format_RGB32);
    };
    const auto open = [this] {
        auto *screen = place(new PrivacyScreen(*state));
        EXPECT_TRUE(spinUntil([screen] { return screen->privacy().has_value(); }));
        return screen;
    };
    PrivacyScreen *screen = open();
    for (const AppTheme next : {AppTheme::light, AppTheme::dark, AppTheme::light}) {
        // The result is dropped on purpose: the page must have been painted in the old theme
        // before the switch, or the switch would have nothing to replace.
        picture();
        theme.choose(next);
        const QImage after = picture();
        delete screen;
        // The fresh page is the reference for this round and the live page that the next round
        // switches.
        screen = open();
        const PictureDifference difference = comparePictures(after, picture(), window.get());
        EXPECT_EQ(difference.count, 0) << int(next) << ":" << difference.where.toStdString();
    }
}

TEST_F(BlockedScreenTest, ARefusedUnblockKeepsTheRow)
{
    block({20});
    place(new BlockedScreen(*state));
    server.replace("DELETE", "/api/v1/blocks/20").json(403, QJsonObject{{"error", "Máy chủ bận"}});
    click("unblock-lan");
    ASSERT_TRUE(spinUntil([&] { return notice() == "Máy chủ bận"; }));
    pump();
    EXPECT_EQ(rows(), QStringList{"blocked-lan"});
    // The state must keep the block as well; a row that merely stayed on the screen would not
    // prove it.
    EXPECT_TRUE(state->blocks().isBlocked(20));
}

TEST_F(BlockedScreenTest, ThePrivacyRowCountsTheBlocks)
{
    block({20, 300});
    place(new PrivacyScreen(*state));
    ASSERT_TRUE(spinUntil([&] { return anywhere("privacy-blocked") != nullptr; }));
    // People and bots count alike: ids 20 and 300 make 2.
    EXPECT_EQ(anywhere<ValueRow>("privacy-blocked")->value(), "2");
}

} // namespace privacy_test
} // namespace doz::test
