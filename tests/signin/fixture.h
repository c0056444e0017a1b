#pragma once

// A shown window over a state object whose client talks to the stand-in service, on the manual
// clock; the screen or the calling view goes into the window.

#include "api/api.h"
#include "appearance/doz_palette.h"
#include "appearance/paced.h"
#include "engine/clock.h"
#include "accounts/remembered_account.h"
#include "state/state.h"
#include "state/accounts_state.h"
#include "state/session_state.h"
#include "state/store_binding.h"
#include "state/state_fixture.h"
#include "cache/chat_cache_io.h"
#include "keyring/session_token_store.h"
#include "support/stand_in.h"
#include "support/stand_in_accounts.h"
#include "support/state_harness.h"
#include "support/test_helpers.h"
#include "widgets/controls/dialogs.h"

#include <QAbstractButton>
#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QTest>
#include <QVBoxLayout>
#include <QWidget>

#include <gtest/gtest.h>

#include <memory>

namespace doz::test {

inline RememberedAccount card(qint64 id, const QString &username, const QString &displayName = {})
{
    RememberedAccount account;
    account.userId = id;
    account.username = username;
    account.displayName = displayName;
    account.lastUsedAt = 1000.0 - double(id);
    return account;
}

class SigninTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The token store keeps a process-wide copy: every test starts without a session.
        await(clearSession(store, api->origin.toString()));
        state->storeBinding()._chatCache = std::make_shared<MemoryChatCache>();
        window = std::make_unique<QWidget>();
        window->resize(720, 860);
        new QVBoxLayout(window.get());
        window->layout()->setContentsMargins(0, 0, 0, 0);
        window->show();
        window->activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(window.get()));
    }
    void TearDown() override
    {
        TopNotice::clear();
        window.reset();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        setRemembered({});
        setSessionEnded(false);
        DozPalette::setCurrent(DozPalette::dark());
        resetPacedClockForTests();
    }

    void setRemembered(const QList<RememberedAccount> &cards)
    {
        state->accounts()._remembered = cards;
        state->notifyListeners();
    }
    void setSessionEnded(bool ended)
    {
        state->session()._sessionEnded = ended;
        state->notifyListeners();
    }

    // The widget of that key inside the window, or null.
    template<typename T = QWidget>
    T *find(const QString &key) const
    {
        return window->findChild<T *>(key);
    }
    bool shown(const QString &key) const
    {
        auto *widget = find(key);
        return widget && widget->isVisible();
    }
    void click(const QString &key)
    {
        QCoreApplication::processEvents(); // lays out what the last change showed
        auto *button = find<QAbstractButton>(key);
        ASSERT_TRUE(button) << key.toStdString();
        ASSERT_TRUE(button->isVisible()) << key.toStdString();
        QTest::mouseClick(button, Qt::LeftButton);
    }
    void type(const QString &key, const QString &text)
    {
        auto *line = find<QLineEdit>(key);
        ASSERT_TRUE(line) << key.toStdString();
        // Typed as a user would, so that the field's edit signals run.
        if (!line->text().isEmpty()) {
            line->selectAll();
            QTest::keyClick(line, Qt::Key_Backspace);
        }
        line->insert(text);
    }

    // Puts the state over another secure store (the real keychain-backed one), kept past the state.
    void useStore(std::unique_ptr<LocalStore> other)
    {
        ownStore = std::move(other);
        state = std::make_unique<AppState>(api.get(), ownStore.get(), nullptr);
        state->storeBinding()._chatCache = std::make_shared<MemoryChatCache>();
    }

    ManualClock clock;
    ScopedClock scoped{clock};
    StandIn server;
    StandInAccounts accounts{server};
    std::unique_ptr<LocalStore> ownStore;
    StateParts parts{server.origin()};
    TestKeyring &store = parts.store;
    std::unique_ptr<Api> &api = parts.api;
    std::unique_ptr<AppState> &state = parts.state;
    std::unique_ptr<QWidget> window;
};

} // namespace doz::test
