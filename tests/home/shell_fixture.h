#pragma once

// The home shell in a window of its own over a signed-in state with a few chats: bots 11 and 12,
// people 21 and 22. Frames are pumped by hand; installed stand-ins are taken out after each test.

#include "appearance/doz_palette.h"
#include "conversation/ui/chat_screen.h"
#include "home/ui/chat_list_section.h"
#include "parts/ui/home_parts.h"
#include "home/ui/home_screen.h"
#include "home/ui/home_seams.h"
#include "home/ui/rail_folders.h"
#include "home/ui/section_page.h"
#include "l10n/l10n.h"
#include "models/chat_summary.h"
#include "state/chats_state.h"
#include "state/home_state.h"
#include "state/state.h"
#include "state/state_fixture.h"
#include "support/state_harness.h"
#include "widgets/display_settings.h"
#include "support/test_helpers.h"
#include "widgets/frame_clock.h"
#include "widgets/controls/dialogs.h"

#include <QCoreApplication>
#include <QTest>

#include <gtest/gtest.h>

#include <memory>

namespace doz::test {

inline ChatSummary chatRow(qint64 id, const QString &name, bool person)
{
    ChatSummary row;
    row.chat.id = id;
    row.chat.username = name.toLower();
    row.chat.storedName = name;
    row.chat.isPerson = person;
    if (person) {
        PersonInfo info;
        info.id = id;
        info.name = name;
        row.chat.person = info;
    }
    return row;
}

class ShellTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        state->setUser(account(1));
        state->chatsState().setChats({chatRow(11, "Alpha", false), chatRow(12, "Beta", false), chatRow(21, "An", true),
                                      chatRow(22, "Binh", true)});
    }
    void TearDown() override
    {
        TopNotice::clear();
        home.reset();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        _features.reset();
        resetDisplaySettings();
        setAppLanguage(QStringLiteral("vi"));
        DozPalette::setCurrent(DozPalette::dark());
    }

    // Makes the shell at that width and lets its first frame run.
    HomeScreen &open(int width, int height = 700)
    {
        home = std::make_unique<HomeScreen>(*state, homeParts);
        home->resize(width, height);
        home->show();
        EXPECT_TRUE(QTest::qWaitForWindowExposed(home.get()));
        pump();
        return *home;
    }
    void resize(int width)
    {
        home->resize(width, home->height());
        pump();
    }
    static void pump()
    {
        for (int i = 0; i < 3; ++i)
            FrameClock::pumpFrame();
    }
    template<typename T = QWidget>
    T *find(const QString &key) const
    {
        return home->findChild<T *>(key);
    }
    bool shown(const QString &key) const
    {
        const QWidget *widget = find(key);
        return widget && widget->isVisibleTo(home.get());
    }
    ChatListSection *list(HomeTab tab) const { return dynamic_cast<ChatListSection *>(home->page(tab)); }
    // Clicks the tile of a chat on the section's all-chats list.
    void clickChat(HomeTab tab, qint64 chatId) const
    {
        VisibleListView *view = list(tab)->listOf(std::nullopt);
        ASSERT_NE(view, nullptr);
        view->relayout();
        VisibleRow *row = view->rowByKey(QString::number(chatId));
        ASSERT_NE(row, nullptr);
        QTest::mouseClick(view->viewport(), Qt::LeftButton, {}, view->rowRect(row).center());
    }

    // Stand-in answers to the home's questions, handed to the shells opened after this; they live
    // until the shell is gone.
    template<typename Features>
    Features &installFeatures()
    {
        auto features = std::make_unique<Features>();
        Features &made = *features;
        homeParts.questions = &made;
        _features = std::move(features);
        return made;
    }

    StateParts parts;
    HomeParts homeParts; // what the features add to the shells this test opens
    std::unique_ptr<AppState> &state = parts.state;
    std::unique_ptr<HomeScreen> home;

private:
    std::unique_ptr<HomeFeatures> _features;
};

} // namespace doz::test
