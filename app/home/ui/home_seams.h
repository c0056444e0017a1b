#pragma once

// The home shell's questions, each in one place: the notification question's inputs and the quick
// sign-in sheet (the desktop's notification question is the state's own; there is no push service
// and no quick sheet here), and the settings panel that lists the features' sections. The home
// gets a HomeFeatures through its parts only where a test replaces the answers.

#include "widgets/panel.h"

#include <QList>
#include <QWidget>

#include <qcoro/qcorotask.h>

namespace doz {

class AppState;
class SettingsSection;

// The settings screen ("settings-screen") with the features' sections (audio devices) in their place.
QWidget *settingsPanel(AppState &state, const QList<const SettingsSection *> &sections, bool inPanel);
// What shows the settings as a panel (its kind, the storage screens it hosts): the home's entry and
// the device chip's use the same.
PanelBuilder settingsBuilder(AppState &state, QList<const SettingsSection *> sections);

class HomeFeatures {
public:
    virtual ~HomeFeatures() = default;

    // The notification question: whether the in-app question is due (askPush), whether the desktop
    // side raised its ask-notifications flag, and where the answer goes for each.
    virtual bool askPush(AppState &state);
    virtual bool askNotifications(AppState &state);
    virtual QCoro::Task<> allowPush(AppState &state, bool allow);
    virtual QCoro::Task<> allowNotify(AppState &state, bool allow);

    // The quick sign-in offer and its sheet.
    virtual bool offerQuick(AppState &state);
    virtual QCoro::Task<> offerQuickSheet(QWidget *context, AppState &state);

    // The state's own answers.
    static HomeFeatures &plain();
};

} // namespace doz
