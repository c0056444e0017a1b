// A bot's inline buttons under its bubble, against the stand-in: where the rows stand, which ones
// vanish once the user answered, and what a press does (a link, a pick, a press on the bot after
// the user's consent, and the server's refusals).

#include "conversation/ui/bubble_fixture.h"

#include "accounts/consent_records.h"
#include "conversation/ui/bubble_buttons.h"
#include "desktop/ui/open_link.h"
#include "state/accounts_state.h"
#include "support/stand_in.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QUrl>

namespace doz::test {
namespace {

// Leave `data` as nullopt and give a `url` for a link button; give only `data` for one that
// answers the bot.
ChatButton button(const QString &text, std::optional<QString> data, std::optional<QString> url = std::nullopt)
{
    return ChatButton{text, std::move(data), std::move(url)};
}

class BubbleButtonsTest : public BubbleTest {
protected:
    void SetUp() override
    {
        // Both are replaced before the base SetUp, which seeds the user and chats through `state`,
        // an alias of `parts.state`. Seeded the other way round, the account and chats would sit
        // in the discarded state. The Api comes first because AppState takes its raw pointer.
        parts.api = std::make_unique<Api>(QUrl(server.origin()));
        parts.state = std::make_unique<AppState>(parts.api.get(), &parts.store, nullptr);
        BubbleTest::SetUp();
        // Addresses are collected in `opened` instead of reaching the desktop. The lambda holds
        // `this`, so TearDown has to take it out again.
        setLinkOpener([this](const QUrl &url) { opened.append(url.toString()); });
        consentNeeded(kBot, false);
        server.on("GET", "/api/v1/groups/5/consents").json(200, QJsonObject{{"bots", QJsonArray()}});
        server.on("POST", "/api/v1/chats/11/callback").json(200, QJsonObject());
        server.on("POST", "/api/v1/groups/5/callback").json(200, QJsonObject());
    }
    void TearDown() override
    {
        // A confirmation a test left open is dismissed while its window and state still exist; the
        // cast gives null when nothing is on top.
        if (auto *dialog = qobject_cast<ConfirmDialog *>(topPopup()))
            dialog->dismiss();
        setLinkOpener({});
        BubbleTest::TearDown();
    }
    // Uses `replace`, so a test can change the answer SetUp gave. For bot 11 the route is
    // /api/v1/consents/11.
    void consentNeeded(qint64 bot, bool needed)
    {
        server.replace("GET", QStringLiteral("/api/v1/consents/%1").arg(bot))
            .json(200, QJsonObject{{"needed", needed}});
    }
    // The fixed id 40 is what the tests later expect as `message_id` in the posted body.
    ChatMessage botMessage(QList<QList<ChatButton>> rows, qint64 chat = kBot)
    {
        ChatMessage m = message(chat, 40, true, "Chọn một:");
        m.buttons = std::move(rows);
        return m;
    }
    // Finds a button by its object name, counting from zero: the second row's first button is
    // inline-button-1-0. Gives null when the bubble doesn't show it, so `press` needs a button
    // that is there.
    static InlineButton *at(const Bubble &bubble, int row, int column)
    {
        return bubble.findChild<InlineButton *>(QStringLiteral("inline-button-%1-%2").arg(row).arg(column));
    }
    void press(const Bubble &bubble, int row = 0, int column = 0)
    {
        QTest::mouseClick(at(bubble, row, column), Qt::LeftButton);
        settle();
    }
    void settle()
    {
        // The first passes let the click's work start its requests, the wait lets them be
        // answered, and the last passes let the answers take effect. Comparing with the stalled
        // count, not zero, keeps a deliberately held reply from using up the whole two seconds.
        for (int i = 0; i < 4; ++i)
            spinOnce();
        spinUntil([this] { return parts.api->inFlightCount() <= server.stalledCount(); }, 2000);
        for (int i = 0; i < 4; ++i)
            spinOnce();
    }
    QList<RecordedRequest> presses(const QString &path = "/api/v1/chats/11/callback") const
    {
        return server.requests("POST", path);
    }
    static QString toast() { return TopNotice::current() ? TopNotice::current()->message() : QString(); }

