#pragma once

// The panels that several screens open, each in one place: the new-group form, the own QR page
// and the my-bots screen. The own QR page is there by default; the others are not in the
// application yet, so by default they are not offered and their entries do nothing. The feature
// that lands installs its own, and tests install stand-ins.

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
    virtual bool offersMyQr() const { return true; }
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
