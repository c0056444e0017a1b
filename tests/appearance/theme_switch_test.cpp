// A live light/dark switch must leave the home exactly as a fresh start in the new palette would
// paint it: a chat open in the pane, the search holding a query, the rail, and the narrow folder
// sheet. Pictures of each step are saved for a person to look at.

#include "appearance/app_theme_data.h"
#include "appearance/theme_controller.h"
#include "appearance/theme_pictures.h"
#include "engine/clock.h"
#include "home/shell_fixture.h"
#include "home/ui/folder_sheet.h"
#include "home/ui/home_search.h"
#include "state/origins_state.h"
#include "support/stand_in.h"
#include "support/stand_in_deletions.h"
#include "support/stand_in_search.h"
#include "widgets/visible_list.h"

#include <QDir>
#include <QImage>
#include <QJsonObject>
#include <QLineEdit>
#include <QTest>

#include <gtest/gtest.h>

namespace theme_switch_test {

using namespace doz;
using namespace doz::test;

QList<ChatMessage> conversation(qint64 chatId)
{
    QList<ChatMessage> list;
    for (int i = 1; i <= 8; ++i) {
        ChatMessage message;
        message.id = i;
        message.botId = chatId;
        message.fromBot = i % 2 == 0;
        message.text = QStringLiteral("tin nhắn số %1").arg(i);
        list.append(message);
    }
    return list;
}

// The home over the stand-in service: the chat's history is in memory, the message search and the
// chat's (empty) pin bar answer from the stand-in. Everything moves on the manual clock.
class ThemeSwitchTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        state->setUser(account(1));
        state->origins().setSocketUp(true);
        server.on("GET", StandInSearch::path).handle(search.handler());
        state->chatsState().setChats({chatRow(11, "Alpha", false), chatRow(12, "Beta", false), chatRow(21, "An", true),
                                      chatRow(22, "Binh", true)});
        state->chatsState().putWindow(11, conversation(11), true);
        found.append({11, "bot",
                      QJsonObject{{"id", 3},
                                  {"bot_id", 11},
                                  {"sender", "bot"},
                                  {"text", "Alpha nói: tin nhắn số 3"},
                                  {"date", 1'700'000'003}}});
        // As the application frame does: the stock controls follow the palette in force.
        theme = std::make_unique<LiveTheme>();
    }
    void TearDown() override
    {
        TopNotice::clear();
        home.reset();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        theme.reset();
        resetDisplaySettings();
    }

    void open(int width)
    {
        home = std::make_unique<HomeScreen>(*state);
        home->resize(width, 720);
        home->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(home.get()));
        settle();
    }
    ChatListSection *list() const { return dynamic_cast<ChatListSection *>(home->page(HomeTab::bot)); }
    // Frames run and every motion under way runs to its end.
    void settle()
    {
        for (int i = 0; i < 3; ++i)
            FrameClock::pumpFrame();
        clock.advance(2000);
        for (int i = 0; i < 3; ++i)
            FrameClock::pumpFrame();
    }

    // The scene at that width: the first bot chat open and a query in the search; narrow, the
    // folder sheet over it.
    void build(int width)
    {
        open(width);
        if (width >= 900) {
            VisibleListView *view = list()->listOf(std::nullopt);
            ASSERT_NE(view, nullptr);
            view->relayout();
            VisibleRow *row = view->rowByKey(QStringLiteral("11"));
            ASSERT_NE(row, nullptr);
            QTest::mouseClick(view->viewport(), Qt::LeftButton, {}, view->rowRect(row).center());
            // The chat's pin bar has come (empty) and the bar has folded away.
            ASSERT_TRUE(spinUntil([&] { return state->chatsState().pinSnapshot(11).has_value(); }));
            settle();
        }
        auto *field = list()->findChild<QLineEdit *>(QStringLiteral("search"));
        ASSERT_NE(field, nullptr);
        field->setText(QStringLiteral("Alpha"));
        settle();
        // The stand-in's answers are in: the directory's refusal and the one message found.
        HomeSearch *searching = list()->homeSearch();
        ASSERT_NE(searching, nullptr);
        ASSERT_TRUE(spinUntil([&] {
            FrameClock::pumpFrame();
            return !searching->dirBusy() && !searching->msgWaiting() && searching->msgView().has_value();
        }));
        settle();
        if (width < 900) {
            ASSERT_NE(FolderSheet::open(home.get(), *state, HomeTab::bot), nullptr);
            settle();
        }
    }
    QImage picture()
    {
        for (int i = 0; i < 3; ++i)
            FrameClock::pumpFrame();
        return home->grab().toImage().convertToFormat(QImage::Format_RGB32);
    }
    // The scene once what it waits for (the stand-in's answers, the motions they start) has come
    // in: the picture no longer changes over a few turns of the loop.
    QImage steadyPicture()
    {
        QImage last = picture();
        for (int same = 0, turns = 0; same < 3 && turns < 200; ++turns) {
            QTest::qWait(5);
            QImage now = picture();
            same = now == last ? same + 1 : 0;
            last = std::move(now);
        }
        return last;
    }
    PictureDifference compare(const QImage &after, const QImage &fresh) const
    {
        return comparePictures(after, fresh, home.get());
    }

    ManualClock clock;
    ScopedClock scoped{clock};
    StandIn server;
    QList<SearchableMessage> found;
    StandInSearch search{[this] { return found; }};
    StandInDeletions pins{server, StandInDeletions::Messages{.has = [](qint64, qint64) { return true; }}};
    StateParts parts{server.origin()};
    std::unique_ptr<AppState> &state = parts.state;
    std::unique_ptr<HomeScreen> home;
    std::unique_ptr<LiveTheme> theme;
};

// Light, dark and light again: each switch is compared with a home built afresh in that palette.
TEST_F(ThemeSwitchTest, ASwitchLeavesTheHomeAsAFreshStartPaintsIt)
{
    const QString folder = QStringLiteral(DOZ_BINARY_DIR "/review/theme");
    QDir().mkpath(folder);
    for (const int width : {1100, 600}) {
        theme->choose(AppTheme::dark);
        build(width);
        const QString scene = width >= 900 ? QStringLiteral("wide") : QStringLiteral("narrow");
        int step = 0;
        for (const AppTheme next : {AppTheme::light, AppTheme::dark, AppTheme::light}) {
            steadyPicture();
            theme->choose(next);
            const QImage after = picture();
            const QString tone = next == AppTheme::light ? QStringLiteral("light") : QStringLiteral("dark");
            after.save(QStringLiteral("%1/%2-%3-%4.png").arg(folder, scene).arg(++step).arg(tone));
            home.reset();
            QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
            build(width);
            const QImage fresh = steadyPicture();
            if (width < 900) {
                // In the window the sheet's card looks as it does alone: opaque over the tab bar,
                // nothing of what lies under it showing through (below its rounded top corners).
                QWidget *card = home->findChild<QWidget *>(QStringLiteral("folder-sheet"));
                ASSERT_NE(card, nullptr);
                const QImage alone = card->grab().toImage().convertToFormat(QImage::Format_RGB32);
                const QPoint at = card->mapTo(home.get(), QPoint(0, 0));
                int through = 0;
                for (int y = 24; y < alone.height(); ++y)
                    for (int x = 0; x < alone.width(); ++x)
                        through += alone.pixel(x, y) != after.pixel(at.x() + x, at.y() + y) ? 1 : 0;
                EXPECT_EQ(through, 0) << tone.toStdString();
            }
            const PictureDifference difference = compare(after, fresh);
            EXPECT_EQ(difference.count, 0)
                << scene.toStdString() << " to " << tone.toStdString() << ":" << difference.where.toStdString();
        }
        home.reset();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
}

} // namespace theme_switch_test
