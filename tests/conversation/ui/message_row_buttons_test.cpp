// A bot's buttons under its painted row, against the stand-in: where the lines stand, which ones
// vanish once the user answered, and what a tap does (a link, a pick, a press on the bot after
// the user's consent, and the server's refusals).

#include "conversation/ui/row_fixture.h"

#include "accounts/consent_records.h"

#include "base/detach.h"
#include "messages/ui/message_row_text.h"
#include "widgets/open_link.h"
#include "state/accounts_state.h"
#include "support/stand_in.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QUrl>

namespace doz::test {
namespace {

// Shows bot messages with buttons through the row painter, taps them and checks what follows:
// recorded actions, requests at the test server, opened links, dialogs and notices. The fixture
// points the api and state at that server and answers consent questions with "not needed" unless a
// test changes this. A test shows a row first, since press() taps the row last shown and then
// waits for the resulting requests to finish. Layout and the choice of button are also checked
// directly, without a tap.
ChatButton rowButton(const QString &text, std::optional<QString> data, std::optional<QString> url = std::nullopt)
{
    return ChatButton{text, std::move(data), std::move(url)};
}

class RowButtonsTest : public RowTest {
protected:
    void SetUp() override
    {
        // The api and state are put into parts before the base set-up runs, so that it finds the
        // ones that talk to the test server.
        parts.api = std::make_unique<Api>(QUrl(server.origin()));
        parts.state = std::make_unique<AppState>(parts.api.get(), &parts.store, nullptr);
        RowTest::SetUp();
        // The opener is global and captures this fixture, which is why TearDown() has to reset it.
        // Links are collected here instead of reaching a browser.
        setLinkOpener([this](const QUrl &url) { opened.append(url.toString()); });
        consentNeeded(kRowBot, false);
        server.on("GET", "/api/v1/groups/5/consents").json(200, QJsonObject{{"bots", QJsonArray()}});
        server.on("POST", "/api/v1/chats/11/callback").json(200, QJsonObject());
        server.on("POST", "/api/v1/groups/5/callback").json(200, QJsonObject());
    }
    void TearDown() override
    {
        // Some tests end with the consent or link question still open; it is dismissed so that it
        // does not remain for the next test.
        if (auto *dialog = qobject_cast<ConfirmDialog *>(topPopup()))
            dialog->dismiss();
        setLinkOpener({});
        RowTest::TearDown();
    }
    void consentNeeded(qint64 bot, bool needed)
    {
        // Replaces the earlier answer, so a test can call this again halfway through to change
        // what the server says.
        server.replace("GET", QStringLiteral("/api/v1/consents/%1").arg(bot))
            .json(200, QJsonObject{{"needed", needed}});
    }
    ChatMessage botMessage(QList<QList<ChatButton>> rows, qint64 chat = kRowBot)
    {
        ChatMessage m = fixtureMessage(chat, 40, true, "Chọn một:");
        m.buttons = std::move(rows);
        return m;
    }
    // Taps the index-th button (counted across the lines) of the row last shown.
    void press(int index = 0)
    {
        tap(RowHit::Part::button, index);
        settle();
    }
    // The first spins give a tap the chance to start its request; otherwise the wait could end
    // before anything was sent. Stalled requests do not finish until released, so the wait ends
    // once no others are in flight, or after 2 seconds. The last spins let the answers take
    // effect.
    void settle()
    {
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

TEST_F(RowButtonsTest, RowsStandUnderTheLastSegmentOnOneWidthWithThePickedOneFilled)
{
    // Set before the row is shown; it matches the data of "Hai", which look() therefore puts in
    // brackets.
    actions->pickedData = "b";
    const MessageElement &element = show(
        {botMessage({{rowButton("Một", "a")}, {rowButton("Hai", "b"), rowButton("Ba", "c")}})});
    const QRect one = element.partRect(RowHit::Part::button, 0);
    const QRect two = element.partRect(RowHit::Part::button, 1);
    const QRect three = element.partRect(RowHit::Part::button, 2);
    EXPECT_GT(one.top(), element.bubbleRect().bottom());
    EXPECT_EQ(one.left(), element.bubbleRect().left()) << "on the bot's side";
    EXPECT_GE(one.width(), 220);
    EXPECT_EQ(two.left(), one.left());
    EXPECT_EQ(three.right(), one.right()) << "a line's buttons share the width of a one-button line";
    EXPECT_GT(two.top(), one.bottom());
    EXPECT_TRUE(element.look().endsWith("buttons Một\nbuttons [Hai] | Ba")) << element.look().toStdString();

    // Only the last segment of a long message carries them.
    EXPECT_TRUE(show({botMessage({{rowButton("Một", "a")}})}, 500, 0, 2).partRect(RowHit::Part::button).isEmpty());
    EXPECT_FALSE(show({botMessage({{rowButton("Một", "a")}})}, 500, 1, 2).partRect(RowHit::Part::button).isEmpty());
}

TEST_F(RowButtonsTest, AfterTheUsersAnswerChoiceRowsVanishAndPlainRowsStay)
{
    // Only the first line carries "clpick:" data, yet after the answer the plain "Xem thêm" line
    // has to vanish with it. The same line alone in a message stays.
    const ChatMessage choice = botMessage({{rowButton("Có", "clpick:1")}, {rowButton("Xem thêm", "more")}});
    const ChatMessage plain = botMessage({{rowButton("Xem thêm", "more")}});
    // The user's own message after the bot's.
    const ChatMessage answer = fixtureMessage(kRowBot, 41, false, "Có");
    for (const auto &[message, kept] : {std::pair{choice, false}, std::pair{plain, true}}) {
        MessageRow row;
        row.messages = {message};
        MessageRow after;
        after.messages = {answer};
        ElementRowPainter &painter = painterOf(kRowBot);
        shownRows = {row, after};
        // The painter has to know both rows, since it is the answer following the message that
        // hides the buttons. The row is then released and measured again before its element is
        // read.
        painter.rowsChanged(shownRows, lookups);
        painter.released(row.key());
        painter.heightOf(row, 500);
        EXPECT_EQ(!painter.elementOf(row.key())->partRect(RowHit::Part::button).isEmpty(), kept);
    }
    EXPECT_EQ(rowButtonLines(choice, false), choice.buttons);
    // A line without buttons is dropped, so it takes no place under the bubble.
    EXPECT_EQ(rowButtonLines(botMessage({{}, {rowButton("A", "a")}}), false),
              (QList<QList<ChatButton>>{{rowButton("A", "a")}}));
}

TEST_F(RowButtonsTest, APickGoesToTheComposerWhenHandledElseThePressReachesTheBot)
{
    show({botMessage({{rowButton("Có", "clpick:1")}})});
    press();
    // The composer took the pick, identified by message id 40 and the button's data, so neither a
    // press nor a consent question went to the server.
    EXPECT_EQ(actions->choices, (QList<std::pair<qint64, QString>>{{40, "clpick:1"}}));
    EXPECT_TRUE(presses().isEmpty());
    EXPECT_TRUE(server.requests("GET", "/api/v1/consents/11").isEmpty());

    // With the choose action refused, the same button falls back to an ordinary press: one consent
    // question, then one callback with the message id and data.
    actions->refused.insert(RowActions::Action::choose);
    show({botMessage({{rowButton("Có", "clpick:1")}})});
    press();
    EXPECT_EQ(server.requests("GET", "/api/v1/consents/11").size(), 1);
    ASSERT_EQ(presses().size(), 1);
    EXPECT_EQ(presses()[0].json().toObject(), (QJsonObject{{"message_id", 40}, {"data", "clpick:1"}}));
}

TEST_F(RowButtonsTest, LinkButtonsOpenOnlyWebAddressesWithoutConsent)
{
    consentNeeded(kRowBot, true); // never consented: a link still opens
    show({botMessage({{rowButton("Web", std::nullopt, "https://doz.example/a?b=1")},
                      {rowButton("Tệp", std::nullopt, "file:///etc/passwd")},
                      {rowButton("Lạ", std::nullopt, "myapp://run")}})});
    // All three are tapped, but only the https address is opened; the file and myapp schemes are
    // ignored without a dialog.
    press(0);
    press(1);
    press(2);
    EXPECT_EQ(opened, QStringList{"https://doz.example/a?b=1"});
    EXPECT_TRUE(server.requests("GET", "/api/v1/consents/11").isEmpty());
    EXPECT_EQ(topPopup(), nullptr);

    // An address hiding a direction character asks first.
    show({botMessage({{rowButton("Web", std::nullopt, QStringLiteral("https://doz.example/\u202Eabc"))}})});
    press();
    EXPECT_NE(qobject_cast<ConfirmDialog *>(topPopup()), nullptr);
    // Still the one link from before: the second address is not opened while the question stands.
    EXPECT_EQ(opened.size(), 1);
}

TEST_F(RowButtonsTest, RefusalsShowTheirWarningWhileTheBubbleIsThere)
{
    struct Case {
        const char *name;
        qint64 chat;
        const char *path;
        int status;
        const char *code;
        const char *toast;
    };
    // For "consent_required" the notice differs from the server's own error text and depends on
    // the chat: one wording for a bot, another for a group.
    const Case cases[] = {
        {"another code", kRowBot, "/api/v1/chats/11/callback", 400, "bad_data", "Nút này đã hết hạn."},
        {"bot consent", kRowBot, "/api/v1/chats/11/callback", 403, "consent_required",
         "Chưa gửi: cần đồng ý thì mới nhắn được cho bot này."},
        {"group consent", kRowGroup, "/api/v1/groups/5/callback", 403, "consent_required",
         "Chưa gửi: cần đồng ý thì mới nhắn được vào nhóm này."},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Clears the previous case's notice, so that it cannot be mistaken for this one's.
        TopNotice::clear();
        server.replace("POST", c.path)
            .json(c.status,
                  QJsonObject{{"error", c.code == QString("bad_data") ? "Nút này đã hết hạn." : "Cần đồng ý."},
                              {"code", c.code}});
        show({botMessage({{rowButton("Làm", "go")}}, c.chat)});
        press();
        EXPECT_TRUE(spinUntil([&] { return toast() == QString::fromUtf8(c.toast); }, 2000)) << toast().toStdString();
        EXPECT_TRUE(TopNotice::current()->warning());
    }
    // The bot's consent was forgotten: the next press asks the user first.
    show({botMessage({{rowButton("Làm", "go")}})});
    press();
    EXPECT_NE(qobject_cast<ConfirmDialog *>(topPopup()), nullptr);
    qobject_cast<ConfirmDialog *>(topPopup())->dismiss(); // refused: nothing sent, nothing shown
    settle();
    TopNotice::clear();
    const int before = int(presses().size());
    settle();
    EXPECT_EQ(presses().size(), before);
    EXPECT_EQ(TopNotice::current(), nullptr);

    // Rows gone with their view before the answer show nothing.
    server.replace("POST", "/api/v1/chats/11/callback")
        .stall(Reply::json(400, QJsonObject{{"error", "Hết hạn."}, {"code", "x"}}));
    show({botMessage({{rowButton("Làm", "go")}})});
    consentNeeded(kRowBot, false);
    // Forgets the earlier consent answers, so the press asks again, gets "not needed" and goes on
    // to the stalled callback instead of opening the dialog.
    state->accounts()._consents().asked.clear();
    press();
    // Makes sure the press has reached the server before the view is destroyed; the refusal is
    // released only afterwards and finds no row left.
    ASSERT_TRUE(spinUntil([&] { return server.stalledCount() == 1; }, 2000));
    painters.clear();
    viewport.reset();
    server.release();
    settle();
    EXPECT_EQ(TopNotice::current(), nullptr);
}

TEST_F(RowButtonsTest, ACardRunsItsButtonOrOneMadeFromTheOptionUnlessAlreadyPicked)
{
    ChatMessage m = botMessage({{rowButton("Lựa chọn A", "opt-a")}});
    ChoiceInfo choice;
    choice.options = {ChoiceOption{"opt-a", "A"}, ChoiceOption{"opt-b", "B"}};
    m.choice = choice;
    // Option 0 has a button with the same data, so that button is used with its own text, "Lựa
    // chọn A", not the option's "A".
    EXPECT_EQ(rowAnswerButton(m, 0), rowButton("Lựa chọn A", "opt-a"));
    // No button carries "opt-b", so one is made from the option's label and data. Index 2 lies
    // past the two options and gives nothing.
    const std::optional<ChatButton> made = rowAnswerButton(m, 1);
    ASSERT_TRUE(made);
    EXPECT_EQ(*made, rowButton("B", "opt-b"));
    EXPECT_FALSE(rowAnswerButton(m, 2));
    detach(pressRowButton(&shownViewport(), QPointer<AppState>(state.get()), m, *made), "answer card");
    settle();
    ASSERT_EQ(presses().size(), 1);
    EXPECT_EQ(presses()[0].json().toObject().value("data"), "opt-b");

    // Once the card is marked as picked, no option gives a button, whether it has one of its own
    // or not.
    m.choice->state = "picked";
    EXPECT_FALSE(rowAnswerButton(m, 0));
    EXPECT_FALSE(rowAnswerButton(m, 1));
}

} // namespace
} // namespace doz::test
