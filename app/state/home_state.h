#pragma once

// The home navigation concern: the selected section and the requests the home screen serves
// (opening a chat, the settings panel), kept as a pending open while nobody listens.

#include "home/home_tabs.h"
#include "state/concern.h"

#include <QObject>

#include <optional>

namespace doz {

struct HomeFields;

class HomeState : public QObject, public StateConcern {
    Q_OBJECT
    // The concerns reach each other's private parts; screens and other features do not.
    friend class AppState;
    friend class SessionState;
    friend class AccountsState;
    friend class StoreBinding;
    friend class PrefsState;
    friend class OriginsState;
    friend class ChatsState;
    friend class BlocksState;

public:
    explicit HomeState(AppState &app) : StateConcern(app) {}

    HomeTab tab() const;
    void setTab(HomeTab tab);
    // Asks the home screen to open a chat; kept as the pending open while nobody listens.
    void requestOpen(qint64 chatId, std::optional<qint64> at = {}, std::optional<HomeTab> section = {});
    // The pending open, taken by the home screen when it starts listening.
    std::optional<qint64> takePendingOpen();
    // The jump and section that came with the last open request.
    std::optional<qint64> pendingJump() const;
    std::optional<HomeTab> pendingTab() const;
    // Asks for the settings panel; nothing while signed out.
    void requestSettings();

signals:
    void openRequests(qint64 chatId);
    void settingsRequests();

private:
    HomeFields &_s();
    const HomeFields &_s() const;
};

} // namespace doz
