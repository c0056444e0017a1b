// Tapped @mentions and the remember toggle of the conversation's rows, with the look-ups of other
// parts as fakes that fail the way the server client fails.

#include "history/history_fixture.h"

#include "api/api_exception.h"
#include "base/debug_log.h"
#include "messages/ui/row_mentions.h"
#include "widgets/controls/dialogs.h"

#include <QCoreApplication>
#include <QWidget>

#include <stdexcept>

namespace doz::test {
namespace {

// Checks where a tapped @mention leads and what the remember toggle reports. Each case puts
// coroutines into the fake seams, calls RowMentions, lets events run until the task has gone as
// far as it can, and reads the opened ids, the notice or the pins. A mention is matched with the
// known chats first, then looked up as a bot, and after a 404 as a group. Debug lines go to this
// list, which a case clears before it sets the sink.
QStringList printed;

class RowMentionsTest : public HistoryTest {
protected:
    // Two partners are learnt before the mentions are built: 77 as "other" and the chat itself as
    // "bot5". The first opens without a look-up, the second does nothing.
    RowMentionsTest()
    {
        BotInfo other;
        other.id = 77;
        other.username = QStringLiteral("other");
        chats().learnPartner(other);
        BotInfo own;
        own.id = kChat;
        own.username = QStringLiteral("bot5");
        chats().learnPartner(own);
        mentions = std::make_unique<RowMentions>(
            *state, kChat, &screen, [this](qint64 id) { opened.append(id); }, seams);
    }
    ~RowMentionsTest() override
    {
        // Goes first, as its callback and its pointer lead to opened and screen, which must still
        // exist.
        mentions.reset();
        TopNotice::clear();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete); // its timer is on this clock
        // Takes the sink of the logging case away, so that later lines do not reach the list.
        setDebugPrintSink(nullptr);
    }
    static QString toastText()
    {
        TopNoticeView *notice = TopNotice::current();
        return notice ? notice->message() : QString();
    }
    // Twenty turns let a chain of coroutine steps run through. The manual clock does not move
    // meanwhile, so a look-up waiting in sleepFor() stays open until a case advances it.
    void settle()
    {
        for (int i = 0; i < 20; ++i)
            spinOnce();
    }

    // The look-ups and the pin dialog each case puts in place.
    struct FakeSeams : RowMentions::Seams {
        // A case sets only the functions it expects to be called; an empty std::function throws
        // std::bad_function_call when called.
        std::function<QCoro::Task<qint64>(QString)> bot;
        std::function<QCoro::Task<std::optional<qint64>>(QString)> group;
        std::function<QCoro::Task<>(qint64, bool)> pin;
        std::function<QCoro::Task<bool>(ChatMessage, QString, QString, std::function<QCoro::Task<>(bool)>)> dialog;
        QCoro::Task<qint64> findBot(QString username) override { return bot(std::move(username)); }
        QCoro::Task<std::optional<qint64>> findGroup(QString username) override { return group(std::move(username)); }
        QCoro::Task<> pinMessage(qint64 id, bool remember) override { return pin(id, remember); }
        QCoro::Task<bool> pinDialog(ChatMessage message, QString chatName, QString author,
                                    std::function<QCoro::Task<>(bool)> remember) override
        {
            return dialog(std::move(message), std::move(chatName), std::move(author), std::move(remember));
        }
    };

