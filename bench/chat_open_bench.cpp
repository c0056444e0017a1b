// Opening a chat of 10,000 messages kept on the device, in a home of 1,000 chats: the device store
// in a temporary folder holds the chat's whole history with its head live, so that no request goes
// to the server for it.
// - chat_open_first_paint_ms: from making the conversation screen to its first painted message
//   rows (the first-message probe), with the home of 1,000 chats on screen beside it; printed with
//   raw SQLite reading the same 60 rows and a bare widget painting them as plain text;
// - chat_open_10k_first_paint_ms: from the click on the chat's tile in the home to the first
//   painted message rows of the pane's conversation;
// - reading back: in that conversation, wheel steps of 600 px up to the first message and back down
//   to the newest, the store paging the history in as the list asks; every frame that moved the
//   list or changed its window is timed (the step, the events that arrived, a frame and a paint),
//   and the process's resident memory is compared before and after;
// - a change of the state that leaves the window as it was (an unrelated change signal), handled
//   by a message list of a 10,000-message window against the same list of a 150-message window.

#include "api/api.h"
#include "base/first_message_trace.h"
#include "cache/chat_cache_io.h"
#include "messages/ui/message_row_elements.h"
#include "conversation/ui/chat_screen.h"
#include "messages/ui/message_list.h"
#include "home/ui/chat_list_section.h"
#include "parts/ui/home_parts.h"
#include "home/ui/home_screen.h"
#include "home/ui/home_seams.h"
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
#include "widgets/frame_clock.h"
#include "widgets/jump_list.h"
#include "widgets/visible_list.h"

#include "median_recorder.h"
#include "plain_rows.h"

#include <QApplication>
#include <QDir>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPainter>
#include <QProcessEnvironment>
#include <QSet>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>
#include <QWidget>

#include <benchmark/benchmark.h>

#include <qcoro/qcorotask.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <vector>

#include <unistd.h>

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
constexpr int kHomeChats = 1000;
constexpr int kHomeWidth = 1200;
constexpr int kReadStep = 600;
constexpr double kReadBackSeconds = 40;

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

// The home's chat list: the long chat on top, then 999 others of both sections.
QList<ChatSummary> homeChats()
{
    QList<ChatSummary> chats{chatRow()};
    for (int i = 1; i < kHomeChats; ++i) {
        ChatSummary row;
        row.chat.id = 1000 + i;
        row.chat.isPerson = i % 3 == 0;
        row.chat.username = QStringLiteral("chat%1").arg(i);
        row.chat.storedName = QStringLiteral("Chat %1").arg(i);
        ChatMessage last;
        last.id = i;
        last.botId = row.chat.id;
        last.text = QStringLiteral("tin nhắn %1").arg(i);
        row.lastMessage = last;
        chats.append(row);
    }
    return chats;
}

// No prompt over the home while it is measured.
class QuietHome : public HomeFeatures {
public:
    bool askPush(AppState &) override { return false; }
    bool askNotifications(AppState &) override { return false; }
    bool offerQuick(AppState &) override { return false; }
};

