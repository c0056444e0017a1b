#pragma once

// The home navigation concern: the selected section and the requests the home screen serves
// (opening a chat, the settings panel), kept as a pending open while nobody listens.

#include "home/home_tabs.h"
#include "state/concern.h"
#include "models/self_update.h"

#include <QObject>
#include <QPointer>
#include <QSet>

#include <optional>
#include <utility>

#include <qcoro/qcorotask.h>

namespace doz {

// The program's updater as the home reaches it; the updater binds itself at its start.
class Updater : public QObject {
public:
    using QObject::QObject;
    // Looks for a newer release.
    virtual QCoro::Task<> check() = 0;
    // Opens the release page, or starts the downloaded installer. A failure reaches the caller.
    virtual QCoro::Task<> apply() = 0;
};

class HomeState : public QObject, public StateConcern {
    Q_OBJECT
public:
    explicit HomeState(AppState &app) : StateConcern(app) {}

    HomeTab tab() const;
    void setTab(HomeTab tab);
    // Shows another section with the folder last selected there; the shown one does nothing.
    void selectTab(HomeTab tab);
    // The folder selected in the shown section (none: all chats), and the last one of each section.
    std::optional<qint64> selectedFolder() const;
    std::optional<qint64> tabFolder(HomeTab tab) const;
    // Selects a folder (none: all chats) in the shown section and remembers it for that section.
    // The caller notifies.
    void setSelectedFolder(std::optional<qint64> folderId);
    // Forgets the selections of folders that are no longer held. The caller notifies.
    void dropGoneFolders(const QSet<qint64> &held);
    // Asks the home screen to open a chat; kept as the pending open while nobody listens, and a
    // request with the people section makes the chat a person chat for the client.
    void requestOpen(qint64 chatId, std::optional<qint64> at = {}, std::optional<HomeTab> section = {});
    // The pending open, taken by the home screen when it starts listening.
    std::optional<qint64> takePendingOpen();
    std::optional<qint64> pendingOpen() const;
    // The (chat, message) to jump to when that chat opens.
    std::optional<std::pair<qint64, qint64>> pendingJump() const;
    // Sets the jump on its own, without an open request (requestOpen sets it with one).
    void setPendingJump(std::optional<std::pair<qint64, qint64>> jump);
    // The pending jump's message when it is for this chat, taken (another chat's stays).
    std::optional<qint64> takePendingJump(qint64 chatId);
    // The section asked for with the chat's open request, taken while opening it.
    std::optional<HomeTab> takePendingTab(qint64 chatId);
    // Asks for the settings panel; nothing while signed out.
    void requestSettings();

    // The client's own updates, as the updater feeds them (it outlives sessions).
    const SelfUpdate &selfUpdate() const { return _selfUpdate; }
    // The updater's news: stored, and the state notifies when anything changed.
    void _sawUpdate(SelfUpdate update);
    // The newest release the service named is newer than the running one.
    bool updateAvailable() const;
    // Opens the release page, or starts the downloaded installer. A failure reaches the caller.
    // Without an updater there is nothing to do.
    QCoro::Task<> applyUpdate();
    bool canApplyUpdate() const { return bool(_updater); }
    // Asks the updater to look for a newer release (nothing until one is bound).
    QCoro::Task<> checkForUpdate();
    void bindUpdater(Updater *updater) { _updater = updater; }
    int updateChecks = 0; // checks asked (tests, diagnostics)

    // Publishes a note for the in-app banner (the desktop side decides which messages get one).
    void publishInAppNote(const InAppNote &note) { emit inAppNotes(note); }

signals:
    // The shown section or its selected folder changed.
    void selectionChanged();
    // The main window is to be shown, raised and activated (the desktop side does it).
    void frontAsked();
    void openRequests(qint64 chatId);
    void settingsRequests();
    void inAppNotes(const doz::InAppNote &note);

private:
    QPointer<Updater> _updater;
    SelfUpdate _selfUpdate;

    // The session's part: the shown section, the open requests and the folder selections.
    struct Fields;
    Fields &_s();
    const Fields &_s() const;
};

} // namespace doz
