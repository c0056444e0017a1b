#pragma once

// A shown window over a state object signed in to the stand-in as "an", for the privacy, blocked
// and own-QR pages: the stand-in's privacy choices (a test scripts refusals and held answers on
// their exact paths), its people and blocks, and review pictures.

#include "signin/fixture.h"

#include "appearance/app_theme_data.h"
#include "appearance/doz_palette.h"
#include "state/blocks_state.h"
#include "support/print_qstring.h"
#include "support/stand_in_people.h"

#include <QDir>
#include <QJsonObject>
#include <QTest>

namespace doz::test {

class PrivacyTest : public SigninTest {
protected:
    void SetUp() override
    {
        SigninTest::SetUp();
        signInTestState(*state, accounts, "an", "pw");
    }
    qint64 me() const { return state->user()->id; }
    void withCalls(bool on)
    {
        Account changed = *state->user();
        changed.features.calls = on;
        state->setUser(changed);
        state->notifyListeners();
    }
    // Puts the page into the window and lets it settle.
    template<typename Screen>
    Screen *place(Screen *screen)
    {
        window->layout()->addWidget(screen);
        pump();
        return screen;
    }
    static void pump()
    {
        for (int i = 0; i < 3; ++i) {
            QCoreApplication::processEvents();
            QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        }
    }
    // The top-level widget of that key anywhere (dialogs sit over the window).
    template<typename T = QWidget>
    T *anywhere(const QString &key) const
    {
        if (auto *found = window->findChild<T *>(key); found && found->isVisible())
            return found;
        return nullptr;
    }
    // Clicks the button of that key once it shows (pages rebuild on every state change).
    void tap(const QString &key)
    {
        QAbstractButton *button = nullptr;
        ASSERT_TRUE(spinUntil([&] {
            QCoreApplication::processEvents();
            button = find<QAbstractButton>(key);
            return button && button->isVisible();
        })) << key.toStdString();
        QTest::mouseClick(button, Qt::LeftButton);
    }
    QString notice() const { return TopNotice::current() ? TopNotice::current()->message() : QString(); }
    int puts() const { return int(server.requests("PUT", "/api/v1/privacy").size()); }
    // Saves the window for review, in both themes.
    void review(const QString &name, const QString &set = QStringLiteral("privacy"))
    {
        const QString folder = QStringLiteral(DOZ_BINARY_DIR "/review/") + set;
        QDir().mkpath(folder);
        for (const bool dark : {true, false}) {
            const DozPalette &palette = dark ? DozPalette::dark() : DozPalette::light();
            DozPalette::setCurrent(palette);
            applyAppTheme(buildAppTheme(palette), window.get());
            pump();
            window->grab().save(folder + QStringLiteral("/%1-%2.png").arg(name, dark ? "dark" : "light"));
        }
        DozPalette::setCurrent(DozPalette::dark());
        applyAppTheme(buildAppTheme(DozPalette::dark()), window.get());
        pump();
    }

    StandInPeople people{server};
};

} // namespace doz::test
