#pragma once

// What the home shell uses of features that are not in the application yet, each in one place:
// the settings screen, the calls section's person card, the notification question's inputs and
// the quick sign-in sheet. Each default does the least (see home_seams.cpp); the feature that
// lands sets its own here, and tests put stand-ins in.

#include <QWidget>

#include <functional>

#include <qcoro/qcorotask.h>

namespace doz {

class AppState;

struct HomeSeams {
    // The settings screen a settings request shows in a panel.
    static std::function<QWidget *(AppState &state, bool inPanel)> settingsScreen;
    // The wide pane's card of a person chosen in the calls section; onMessage opens their chat.
    static std::function<QWidget *(AppState &state, qint64 personId, std::function<void()> onMessage)> callPeerCard;

    // The notification question: whether the in-app question is due (askPush), whether the desktop
    // side raised its ask-notifications flag, and where the answer goes for each.
    static std::function<bool(AppState &state)> askPush;
    static std::function<bool(AppState &state)> askNotifications;
    static std::function<QCoro::Task<>(AppState &state, bool allow)> allowPush;
    static std::function<QCoro::Task<>(AppState &state, bool allow)> allowNotify;

    // The quick sign-in offer and its sheet.
    static std::function<bool(AppState &state)> offerQuick;
    static std::function<QCoro::Task<>(QWidget *context, AppState &state)> offerQuickSheet;
};

} // namespace doz
