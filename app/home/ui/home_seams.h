#pragma once

// What the home shell uses of features that are not in the application yet, each in one place:
// the settings screen, the calls section's person card, the notification question's inputs and
// the quick sign-in sheet. Each default does the least (see home_seams.cpp; the desktop's
// notification question is the state's own); the feature that lands installs its own features
// here, and tests install stand-ins.

#include <QWidget>

#include <functional>

#include <qcoro/qcorotask.h>

namespace doz {

class AppState;

class HomeFeatures {
public:
    virtual ~HomeFeatures() = default;

    // Whether there is a settings screen; until there is, no entry offers it.
    virtual bool offersSettings() const;
    // The settings screen a settings request shows in a panel.
    virtual QWidget *settingsScreen(AppState &state, bool inPanel);
    // The wide pane's card of a person chosen in the calls section (none: the pane stays empty);
    // onMessage opens their chat.
    virtual QWidget *callPeerCard(AppState &state, qint64 personId, std::function<void()> onMessage);

    // The notification question: whether the in-app question is due (askPush), whether the desktop
    // side raised its ask-notifications flag, and where the answer goes for each.
    virtual bool askPush(AppState &state);
    virtual bool askNotifications(AppState &state);
    virtual QCoro::Task<> allowPush(AppState &state, bool allow);
    virtual QCoro::Task<> allowNotify(AppState &state, bool allow);

    // The quick sign-in offer and its sheet.
    virtual bool offerQuick(AppState &state);
    virtual QCoro::Task<> offerQuickSheet(QWidget *context, AppState &state);

    // The features in use: the installed ones, else the defaults.
    static HomeFeatures &current();
    // Puts features in use (none: the defaults again); the caller keeps them alive while installed.
    static void install(HomeFeatures *features);
};

} // namespace doz