    // Shared with the mentions, so functions a case sets after construction are the ones called.
    std::shared_ptr<FakeSeams> seams = std::make_shared<FakeSeams>();
    QWidget screen;
    QList<qint64> opened;
    int botLookUps = 0;
    std::unique_ptr<RowMentions> mentions;
};

TEST_F(RowMentionsTest, TheChatItselfDoesNothingAndAKnownChatOpens)
{
    seams->bot = [this](QString) -> QCoro::Task<qint64> {
        ++botLookUps;
        co_return 1;
    };
    // Written in capitals while the partner is "bot5": names match whatever their case, as "Other"
    // does below.
    mentions->_openMention(QStringLiteral("BOT5"));
    settle();
    EXPECT_TRUE(opened.isEmpty());
    mentions->_openMention(QStringLiteral("Other"));
    settle();
    EXPECT_EQ(opened, QList<qint64>({77}));
    EXPECT_EQ(botLookUps, 0);
}

TEST_F(RowMentionsTest, NeitherBotNorGroupSaysSoAndATapDuringALookUpDoesNothing)
{
    seams->bot = [this](QString) -> QCoro::Task<qint64> {
        ++botLookUps;
        // Keeps the look-up open on the manual clock, so that the second tap falls inside it.
        co_await sleepFor(100, &clock);
        throw ApiException(404, QStringLiteral("not found"));
    };
    QStringList groups;
    seams->group = [&](QString name) -> QCoro::Task<std::optional<qint64>> {
        groups.append(name);
        throw ApiException(404, QStringLiteral("not found"));
        // Not reached, but it makes the lambda a coroutine: the exception then travels in the task
        // and comes out where it is awaited, not at the call.
        co_return std::nullopt;
    };
    mentions->_openMention(QStringLiteral("Nobody"));
    settle();
    EXPECT_TRUE(mentions->mentionLookup());
    mentions->_openMention(QStringLiteral("Nobody"));
    clock.advance(100);
    settle();
    EXPECT_EQ(botLookUps, 1);
    // One entry proves that the second tap started nothing. The look-up gets the name in lower
    // case, while the notice keeps "Nobody" as tapped.
    EXPECT_EQ(groups, QStringList({"nobody"}));
    EXPECT_FALSE(mentions->mentionLookup());
    EXPECT_EQ(toastText(), QStringLiteral("Không tìm thấy @Nobody"));
    EXPECT_TRUE(opened.isEmpty());
}

TEST_F(RowMentionsTest, AFoundGroupOpensAndOtherServerFailuresShowTheirMessage)
{
    seams->bot = [](QString) -> QCoro::Task<qint64> {
        throw ApiException(404, QStringLiteral("not found"));
        co_return 0;
    };
    seams->group = [](QString) -> QCoro::Task<std::optional<qint64>> { co_return -kGroupIdBase - 9; };
    mentions->_openMention(QStringLiteral("club"));
    settle();
    EXPECT_EQ(opened, QList<qint64>({-kGroupIdBase - 9}));

    // A status of 500 does not mean "no such bot", so the server's own message is shown, although
    // the group look-up set above would still find one.
    seams->bot = [](QString) -> QCoro::Task<qint64> {
        throw ApiException(500, QStringLiteral("Máy chủ bận"));
        co_return 0;
    };
    mentions->_openMention(QStringLiteral("club"));
    settle();
    EXPECT_EQ(toastText(), QStringLiteral("Máy chủ bận"));
}

TEST_F(RowMentionsTest, AFailureThatIsNotTheServersIsLoggedAndClearsTheLookUp)
{
    printed.clear();
    setDebugPrintSink([](const QString &line) { printed.append(line); });
    seams->bot = [](QString) -> QCoro::Task<qint64> {
        throw std::runtime_error("broken");
        co_return 0;
    };
    mentions->_openMention(QStringLiteral("who"));
    settle();
    // Lines may still be held back; flushing brings them to the sink before the list is read.
    flushDebugPrint();
    // A look-up left standing would make later taps do nothing.
    EXPECT_FALSE(mentions->mentionLookup());
    ASSERT_FALSE(printed.isEmpty());
    EXPECT_TRUE(printed.last().startsWith(QStringLiteral("zazazid: "))) << printed.last().toStdString();
}

TEST_F(RowMentionsTest, RememberFailuresSayWhichWayFailed)
{
    // The exception carries no message, so the notice has to come from the toggle's own wording,
    // one for each direction.
    seams->pin = [](qint64, bool) -> QCoro::Task<> {
        throw ApiException(0, QString());
        co_return;
    };
    // Stands for a user who confirms at once: it awaits the callback with true, so a failing pin
    // throws out of that await and the true after it is never returned.
    seams->dialog = [](ChatMessage, QString, QString,
                       std::function<QCoro::Task<>(bool)> remember) -> QCoro::Task<bool> {
        co_await remember(true);
        co_return true;
    };
    ChatMessage message;
    message.id = 9;
    message.botId = kChat;
    await(mentions->_remember(message, false));
    EXPECT_EQ(toastText(), QStringLiteral("Không bỏ nhớ được — thử lại"));
    await(mentions->_remember(message, true));
    EXPECT_EQ(toastText(), QStringLiteral("Không đổi được — thử lại"));

    QList<std::pair<qint64, bool>> pins;
    // The same call as before, now with a pin that works: it is reached once, with id 9 and true,
    // and the notice tells of success.
    seams->pin = [&](qint64 id, bool on) -> QCoro::Task<> {
        pins.append({id, on});
        co_return;
    };
    await(mentions->_remember(message, true));
    EXPECT_EQ(pins, (QList<std::pair<qint64, bool>>{{9, true}}));
    EXPECT_EQ(toastText(), QStringLiteral("Đã ghim · Bot luôn nhớ"));
}

} // namespace
} // namespace doz::test
