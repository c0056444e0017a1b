// The shared-links screen against the stand-in's share routes: the first page, paging by itself
// and on scroll, the reconcile after the links changed elsewhere, alerts, the row texts, failures
// and "Thử lại", account and language switches and the row tap. Pictures of both tabs, an alert
// row and the error footer go to build/review/share/, dark and light.

#include "appearance/doz_palette.h"
#include "l10n/l10n.h"
#include "share/share_client.h"
#include "state/share_state.h"
#include "share/ui/shared_links_screen.h"
#include "state/state_fixture.h"
#include "support/stand_in.h"
#include "support/stand_in_shares.h"
#include "widgets/visible_list.h"

#include <QAbstractButton>
#include <QDate>
#include <QDateTime>
#include <QCoreApplication>
#include <QDir>
#include <QEvent>
#include <QPalette>
#include <QJsonArray>
#include <QLabel>
#include <QTest>
#include <QTime>
#include <QVBoxLayout>

#include <memory>

#include <gtest/gtest.h>

namespace doz::test {
namespace shared_links_screen_test {

constexpr qint64 kChat = 200;

class SharedLinksTest : public ::testing::Test {
public:
    void SetUp() override
    {
        signIn(kOwnId, true);
        window.resize(800, 1200);
        window.setLayout(new QVBoxLayout);
        window.layout()->setContentsMargins(0, 0, 0, 0);
        usePalette(DozPalette::dark());
        window.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    }
    void TearDown() override
    {
        screen.reset();
        setAppLanguage(QStringLiteral("vi"));
        DozPalette::setCurrent(DozPalette::dark());
    }
    static constexpr qint64 kOwnId = 7;

    void signIn(qint64 id, bool sharing)
    {
        Account me = account(id);
        me.features.raw = QJsonObject{{"share_links", sharing}};
        state->setUser(me);
        emit state->changed(); // as a sign-in or an account switch tells every view
    }
    void addActive(qint64 from, qint64 to)
    {
        for (qint64 id = from; id <= to; ++id)
            links.add({.id = id, .chat = kChat, .file = QStringLiteral("f%1").arg(id)});
    }
    SharedLinksScreen *open()
    {
        screen = std::make_unique<SharedLinksScreen>(*state);
        QObject::connect(screen.get(), &SharedLinksScreen::linkOpened,
                         [this](const ShareLink &link) { opened.append(link.id); });
        window.layout()->addWidget(screen.get());
        screen->show();
        settle();
        return screen.get();
    }
    // Every load and fill has ended and the share state's refresh is through.
    void settle()
    {
        ASSERT_TRUE(spinUntilQuiet([this] { return int(server.requests().size()); }, 150));
        ASSERT_FALSE(screen->loading());
    }
    QList<qint64> ids() const
    {
        QList<qint64> out;
        for (const ShareLink &link : screen->rows())
            out.append(link.id);
        return out;
    }
    // The list requests the screen made (the share state's alert scan reads the same route: it asks
    // with "scan" never set, so the screen's are told apart by counting after the state's refresh).
    int listRequests() const { return int(server.requests("GET", "/api/v1/share-links").size()); }
    void scrollToEnd()
    {
        VisibleListView *list = screen->list();
        list->setScrollOffset(list->contentHeight());
        settle();
    }
    void review(const QString &name)
    {
        const QString dir = QStringLiteral(DOZ_BINARY_DIR "/review/share");
        QDir().mkpath(dir);
        screen->update();
        spinOnce();
        window.grab().save(dir + QLatin1Char('/') + name + QStringLiteral(".png"));
    }
    // The palette in force, told to every widget as a theme switch tells it.
    void usePalette(const DozPalette &palette)
    {
        DozPalette::setCurrent(palette);
        QPalette page = window.palette();
        page.setColor(QPalette::Window, rgba(palette.ink));
        window.setPalette(page);
        window.setAutoFillBackground(true);
        for (QWidget *w : window.findChildren<QWidget *>()) {
            QEvent change(QEvent::ApplicationPaletteChange);
            QCoreApplication::sendEvent(w, &change);
        }
    }
    void changedElsewhere()
    {
        state->shares().onEvent(QJsonObject{{"type", "share_links_changed"}});
        clock.advance(ShareLinksState::kDebounceMs);
    }