double rssMiB()
{
    std::ifstream statm("/proc/self/statm");
    long pages = 0;
    long resident = 0;
    statm >> pages >> resident;
    return double(resident) * double(sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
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
    QuietHome quiet;
    HomeParts homeParts; // no prompt over the home
    std::unique_ptr<Api> api;
    std::unique_ptr<AppState> state;
    std::unique_ptr<HomeScreen> home;
    std::vector<double> times;
    std::vector<double> clickTimes;
    qsizetype requests = 0;

    // Requests made since `from` for the chat: the home asks for the storage figures on its own.
    qsizetype chatRequests(qsizetype from) const
    {
        const auto all = server.requests();
        qsizetype count = 0;
        for (qsizetype i = from; i < all.size(); ++i)
            count += all[i].path != QLatin1String("/api/v1/storage");
        return count;
    }

    bool start()
    {
        homeParts.questions = &quiet;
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
        state->chatsState().setChats(homeChats());
        state->notifyListeners();
        return state->storeBinding()._storeOn();
    }
    ~Opening()
    {
        home.reset();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }

    // A fresh home at the wide width, its first frames run.
    void showHome()
    {
        home.reset();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        home = std::make_unique<HomeScreen>(*state, homeParts);
        home->resize(kHomeWidth, kHeight);
        home->show();
        if (!QTest::qWaitForWindowExposed(home.get()))
            std::fprintf(stderr, "the home never showed\n");
        for (int i = 0; i < 3; ++i)
            FrameClock::pumpFrame();
    }

    // The chat as never loaded, and a trace that tells when its first rows are painted.
    void freshTrace(bool &painted)
    {
        state->chatsState()._dropWindow(kChat);
        // The pin bar comes with the chat list, which the app holds before any chat opens.
        state->chatsState().putPins(kChat, PinSnapshot{});
        resetFirstMessageTrace();
        QProcessEnvironment environment;
        environment.insert(QStringLiteral("ZAZAZID_TRACE_FIRST_FRAME"), QStringLiteral("1"));
        startFirstMessageTrace(environment, [&painted](const QString &) { painted = true; });
    }
    // Events and frames until the rows are painted.
    static void untilPainted(const bool &painted)
    {
        for (int turn = 0; turn < 100'000 && !painted; ++turn) {
            QCoreApplication::processEvents(QEventLoop::AllEvents);
            if (!painted)
                FrameClock::pumpFrame();
        }
    }

    // One open of a conversation screen made directly, beside the home.
    bool once()
    {
        bool painted = false;
        freshTrace(painted);
        const qsizetype asked = server.requests().size();
        const auto begin = Steady::now();
        auto screen = std::make_unique<ChatScreen>(*state, kChat, true);
        screen->resize(kWidth, kHeight);
        screen->show();
        untilPainted(painted);
        if (painted)
            times.push_back(msSince(begin));
        requests += chatRequests(asked);
        const qsizetype shown = state->chatsState().window(kChat).size();
        screen.reset();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        resetFirstMessageTrace();
        return painted && shown > 0;
    }

    // One open from a click on the chat's tile in a fresh home; the pane keeps the chat open.
    bool fromClick()
    {
        showHome();
        auto *section = dynamic_cast<ChatListSection *>(home->page(HomeTab::bot));
        VisibleListView *view = section ? section->listOf(std::nullopt) : nullptr;
        if (!view)
            return false;
        view->relayout();
        VisibleRow *row = view->rowByKey(QString::number(kChat));
        if (!row)
            return false;
        bool painted = false;
        freshTrace(painted);
        const qsizetype asked = server.requests().size();
        const auto begin = Steady::now();
        QTest::mouseClick(view->viewport(), Qt::LeftButton, {}, view->rowRect(row).center());
        untilPainted(painted);
        if (painted)
            clickTimes.push_back(msSince(begin));
        requests += chatRequests(asked);
        resetFirstMessageTrace();
        return painted && home->paneChat();
    }
};

// Reading back through the whole history in the open conversation and returning to its newest end.
struct ReadBack {
    doz::bench::StepSamples frames;
    doz::bench::StepSamples pageFrames; // the frames in which a page came in
    double growthMiB = 0;
    bool reachedFirst = false;
    bool returned = false;
    qsizetype mostHeld = 0;

    void run(ChatMessageList &list, ChatsState &chats)
    {
        JumpListView &view = *list.view();
        for (int turn = 0; turn < 1000 && list.opening(); ++turn) {
            QCoreApplication::processEvents();
            FrameClock::pumpFrame();
        }
        const double before = rssMiB();
        const auto began = Steady::now();
        const auto frame = [&](double step) {
            const double pixels = view.pixels();
            const quint64 window = chats.windowId(kChat);
            const auto start = Steady::now();
            if (step != 0)
                view.wheelBy(step);
            QCoreApplication::processEvents();
            FrameClock::pumpFrame();
            // What the frame left to paint is painted in it, once, as at the end of a real frame;
            // a forced repaint of the whole viewport (and so of everything under it) would paint
            // again what the frame had painted.
            QCoreApplication::sendPostedEvents(nullptr, QEvent::UpdateRequest);
            const double ms = msSince(start);
            mostHeld = std::max(mostHeld, chats.window(kChat).size());
            if (chats.windowId(kChat) != window)
                pageFrames.ms.push_back(ms);
            if (view.pixels() != pixels || chats.windowId(kChat) != window)
                frames.ms.push_back(ms);
            else
                QThread::usleep(500); // waiting for a page: an idle frame is not counted
        };
        const auto inTime = [&] { return msSince(began) < kReadBackSeconds * 1000; };
        while (inTime()) {
            const QList<ChatMessage> &window = chats.window(kChat);
            if (chats.isAtStart(kChat) && !window.isEmpty() && window.first().id == 1
                && view.pixels() >= view.maxExtent() - 1) {
                reachedFirst = true;
                break;
            }
            frame(kReadStep);
        }
        while (reachedFirst && inTime()) {
            if (!chats.hasNewer(kChat) && list._atEnd()) {
                returned = true;
                break;
            }
            frame(-kReadStep);
        }
        for (int i = 0; i < 5; ++i) {
            QCoreApplication::processEvents();
            FrameClock::pumpFrame();
        }
        growthMiB = rssMiB() - before;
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
    opening.showHome();
    bool opened = true;
    for (int i = 0; i < kOpens; ++i)
        opened = opening.once() && opened;
    bool clicked = true;
    for (int i = 0; i < kOpens; ++i)
        clicked = opening.fromClick() && clicked;
    const qsizetype requests = opening.requests;
    const double firstPaint = opened ? median(opening.times) : 0;
    const double fromClick = clicked ? median(opening.clickTimes) : 0;
    const double raw = rawRead(opening.dir.filePath(QStringLiteral("cache")), opening.server.origin());
    const double plain = plainPaint();
    std::printf("chat open: first rows painted %.2f ms, from the click %.2f ms (raw SQLite reading %d rows %.3f ms, "
                "a bare widget painting them %.2f ms); %lld requests to the server\n",
                firstPaint, fromClick, kShown, raw, plain, static_cast<long long>(requests));
    QSet<QString> asked;
    for (const auto &request : opening.server.requests())
        asked.insert(QString::fromLatin1(request.method) + QLatin1Char(' ') + request.path);
    for (const QString &request : asked)
        std::printf("  asked: %s\n", qPrintable(request));
    const bool openPass = opened && firstPaint > 0 && firstPaint <= 150 && requests == 0;
    std::printf("goal: chat_open_first_paint_ms %.2f ms limit 150 %s\n", firstPaint, openPass ? "pass" : "miss");
    const bool clickPass = clicked && fromClick > 0 && fromClick <= 150 && requests == 0;
    std::printf("goal: chat_open_10k_first_paint_ms %.2f ms limit 150 %s\n", fromClick, clickPass ? "pass" : "miss");

    ReadBack back;
    if (ChatScreen *pane = opening.home ? opening.home->paneChat() : nullptr)
        back.run(*pane->messageList(), opening.state->chatsState());
    const double p99 = back.frames.p99();
    std::printf("reading back: %zu frames, median %.2f ms, %zu with a page in: median %.2f ms, p99 %.2f ms; most "
                "messages held %lld, first message %s, back at the newest %s\n",
                back.frames.ms.size(), back.frames.median(), back.pageFrames.ms.size(), back.pageFrames.median(),
                back.pageFrames.p99(), static_cast<long long>(back.mostHeld),
                back.reachedFirst ? "reached" : "not reached", back.returned ? "yes" : "no");
    const bool framePass = back.reachedFirst && back.returned && p99 > 0 && p99 <= 16;
    std::printf("goal: msglist_readback_10k_frame_p99_ms %.2f ms limit 16 %s\n", p99, framePass ? "pass" : "miss");
    const bool rssPass = back.reachedFirst && back.returned && back.growthMiB <= 15;
    std::printf("goal: msglist_readback_10k_rss_growth_mib %.1f MiB limit 15 %s\n", back.growthMiB,
                rssPass ? "pass" : "miss");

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
    return openPass && clickPass && framePass && rssPass && notifyPass ? 0 : 1;
}
