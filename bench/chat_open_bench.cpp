// Opening a chat of 10,000 messages kept on the device: from making the conversation screen to its
// first painted message rows (the first-message probe), with the device store in a temporary folder
// holding the chat's newest messages as live, so that no request goes to the server. Printed beside
// it: raw SQLite reading the same 60 rows, and a bare widget painting them as plain text.
//
// And a change of the state that leaves the window as it was (an unrelated change signal), handled
// by a message list of a 10,000-message window against the same list of a 150-message window.

#include "api/api.h"
#include "base/first_message_trace.h"
#include "cache/chat_cache_io.h"
#include "conversation/ui/message_row_elements.h"
#include "conversation/ui/chat_screen.h"
#include "conversation/ui/message_list.h"
#include "keyring/local_store.h"
#include "models/account.h"
#include "models/chat_message.h"
#include "models/chat_summary.h"
#include "pins/pins.h"
#include "state/chats_state.h"
#include "state/state.h"
#include "state/store_binding.h"
#include "store/device_store.h"
#include "store/store_schema.h"
#include "store/store_segments.h"
#include "store/store_sql.h"
#include "support/stand_in.h"
#include "widgets/jump_list.h"

#include "median_recorder.h"

#include <QApplication>
#include <QDir>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPainter>
#include <QProcessEnvironment>
#include <QSet>
#include <QTemporaryDir>
#include <QTest>
#include <QWidget>

#include <benchmark/benchmark.h>

#include <qcoro/qcorotask.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <vector>

namespace {

using namespace doz;
using Steady = std::chrono::steady_clock;

constexpr qint64 kUser = 7;
constexpr qint64 kChat = 5;
constexpr int kMessages = 10'000;
constexpr int kShown = 60;
constexpr int kFewMessages = 150;
constexpr int kOpens = 15;
constexpr int kNotifies = 200;
constexpr int kWidth = 600;
constexpr int kHeight = 800;

double msSince(Steady::time_point start)
{
    return std::chrono::duration<double, std::milli>(Steady::now() - start).count();
}

double median(std::vector<double> v)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

QString textOf(qint64 id)
{
    return QStringLiteral("Tin nhắn số %1: thứ hai họp nhóm, thứ ba đi gặp đối tác ở Đà Nẵng.").arg(id);
}

QJsonObject wireMessage(qint64 id)
{
    return QJsonObject{{"id", id},
                       {"bot_id", kChat},
                       {"date", 1'770'000'000 + id * 60},
                       {"text", textOf(id)},
                       {"sender", id % 2 == 0 ? "user" : "bot"}};
}

// The device store of the account: one chat, its whole history stored, its head live.
void fillStore(const QString &root, const QString &origin)
{
    const QString folder = QDir(root).filePath(originFolderName(origin));
    QDir().mkpath(folder);
    auto db = store::openStoreDatabase(QDir(folder).filePath(QStringLiteral("%1.db").arg(kUser)), origin, kUser);
    store::transaction(*db, [&] {
        store::Query(*db, "INSERT INTO chats (chat, home, sort_date, used_at, head_live) VALUES (?, 0, ?, ?, 1)", kChat,
                     1, 1)
            .run();
        store::Query(*db, "INSERT INTO seg (chat, home, lo, hi) VALUES (?, 0, 0, ?)", kChat, store::kOpen).run();
        for (qint64 id = 1; id <= kMessages; ++id) {
            const QByteArray body = QJsonDocument(wireMessage(id)).toJson(QJsonDocument::Compact);
            store::Query(*db,
                         "INSERT INTO msg (chat, home, id, bytes, body) VALUES (?, 0, ?, length(CAST(? AS BLOB)) + "
                         "48, ?)",
                         kChat, id, body, body)
                .run();
        }
    });
}

ChatSummary chatRow()
{
    ChatSummary summary;
    summary.chat.id = kChat;
    summary.chat.username = QStringLiteral("alpha");
    summary.chat.storedName = QStringLiteral("Alpha");
    return summary;
}

// Raw SQLite reading the rows the screen first shows.
double rawRead(const QString &root, const QString &origin)
{
    const QString path =
        QDir(QDir(root).filePath(originFolderName(origin))).filePath(QStringLiteral("%1.db").arg(kUser));
    auto db = store::openStoreDatabase(path, origin, kUser);
    std::vector<double> times;
    for (int i = 0; i < 50; ++i) {
        const auto start = Steady::now();
        qint64 bytes = 0;
        store::Query q(*db, "SELECT body FROM msg WHERE chat = ? AND home = 0 ORDER BY id DESC LIMIT 60", kChat);
        while (q.next())
            bytes += q.bytes(0).size();
        benchmark::DoNotOptimize(bytes);
        times.push_back(msSince(start));
    }
    return median(times);
}

// A bare widget painting the same rows as plain text.
class PlainRows : public QWidget {
protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        int y = height();
        for (qint64 id = kMessages; id > kMessages - kShown && y > 0; --id) {
            y -= 48;
            painter.drawText(QRect(12, y, width() - 24, 44), Qt::TextWordWrap, textOf(id));
        }
    }
};

double plainPaint()
{
    std::vector<double> times;
    for (int i = 0; i < 20; ++i) {
        const auto start = Steady::now();
        PlainRows rows;
        rows.resize(kWidth, kHeight);
        rows.show();
        if (!QTest::qWaitForWindowExposed(&rows))
            std::fprintf(stderr, "the bare rows never showed\n");
        rows.repaint();
        times.push_back(msSince(start));
    }
    return median(times);
}

struct Opening {
    test::StandIn server;
    QTemporaryDir dir;
    MemoryStore local;
    std::unique_ptr<Api> api;
    std::unique_ptr<AppState> state;
    std::vector<double> times;