    StandIn server;
    QStringList opened;
};

TEST_F(BubbleButtonsTest, RowsStandUnderTheLastSegmentOnOneWidthWithThePickedOneFilled)
{
    BubbleInputs in = inputs({botMessage({{button("Một", "a")}, {button("Hai", "b"), button("Ba", "c")}})});
    // Matched against the callback data, not the label, so "Hai" at row 1, column 0 is the filled
    // one.
    in.chosenData = "b";
    Bubble &bubble = show(in);
    QWidget *rows = bubble.buttonRows();
    ASSERT_NE(rows, nullptr);
    EXPECT_GE(rows->geometry().top(), bubble.framed()->geometry().bottom());
    EXPECT_EQ(rows->geometry().left(), bubble.framed()->geometry().left()) << "on the bot's side";
    EXPECT_GE(rows->width(), 220);
    EXPECT_EQ(at(bubble, 0, 0)->width(), rows->width()) << "a one-button row takes the block's width";
    EXPECT_FALSE(at(bubble, 0, 0)->picked());
    EXPECT_TRUE(at(bubble, 1, 0)->picked());
    EXPECT_FALSE(at(bubble, 1, 1)->picked());
    EXPECT_EQ(at(bubble, 1, 1)->focusPolicy(), Qt::NoFocus);

    // Only the last segment of a long message carries them.
    BubbleInputs first = inputs({botMessage({{button("Một", "a")}})});
    first.segmentCount = 2;
    EXPECT_EQ(show(first).buttonRows(), nullptr);
    // Segments count from zero, so with two of them index 1 is the last.
    first.segment = 1;
    EXPECT_NE(show(first).buttonRows(), nullptr);
}

TEST_F(BubbleButtonsTest, AfterTheUsersAnswerChoiceRowsVanishAndPlainRowsStay)
{
    // One choice button is enough to take away the whole block: the plain "Xem thêm" row goes with
    // it here, yet stays below where it stands alone.
    BubbleInputs choice = inputs({botMessage({{button("Có", "clpick:1")}, {button("Xem thêm", "more")}})});
    choice.answeredAfter = true;
    EXPECT_EQ(show(choice).buttonRows(), nullptr);

    BubbleInputs plain = inputs({botMessage({{button("Xem thêm", "more")}})});
    plain.answeredAfter = true;
    EXPECT_NE(show(plain).buttonRows(), nullptr);

    // A button an option of the shown choice repeats is left to its card; a row left empty goes.
    ChoiceDisplay shown;
    // Options are matched to buttons by value. "a" leaves the first row with only "other", and "b"
    // empties the second row, which is dropped.
    shown.choice = ChoiceInfo();
    shown.choice->options = {ChoiceOption{"a", "A"}, ChoiceOption{"b", "B"}};
    const ChatMessage m = botMessage({{button("A", "a"), button("Khác", "other")}, {button("B", "b")}});
    EXPECT_EQ(shownButtonRows(m, shown), (QList<QList<ChatButton>>{{button("Khác", "other")}}));
    EXPECT_EQ(shownButtonRows(m, ChoiceDisplay()), m.buttons);
}

TEST_F(BubbleButtonsTest, APickGoesToTheComposerWhenHandledElseThePressReachesTheBot)
{
    QList<std::pair<qint64, QString>> picks;
    BubbleInputs handled = inputs({botMessage({{button("Có", "clpick:1")}})});
    // With a handler set, the press ends here: the asserts below find neither a callback post nor
    // a consent lookup.
    handled.onChoose = [&picks](const ChatMessage &m, const ChatButton &b) { picks.append({m.id, *b.callbackData}); };
    press(show(handled));
    EXPECT_EQ(picks, (QList<std::pair<qint64, QString>>{{40, "clpick:1"}}));
    EXPECT_TRUE(presses().isEmpty());
    EXPECT_TRUE(server.requests("GET", "/api/v1/consents/11").isEmpty());

    // The same button without a handler: consent is looked up once, then the data is posted with
    // the message's id.
    press(show(inputs({botMessage({{button("Có", "clpick:1")}})})));
    EXPECT_EQ(server.requests("GET", "/api/v1/consents/11").size(), 1);
    ASSERT_EQ(presses().size(), 1);
    EXPECT_EQ(presses()[0].json().toObject(), (QJsonObject{{"message_id", 40}, {"data", "clpick:1"}}));
}

TEST_F(BubbleButtonsTest, LinkButtonsOpenOnlyWebAddressesWithoutConsent)
{
    consentNeeded(kBot, true); // never consented: a link still opens
    Bubble &bubble = show(inputs({botMessage({{button("Web", std::nullopt, "https://doz.example/a?b=1")},
                                              {button("Tệp", std::nullopt, "file:///etc/passwd")},
                                              {button("Lạ", std::nullopt, "myapp://run")}})}));
    press(bubble, 0);
    press(bubble, 1);
    press(bubble, 2);
    // Of the three schemes pressed only https gets through; file and the custom scheme are dropped
    // silently, with no dialog either.
    EXPECT_EQ(opened, QStringList{"https://doz.example/a?b=1"});
    EXPECT_TRUE(server.requests("GET", "/api/v1/consents/11").isEmpty());
    EXPECT_EQ(topPopup(), nullptr);

    // An address hiding a direction character asks first.
    Bubble &hidden = show(
        inputs({botMessage({{button("Web", std::nullopt, QStringLiteral("https://doz.example/\u202Eabc"))}})}));
    press(hidden);
    EXPECT_NE(qobject_cast<ConfirmDialog *>(topPopup()), nullptr);
    // Still the one address from the first bubble: the hidden one waits for an answer, and
    // TearDown dismisses the dialog.
    EXPECT_EQ(opened.size(), 1);
}

TEST_F(BubbleButtonsTest, RefusalsShowTheirWarningWhileTheBubbleIsThere)
{
    struct Case {
        const char *name;
        qint64 chat;
        const char *path;
        int status;
        const char *code;
        const char *toast;
    };
    // The order matters. The consent refusal makes the next press on the bot ask first, so the
    // other bot case has to run before it, and the check after the loop relies on that refusal.
    // The group case uses another chat and doesn't disturb this.
    const Case cases[] = {
        {"another code", kBot, "/api/v1/chats/11/callback", 400, "bad_data", "Nút này đã hết hạn."},
        {"bot consent", kBot, "/api/v1/chats/11/callback", 403, "consent_required",
         "Chưa gửi: cần đồng ý thì mới nhắn được cho bot này."},
        {"group consent", kGroup, "/api/v1/groups/5/callback", 403, "consent_required",
         "Chưa gửi: cần đồng ý thì mới nhắn được vào nhóm này."},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Without this, the previous case's notice could still be up and be read as this one's.
        TopNotice::clear();
        server.replace("POST", c.path)
            .json(c.status,
                  QJsonObject{{"error", c.code == QString("bad_data") ? "Nút này đã hết hạn." : "Cần đồng ý."},
                              {"code", c.code}});
        press(show(inputs({botMessage({{button("Làm", "go")}}, c.chat)})));
        // For "bad_data" the notice carries the server's own error text. For "consent_required" it
        // differs from the server's "Cần đồng ý." and depends on whether the chat is a bot or a
        // group.
        EXPECT_TRUE(spinUntil([&] { return toast() == QString::fromUtf8(c.toast); }, 2000)) << toast().toStdString();
        EXPECT_TRUE(TopNotice::current()->warning());
    }
    // The bot's consent was forgotten: the next press asks the user first.
    press(show(inputs({botMessage({{button("Làm", "go")}})})));
    EXPECT_NE(qobject_cast<ConfirmDialog *>(topPopup()), nullptr);
    qobject_cast<ConfirmDialog *>(topPopup())->dismiss(); // refused: nothing sent, nothing shown
    settle();
    TopNotice::clear();
    const int before = int(presses().size());
    settle();
    EXPECT_EQ(presses().size(), before);
    EXPECT_EQ(TopNotice::current(), nullptr);

    // A bubble gone before the answer shows nothing.
    server.replace("POST", "/api/v1/chats/11/callback")
        .stall(Reply::json(400, QJsonObject{{"error", "Hết hạn."}, {"code", "x"}}));
    Bubble &gone = show(inputs({botMessage({{button("Làm", "go")}})}));
    consentNeeded(kBot, false);
    // The earlier refusal would make this press open the dialog again. Clearing the record, with
    // the server saying no consent is needed, lets it go out and reach the stalled route.
    state->accounts()._consents().asked.clear();
    press(gone);
    // The request must be held at the server before the window goes, otherwise the late answer
    // would not be what is tested.
    ASSERT_TRUE(spinUntil([&] { return server.stalledCount() == 1; }, 2000));
    // Destroys the window `show` made last and the bubble inside it, so `gone` must not be used
    // from here on.
    windows.back().reset();
    server.release();
    settle();
    EXPECT_EQ(TopNotice::current(), nullptr);
}

TEST_F(BubbleButtonsTest, ACardRunsItsButtonOrOneMadeFromTheOptionUnlessAlreadyPicked)
{
    ChatMessage m = botMessage({{button("Lựa chọn A", "opt-a")}});
    ChoiceInfo choice;
    choice.options = {ChoiceOption{"opt-a", "A"}, ChoiceOption{"opt-b", "B"}};
    m.choice = choice;
    Bubble &bubble = show(inputs({m}));
    // Card 1 is "opt-b", which has no button in the message, so the press has to be made from the
    // option itself.
    bubble._tapCard(1);
    settle();
    ASSERT_EQ(presses().size(), 1);
    EXPECT_EQ(presses()[0].json().toObject().value("data"), "opt-b");

    // Changes only the test's copy; the first bubble was given its own. Card 0 does have a button,
    // yet the count stays at one because the choice is already picked.
    m.choice->state = "picked";
    Bubble &picked = show(inputs({m}));
    picked._tapCard(0);
    settle();
    EXPECT_EQ(presses().size(), 1);
}

} // namespace
} // namespace doz::test
