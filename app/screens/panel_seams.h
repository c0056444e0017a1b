#pragma once

// The panels that several screens open but that are not in the application yet, each in one
// place: the new-group form, the own QR page and the my-bots screen. By default none is offered
// and its entry does nothing; the feature that lands installs its own, and tests install
// stand-ins.

#include <QWidget>

#include <functional>

namespace doz {

class AppState;
struct BotInfo;

class PanelFeatures {
public:
    virtual ~PanelFeatures() = default;

    // Which panels there are; an entry whose panel is missing does nothing.
    virtual bool offersGroupCreate() const { return false; }
    virtual bool offersMyQr() const { return false; }
    virtual bool offersMyBots() const { return false; }

    // The new-group form for a panel; created receives the new group's chat once it is made (the
    // form closes first).
    virtual QWidget *groupCreateScreen(AppState &state, bool inPanel,
                                       std::function<void(const BotInfo &group)> created);
    // The own QR page, shown as a full page over the calling panel.
    virtual QWidget *myQrScreen(AppState &state);
    // The account's bots, for a panel.
    virtual QWidget *myBotsScreen(AppState &state, bool inPanel);

    // The features in use: the installed ones, else the defaults.
    static PanelFeatures &current();
    // Puts features in use (none: the defaults again); the caller keeps them alive while installed.
    static void install(PanelFeatures *features);
};

} // namespace doz