    bool start()
    {
        const QString root = dir.filePath(QStringLiteral("cache"));
        fillStore(root, server.origin());
        api = std::make_unique<Api>(QUrl(server.origin()));
        state = std::make_unique<AppState>(api.get(), &local, nullptr);
        Account me;
        me.id = kUser;
        me.name = QStringLiteral("An");
        state->setUser(me);
        state->storeBinding()._useStores(std::make_unique<store::IsolateDeviceStore>(root),
                                         std::make_unique<MemoryChatCache>());
        QCoro::waitFor(state->storeBinding()._openStore());
        state->chatsState().setChats({chatRow()});
        return state->storeBinding()._storeOn();
    }

    // One open, from a window that was never loaded.
    bool once()
    {
        state->chatsState()._dropWindow(kChat);
        // The pin bar comes with the chat list, which the app holds before any chat opens.
        state->chatsState().putPins(kChat, PinSnapshot{});
        resetFirstMessageTrace();
        bool painted = false;
        QProcessEnvironment environment;
        environment.insert(QStringLiteral("ZAZAZID_TRACE_FIRST_FRAME"), QStringLiteral("1"));
        startFirstMessageTrace(environment, [&](const QString &) { painted = true; });
        const auto begin = Steady::now();
        auto screen = std::make_unique<ChatScreen>(*state, kChat, true);
        screen->resize(kWidth, kHeight);
        screen->show();
        for (int turn = 0; turn < 100'000 && !painted; ++turn)
            QCoreApplication::processEvents(QEventLoop::AllEvents);
        if (painted)
            times.push_back(msSince(begin));
        const qsizetype shown = state->chatsState().window(kChat).size();
        screen.reset();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        resetFirstMessageTrace();
        return painted && shown > 0;
    }
};

// A message list of a window of n messages, following the state's changes.
struct NotifySide {
    MemoryStore local;
    Api api{QUrl(QStringLiteral("http://127.0.0.1:9"))};
    AppState state{&api, &local, nullptr};
    std::unique_ptr<QWidget> host = std::make_unique<QWidget>();
    ChatMessageList *list = nullptr;

    explicit NotifySide(int n)
    {
        Account me;
        me.id = kUser;
        state.setUser(me);
        state.chatsState().setChats({chatRow()});
        QList<ChatMessage> window;
        for (qint64 id = 1; id <= n; ++id)
            window.append(ChatMessage::fromJson(wireMessage(id)));
        state.chatsState().putWindow(kChat, window, true);
        host->resize(kWidth, kHeight);
        list = new ChatMessageList(state, kChat, {}, host.get());
        list->setRowPainter(std::make_shared<ElementRowPainter>(state, kChat, list->view()->viewport()));
        list->setGeometry(0, 0, kWidth, kHeight);
        list->setOpening(false);
        QObject::connect(&state, &AppState::changed, list, &ChatMessageList::refresh);
        host->show();
        if (!QTest::qWaitForWindowExposed(host.get()))
            std::fprintf(stderr, "the list never showed\n");
        QCoreApplication::processEvents();
    }
    double notifyMs()
    {
        std::vector<double> times;
        for (int i = 0; i < kNotifies; ++i) {
            const auto start = Steady::now();
            state.notifyListeners();
            list->view()->layoutNow();
            list->view()->viewport()->repaint();
            times.push_back(msSince(start));
        }
        return median(times);
    }
};

} // namespace

int main(int argc, char **argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);

    Opening opening;
    if (!opening.start()) {
        std::fprintf(stderr, "the device store did not open\n");
        return 1;
    }
    bool opened = true;
    for (int i = 0; i < kOpens; ++i)
        opened = opening.once() && opened;
    const qsizetype requests = opening.server.requests().size();
    const double firstPaint = opened ? median(opening.times) : 0;
    const double raw = rawRead(opening.dir.filePath(QStringLiteral("cache")), opening.server.origin());
    const double plain = plainPaint();
    std::printf("chat open: first rows painted %.2f ms (raw SQLite reading %d rows %.3f ms, a bare widget "
                "painting them %.2f ms); %lld requests to the server\n",
                firstPaint, kShown, raw, plain, static_cast<long long>(requests));
    QSet<QString> asked;
    for (const auto &request : opening.server.requests())
        asked.insert(QString::fromLatin1(request.method) + QLatin1Char(' ') + request.path);
    for (const QString &request : asked)
        std::printf("  asked: %s\n", qPrintable(request));
    const bool openPass = opened && firstPaint > 0 && firstPaint <= 150 && requests == 0;
    std::printf("goal: chat_open_first_paint_ms %.2f ms limit 150 %s\n", firstPaint, openPass ? "pass" : "miss");

    double many = 0;
    double few = 0;
    {
        NotifySide side(kMessages);
        many = side.notifyMs();
    }
    {
        NotifySide side(kFewMessages);
        few = side.notifyMs();
    }
    std::printf("unrelated change: %.3f ms with %d messages, %.3f ms with %d\n", many, kMessages, few, kFewMessages);
    const bool notifyPass = doz::bench::ratioGoal("msglist_notify_10k_vs_150", many, few, 2);

    benchmark::Shutdown();
    return openPass && notifyPass ? 0 : 1;
}