    ManualClock clock;
    ScopedClock scoped{clock};
    StandIn server;
    StandInShares links{server};
    StateParts parts{server.origin()};
    std::unique_ptr<AppState> &state = parts.state;
    QWidget window;
    std::unique_ptr<SharedLinksScreen> screen;
    QList<qint64> opened;
};

TEST_F(SharedLinksTest, FirstOpenReadsOnePageNewestFirst)
{
    addActive(1, 3);
    const int before = listRequests();
    open();
    // The state's refresh scans both tabs once; the screen adds one read of the running tab.
    int screenReads = 0;
    for (const RecordedRequest &r : server.requests("GET", "/api/v1/share-links")) {
        EXPECT_FALSE(r.hasQuery("before"));
        screenReads += r.queryItem("tab") == QLatin1String("active") ? 1 : 0;
    }
    EXPECT_EQ(screenReads, 2);
    EXPECT_EQ(listRequests() - before, 3);
    EXPECT_EQ(ids(), (QList<qint64>{3, 2, 1}));
    EXPECT_EQ(screen->footerText(), QString());
    EXPECT_EQ(screen->pagesLoaded(), 1);
    EXPECT_FALSE(screen->more());
}

TEST_F(SharedLinksTest, NoLinksAndSharingOffShowTheEmptyText)
{
    const QString empty = QStringLiteral(
        "Chưa chia sẻ tệp nào. Nhấn giữ một ảnh, video hay tệp trong chat → Chia sẻ liên kết.");
    open();
    EXPECT_TRUE(screen->rows().isEmpty());
    EXPECT_EQ(screen->footerText(), empty);

    screen.reset();
    signIn(kOwnId, false);
    addActive(1, 3);
    server.clearRequests();
    open();
    EXPECT_EQ(listRequests(), 0);
    EXPECT_EQ(screen->footerText(), empty);
}

TEST_F(SharedLinksTest, ShortPagesFillATallWindowAtMostNineTimes)
{
    addActive(1, 40);
    links.pageSize = 1;
    open();
    // The first page and nine fills, although rows would still fit and more are there.
    EXPECT_EQ(screen->rows().size(), 10);
    EXPECT_EQ(screen->fills(), SharedLinksScreen::kMaxFills);
    EXPECT_TRUE(screen->more());
    EXPECT_EQ(screen->list()->contentHeight() <= screen->list()->viewport()->height(), true);

    // Pages of three fill the window by themselves and stop once it scrolls.
    screen.reset();
    links.pageSize = 3;
    open();
    VisibleListView *list = screen->list();
    EXPECT_GT(list->contentHeight(), list->viewport()->height());
    EXPECT_LT(screen->fills(), SharedLinksScreen::kMaxFills);
    EXPECT_LT(screen->rows().size(), 40);

    // Pages of twenty in a shorter window: a scroll far from the end loads nothing; one within
    // 160 px of it loads the next page.
    screen.reset();
    links.pageSize = 20;
    window.resize(800, 700);
    open();
    list = screen->list();
    ASSERT_EQ(screen->rows().size(), 20);
    EXPECT_EQ(screen->fills(), 0);
    const int reads = listRequests();
    list->setScrollOffset(list->contentHeight() - list->viewport()->height() - SharedLinksScreen::kLoadWithinPx - 5);
    settle();
    EXPECT_EQ(listRequests(), reads);
    scrollToEnd();
    ASSERT_EQ(listRequests(), reads + 1);
    EXPECT_EQ(server.requests("GET", "/api/v1/share-links").last().queryItem("before"), QStringLiteral("21"));
    EXPECT_EQ(screen->rows().size(), 40);
}

TEST_F(SharedLinksTest, APageWhoseLastIdDoesNotFallEndsPaging)
{
    // A server that answers every page with the same ids.
    QJsonArray page;
    for (qint64 id : {9, 8})
        page.append(StandInShares::linkJson({.id = id, .chat = kChat, .file = QStringLiteral("f%1").arg(id)}));
    server.replace("GET", "/api/v1/share-links").json(200, QJsonObject{{"links", page}, {"more", true}});
    links.pageSize = 2;
    open();
    const auto asked = [this] {
        int n = 0;
        for (const RecordedRequest &r : server.requests("GET", "/api/v1/share-links"))
            n += r.queryItem("before") == QLatin1String("8") && r.queryItem("tab") == QLatin1String("active") ? 1 : 0;
        return n;
    };
    // The first page, then one with before=8 that gives 9, 8 again: paging ends there. (The share
    // state's alert scan reads that second page once too.)
    EXPECT_EQ(asked(), 2);
    EXPECT_FALSE(screen->more());
    EXPECT_EQ(ids(), (QList<qint64>{9, 8}));
}

TEST_F(SharedLinksTest, AReconcileReadsTheShownPagesAgainAndKeepsTheScroll)
{
    addActive(1, 45);
    window.resize(800, 700);
    open();
    scrollToEnd();
    ASSERT_EQ(screen->pagesLoaded(), 2);
    ASSERT_EQ(screen->rows().size(), 40);
    VisibleListView *list = screen->list();
    list->setScrollOffset(500);
    settle();
    // Elsewhere: link 40 turned off, two links made; link 6 gained views the screen does not read.
    for (StandInShares::Link &link : links.links) {
        if (link.id == 40)
            link.status = QStringLiteral("off");
        if (link.id == 6)
            link.views = 99;
    }
    addActive(100, 101);
    server.clearRequests();
    const qint64 revision = state->shares().revision();
    changedElsewhere();
    ASSERT_TRUE(spinUntil([&] { return state->shares().revision() > revision; }));
    settle();
    // Two pages from the top (the share state read the shared files only).
    const QList<RecordedRequest> reads = server.requests("GET", "/api/v1/share-links");
    ASSERT_EQ(reads.size(), 2);
    EXPECT_FALSE(reads[0].hasQuery("before"));
    EXPECT_EQ(reads[1].queryItem("before"), QStringLiteral("27"));
    QList<qint64> expected{101, 100, 45, 44, 43, 42, 41};
    for (qint64 id = 39; id >= 6; --id)
        expected.append(id);
    EXPECT_EQ(ids(), expected);
    // Row 6 lies below the range read (down to 7): it stayed as it was.
    EXPECT_EQ(screen->rows().at(expected.indexOf(6)).views, 0);
    EXPECT_EQ(list->scrollOffset(), 500);
}

TEST_F(SharedLinksTest, AlertsFollowTheShareState)
{
    links.add({.id = 5, .chat = kChat, .file = "f5", .alert = "daily_cap"});
    links.add({.id = 6, .chat = kChat, .file = "f6"});
    open();
    const QString cap = QStringLiteral("Đã tải quá 100 GB hôm nay — tạm dừng tới 0:00.");
    EXPECT_TRUE(screen->rowTexts(5).contains(cap));
    review("shared-links-alert-dark");
    // The sheet marks it seen: the box goes at once, without reading the list.
    server.clearRequests();
    bool done = false;
    [](Api &api, bool &flag) -> QCoro::Task<> {
        co_await shareLinkSeen(api, 5);
        flag = true;
    }(*state->api, done);
    ASSERT_TRUE(spinUntil([&] { return done; }));
    EXPECT_EQ(screen->rows().at(1).alert, QString());
    EXPECT_FALSE(screen->rowTexts(5).contains(cap));
    // A live alert shows on its row.
    state->shares().onEvent(QJsonObject{{"type", "share_alert"}, {"link_id", 6}, {"alert", "daily_cap"}});
    EXPECT_TRUE(screen->rowTexts(6).contains(cap));
    EXPECT_EQ(listRequests(), 0);
}

TEST_F(SharedLinksTest, RowTexts)
{
    ShareLink link;
    link.createdAt = ShareInstant(
        std::chrono::milliseconds(QDateTime(QDate(2026, 3, 5), QTime(12, 0)).toMSecsSinceEpoch()));
    const qint64 now = QDateTime(QDate(2026, 3, 5), QTime(12, 0)).toMSecsSinceEpoch();
    link.expiresAt = link.createdAt + std::chrono::hours(36);
    EXPECT_EQ(shared_links::dateLine(link, false, now), QStringLiteral("Còn 2 ngày · Tạo 05/03"));
    EXPECT_EQ(shared_links::dateLine(link, false, now + 37 * 3'600'000LL), QStringLiteral("Hết hạn · Tạo 05/03"));
    EXPECT_EQ(shared_links::dateLine(link, true, now), QStringLiteral("· Tạo 05/03"));
    link.expiresAt = link.createdAt + std::chrono::hours(24);
    EXPECT_EQ(shared_links::expiry(link, now), QStringLiteral("Còn 1 ngày"));
    link.expiresAt = link.createdAt + std::chrono::hours(24) + std::chrono::seconds(1);
    EXPECT_EQ(shared_links::expiry(link, now), QStringLiteral("Còn 2 ngày"));
    link.expiresAt.reset();
    EXPECT_EQ(shared_links::expiry(link, now), QStringLiteral("Không hết hạn"));

    struct Reason {
        const char *offReason;
        ShareStatus status;
        const char *text;
        bool rose;
    };
    for (const Reason &c : {Reason{"banned", ShareStatus::off, "Đã bị tắt do vi phạm", true},
                            Reason{"admin", ShareStatus::off, "Đã bị tắt do vi phạm", true},
                            Reason{"", ShareStatus::expired, "Hết hạn", false},
                            Reason{"gone", ShareStatus::off, "Tệp đã bị xoá hoặc thu hồi", false},
                            Reason{"account_locked", ShareStatus::off, "Tài khoản đã bị khoá", false},
                            Reason{"", ShareStatus::off, "Đã tắt", false}}) {
        link.offReason = QString::fromUtf8(c.offReason);
        link.status = c.status;
        EXPECT_EQ(shared_links::reason(link), QString::fromUtf8(c.text)) << c.offReason;
        EXPECT_EQ(shared_links::reasonIsRose(link), c.rose) << c.offReason;
    }

    struct Named {
        const char *title;
        const char *kind;
        shared_links::Icon icon;
    };
    for (const Named &c :
         {Named{"Clip.MP4", "file", shared_links::Icon::video},
          Named{"photo.JPEG", "file", shared_links::Icon::picture},
          Named{"notes.txt", "file", shared_links::Icon::file}, Named{"mp4", "file", shared_links::Icon::file},
          Named{"Album · 3 tệp", "album", shared_links::Icon::album}}) {
        link.title = QString::fromUtf8(c.title);
        link.kind = QString::fromUtf8(c.kind);
        EXPECT_EQ(shared_links::icon(link), c.icon) << c.title;
    }

    link.views = 3;
    link.downloads = 1;
    EXPECT_EQ(shared_links::counters(link), QStringLiteral("3 lượt xem · 1 lượt tải"));
    link.alert = QStringLiteral("password");
    EXPECT_EQ(shared_links::alert(link), QStringLiteral("Có người nhập sai mật khẩu nhiều lần — đã khoá 1 giờ"));
    link.lockedUntil = ShareInstant(
        std::chrono::milliseconds(QDateTime(QDate(2026, 3, 5), QTime(9, 5)).toMSecsSinceEpoch()));
    EXPECT_EQ(shared_links::alert(link),
              QStringLiteral("Có người nhập sai mật khẩu nhiều lần — liên kết khoá tới 09:05."));
}

TEST_F(SharedLinksTest, EndedTabShowsReasonsAndDates)
{
    addActive(1, 2);
    links.add({.id = 3, .chat = kChat, .file = "f3", .status = "off", .offReason = "banned", .title = "Clip.MP4"});
    links.add({.id = 4, .chat = kChat, .file = "f4", .status = "expired", .title = "photo.JPEG"});
    open();
    review("shared-links-active-dark");
    QTest::mouseClick(screen->findChild<QAbstractButton *>("shared-links-tab-ended"), Qt::LeftButton);
    settle();
    EXPECT_EQ(screen->tab(), QStringLiteral("ended"));
    EXPECT_TRUE(screen->findChild<QAbstractButton *>("shared-links-tab-ended")->isChecked());
    EXPECT_EQ(ids(), (QList<qint64>{4, 3}));
    EXPECT_TRUE(screen->rowTexts(3).contains(QStringLiteral("Đã bị tắt do vi phạm")));
    EXPECT_TRUE(screen->rowTexts(4).contains(QStringLiteral("Hết hạn")));
    review("shared-links-ended-dark");
    usePalette(DozPalette::light());
    review("shared-links-ended-light");
}

TEST_F(SharedLinksTest, FailuresKeepTheRowsAndRetryTheSameKindOfLoad)
{
    addActive(1, 45);
    window.resize(800, 700);
    open();
    ASSERT_EQ(screen->rows().size(), 20);
    links.limited = true;
    scrollToEnd();
    EXPECT_EQ(screen->error(), QStringLiteral("Không kết nối được máy chủ."));
    EXPECT_EQ(screen->footerText(), QStringLiteral("Không kết nối được máy chủ."));
    EXPECT_EQ(screen->rows().size(), 20);
    screen->list()->relayout();
    screen->list()->setScrollOffset(screen->list()->contentHeight());
    usePalette(DozPalette::light());
    review("shared-links-error-light");
    usePalette(DozPalette::dark());
    review("shared-links-error-dark");
    // While the error shows, scrolling loads nothing.
    const int reads = listRequests();
    screen->list()->setScrollOffset(0);
    scrollToEnd();
    EXPECT_EQ(listRequests(), reads);

    // A failed reconcile: "Thử lại" reads from the top again.
    links.limited = false;
    links.listStatus = 403;
    links.listCode = QStringLiteral("share_off");
    screen->_queueSync();
    settle();
    EXPECT_EQ(screen->error(), QStringLiteral("Tính năng chưa mở cho tài khoản này."));
    EXPECT_TRUE(screen->errorFromReconcile());
    links.listStatus = 0;
    server.clearRequests();
    const QRect retry = screen->retryRect();
    ASSERT_FALSE(retry.isNull());
    QTest::mouseClick(screen->list()->viewport(), Qt::LeftButton, {}, retry.center());
    settle();
    ASSERT_GE(server.requests("GET", "/api/v1/share-links").size(), 1);
    EXPECT_FALSE(server.requests("GET", "/api/v1/share-links").first().hasQuery("before"));
    EXPECT_EQ(screen->error(), std::nullopt);
    EXPECT_EQ(screen->rows().size(), 20);
}

TEST_F(SharedLinksTest, AccountAndLanguageSwitches)
{
    addActive(1, 3);
    open();
    ASSERT_EQ(screen->rows().size(), 3);
    // The language: every text again, no request.
    server.clearRequests();
    setAppLanguage(QStringLiteral("en"));
    emit state->changed();
    EXPECT_EQ(screen->findChild<QLabel *>("shared-links-title")->text(), QStringLiteral("Shared links"));
    EXPECT_EQ(screen->findChild<QAbstractButton *>("shared-links-tab-active")->text(), QStringLiteral("Active"));
    EXPECT_TRUE(screen->rowTexts(3).contains(QStringLiteral("Public")));
    EXPECT_EQ(listRequests(), 0);
    setAppLanguage(QStringLiteral("vi"));
    emit state->changed();

    // A page of the old account that comes late changes nothing.
    links.add({.id = 60, .chat = kChat, .file = "f60", .status = "off"});
    links.holdList(true);
    screen->_switchTab(QStringLiteral("ended"));
    ASSERT_TRUE(spinUntil([&] { return server.stalledCount() >= 1; }));
    links.holdList(false);
    links.links.removeLast();
    links.add({.id = 50, .chat = kChat, .file = "f50", .status = "off"});
    signIn(8, true);
    ASSERT_TRUE(spinUntil([&] { return !screen->rows().isEmpty(); }));
    server.release();
    settle();
    EXPECT_EQ(ids(), (QList<qint64>{50})); // the new account's first page only
    EXPECT_EQ(screen->error(), std::nullopt);
    EXPECT_EQ(screen->pagesLoaded(), 1);

    // An account without sharing: empty, nothing asked.
    server.clearRequests();
    signIn(9, false);
    settle();
    EXPECT_TRUE(screen->rows().isEmpty());
    EXPECT_EQ(listRequests(), 0);
}

TEST_F(SharedLinksTest, F5ReloadsFromTheTopWithTheShareState)
{
    addActive(1, 45);
    window.resize(800, 700);
    open();
    scrollToEnd();
    ASSERT_EQ(screen->rows().size(), 40);
    server.clearRequests();
    QTest::keyClick(screen->list(), Qt::Key_F5);
    EXPECT_TRUE(screen->refreshing());
    settle();
    EXPECT_FALSE(screen->refreshing());
    EXPECT_EQ(screen->rows().size(), 20);
    EXPECT_EQ(screen->list()->scrollOffset(), 0);
    // The share state read its files again along with the first page.
    EXPECT_EQ(server.requests("GET", "/api/v1/share-links/files").size(), 1);
}

TEST_F(SharedLinksTest, ATapOpensTheRowsLink)
{
    addActive(1, 3);
    open();
    VisibleListView *list = screen->list();
    VisibleRow *row = list->rowByKey(QStringLiteral("shared-link-2"));
    ASSERT_NE(row, nullptr);
    QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, list->rowRect(row).center());
    EXPECT_EQ(opened, (QList<qint64>{2}));
}

} // namespace shared_links_screen_test
} // namespace doz::test
