// Texts sent one after the other to a bot that answers each in 6 ms, with the conversation open and
// 3,000 messages in it, against the same texts sent through the state with no screen. The stand-in
// makes each text, echoes it over the live socket and pushes the bot's answer 6 ms later; a text
// goes once the answer to the one before it has arrived. Both runs sign in to a stand-in of their
// own, and the whole burst is timed.

#include "api/api.h"
#include "base/detach.h"
#include "conversation/ui/chat_screen.h"
#include "messages/ui/message_list.h"
#include "models/chat_message.h"
#include "state/chats_state.h"
#include "state/live_events.h"
#include "state/origins_state.h"
#include "state/sends_state.h"
#include "state/state.h"
#include "support/paint_count.h"
#include "support/stand_in.h"
#include "support/stand_in_accounts.h"
#include "support/stand_in_messages.h"
#include "support/stand_in_sync.h"
#include "support/test_helpers.h"
#include "support/test_keyring.h"
#include "widgets/controls/text_fields.h"
#include "widgets/jump_list.h"

#include "median_recorder.h"

#include <QApplication>
#include <QCoreApplication>
#include <QDateTime>
#include <QEvent>
#include <QJsonObject>
#include <QList>
#include <QMap>
#include <QTest>
#include <QTimer>
#include <QUrl>

#include <qcoro/qcorotask.h>

#include <chrono>
#include <ctime>
#include <cstdio>
#include <memory>
#include <optional>

namespace {

using namespace doz;
using Steady = std::chrono::steady_clock;

constexpr qint64 kChat = 5;
constexpr int kHistory = 3'000;
constexpr int kTexts = 500;
constexpr int kAnswerMs = 6;

QList<ChatMessage> history()
{
    QList<ChatMessage> messages;
    for (qint64 id = 1; id <= kHistory; ++id) {
        ChatMessage message;
        message.id = id;
        message.botId = kChat;
        message.fromBot = id % 2 == 1;
        message.date = QDateTime::fromSecsSinceEpoch(1'770'000'000 + id * 60);
        message.text = QStringLiteral("Tin nhắn số %1: thứ hai họp nhóm, thứ ba đi gặp đối tác.").arg(id);
        messages.append(message);
    }
    return messages;
}

QCoro::Task<> quietly(QCoro::Task<> task)
{
    try {
        co_await task;
    } catch (...) {
    }
}

// A signed-in account whose chat 5 is a bot that answers every text as soon as it is made.
struct Burst {
    test::StandIn server;
    test::StandInAccounts accounts{server};
    test::StandInSync sync{server, QStringLiteral("e"), 0};
    test::StandInMessages messages{server};
    test::TestKeyring keyring;
    std::unique_ptr<Api> api;
    std::unique_ptr<AppState> state;
    int answers = 0;

    bool start()
    {
        sync.serve();
        sync.putChat(QJsonObject{{"bot", QJsonObject{{"id", kChat}, {"username", "echo"}, {"name", "Echo"}}}});
        messages.echoes = &sync;
        // The bot answers each text 6 ms after it was made, as the echoing server does.
        messages.onMade = [this](const QJsonObject &made) {
            const QString answer = QStringLiteral("Đã nhận: ") + made.value("text").toString();
            QTimer::singleShot(kAnswerMs, &server,
                               [this, answer] { sync.pushMessage(kChat, messages.takeId(), answer); });
        };
        // The user agreed to share with the bot long ago, as the server answers.
        server.addJson("GET", QStringLiteral("/api/v1/consents/%1").arg(kChat), 200, QJsonObject{{"needed", false}});
        test::serveOrigins(server, {});
        api = std::make_unique<Api>(QUrl(server.origin()));
        state = std::make_unique<AppState>(api.get(), &keyring, nullptr);
        test::signInTestState(*state, accounts, QStringLiteral("burst"), QStringLiteral("password"));
        if (!test::spinUntil([this] { return state->origins().socketUp(); }))
            return false;
        test::spinUntilQuiet([this] { return int(server.requests().size()); }, 200);
        state->chatsState().putWindow(kChat, history(), true);
        state->notifyListeners();
        QObject::connect(&state->live(), &LiveEvents::newMessages, [this](const ChatMessage &message) {
            if (message.fromBot && message.botId == kChat)
                ++answers;
        });
        return true;
    }

    // Sends every text through send, each once the answer to the one before arrived; the whole
    // burst in milliseconds, or nothing when an answer never came.
    template<typename Send>
    std::optional<double> run(Send send)
    {
        const int before = answers;
        const auto began = Steady::now();
        for (int i = 0; i < kTexts; ++i) {
            send(QStringLiteral("tin thứ %1").arg(i));
            if (!test::spinUntil([&] { return answers >= before + i + 1; }, 10'000))
                return std::nullopt;
            // The app's event loop deletes what asked for it between events; spinning by hand does
            // not, and the queue every event walks would grow with each text.
            QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        }
        return std::chrono::duration<double, std::milli>(Steady::now() - began).count();
    }
    // What the burst asked of the server, by method and path.
    void printRequests(const char *side) const
    {
        QMap<QString, int> asked;
        for (const auto &request : server.requests())
            ++asked[QString::fromLatin1(request.method) + QLatin1Char(' ') + request.path];
        for (auto it = asked.cbegin(); it != asked.cend(); ++it)
            std::printf("  %s asked %d: %s\n", side, it.value(), qPrintable(it.key()));
    }
};

} // namespace

int main(int argc, char **argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);

    std::optional<double> headless;
    {
        Burst burst;
        if (!burst.start()) {
            std::fprintf(stderr, "the headless account never came up\n");
            return 1;
        }
        burst.server.clearRequests();
        headless = burst.run([&](const QString &text) {
            detach(quietly(burst.state->sends().send(kChat, text, {.retryTemporary = true})), "burst send");
        });
        burst.printRequests("with no screen");
    }
    std::optional<double> screen;
    {
        Burst burst;
        if (!burst.start()) {
            std::fprintf(stderr, "the account with the screen never came up\n");
            return 1;
        }
        auto chat = std::make_unique<ChatScreen>(*burst.state, kChat, false);
        chat->resize(600, 800);
        chat->show();
        if (!QTest::qWaitForWindowExposed(chat.get()))
            std::fprintf(stderr, "the conversation never showed\n");
        test::spinUntilQuiet([&] { return int(burst.server.requests().size()); }, 200);
        burst.server.clearRequests();
        test::PaintCount painted(chat->messageList()->view()->viewport());
        test::PaintCount screenPainted(chat.get());
        const auto cpu = std::clock();
        screen = burst.run([&](const QString &text) {
            chat->composer()->setText(text);
            QTest::keyClick(chat->composer()->editor(), Qt::Key_Return);
        });
        std::printf("the screen's burst took %.0f ms of processor time\n",
                    double(std::clock() - cpu) * 1000 / CLOCKS_PER_SEC);
        burst.printRequests("with the screen");
        std::printf("the screen rebuilt %d times, its rows were painted %d times (the screen %d)\n",
                    chat->rebuildRuns(), painted.paints, screenPainted.paints);
    }
    if (!headless || !screen) {
        std::fprintf(stderr, "an answer never came\n");
        return 1;
    }
    std::printf("%d texts answered: %.0f ms with the conversation open (%.1f a second), %.0f ms with no screen\n",
                kTexts, *screen, kTexts * 1000 / *screen, *headless);
    return doz::bench::ratioGoal("send_burst_500_screen_vs_headless", *screen, *headless, 1.5) ? 0 : 1;
}
