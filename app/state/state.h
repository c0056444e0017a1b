#pragma once

// AppState: the one application-wide state object. Every screen gets the same instance, reads it
// through its concerns' accessors, calls their operations and listens to the named signals of the
// concerns it shows (a chat's messages or summary, pins, plans, blocks, the account ...); `changed`
// is left for coarse session changes. It is made once by the program entry and lives as long as
// the process.
//
// Each concern (session, accounts, store binding, preferences, home navigation, origins, sync,
// chats, blocks) is a member object with its operations. What a signed-in session holds lives in
// one session object that the teardown replaces whole; only what outlives a session (the remembered
// cards, the device's stores, the pending sign-out) stays on the concerns themselves.

// Qt first: moc reads this header and parses the standard library's concepts only after Qt's own.
#include <QByteArray>
#include <QObject>
#include <QString>

#include "base/value_notifier.h"
#include "models/account.h"
#include "state/state_guard.h"

#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include <qcoro/qcorotask.h>

class QDateTime;

namespace doz {

class Api;
class LocalStore;
class DeviceFiles;
class ThemeController;
class AppearanceLink;
class Session;
class SessionState;
class AccountsState;
class StoreBinding;
class PrefsState;
class HomeState;
class OriginsState;
class ChatsState;
class BlocksState;
class BotsState;
class PeopleState;
class SyncState;
class LiveEvents;
class ChatListState;
class FilesState;
class FolderState;
class SendsState;
class TypingState;
class CallsState;
class UpdateState;
class SearchState;
class PlansState;
class GroupsState;
class NotifyState;
class VoiceState;
class VoiceChatsState;
class Downloads;
class DeviceCache;
class ShareLinksState;

// The language of the platform locale at start, "vi" or "en"; never changed afterwards. The
// language in force is appLanguage (l10n.h), which every change signal sets.
QString deviceLanguage();
void setDeviceLanguage(const QString &language);
// Start-up: both languages from the platform locale's language code ("vi_VN" and "vi" give "vi").
void chooseStartLanguage(const QString &localeName);

class AppState : public QObject {
    Q_OBJECT
public:
    AppState(Api *api, LocalStore *localStore, ThemeController *themeController, QObject *parent = nullptr);
    ~AppState() override;

    Api *const api;                         // the account's own origin ("")
    LocalStore *const _localStore;          // the device's secure key-value store
    ThemeController *const themeController; // the root view listens to it
    // The same controller as the state reaches it across the layer wall (none in data-side programs).
    AppearanceLink *appearance = nullptr;
    // Private device files for what must survive a restart but is no secret (unsent texts, upload
    // records, the avatar catalogue); none keeps that in the secure store (test runs).
    DeviceFiles *_deviceFiles = nullptr;
    std::function<QDateTime()> _clock; // local time; tests set a manual one

    // The running session: what the signed-in account holds, destroyed whole by the teardown.
    Session &current() const { return *_current; }

    // The concerns.
    // The sign-in concern: signing in and out, the boot, the teardown.
    SessionState &session() const { return *_sessionState; }
    AccountsState &accounts() const { return *_accounts; }
    StoreBinding &storeBinding() const { return *_storeBinding; }
    PrefsState &preferences() const { return *_preferences; }
    HomeState &home() const { return *_home; }
    OriginsState &origins() const { return *_origins; }
    SyncState &sync() const { return *_sync; }
    ChatsState &chatsState() const { return *_chatsState; }
    BlocksState &blocks() const { return *_blocks; }
    // Bots as chat partners: look-ups, button presses, member bots, renamed and deleted own bots.
    BotsState &botsState() const { return *_bots; }
    // Persons in the book: refreshes, contacts, strangers, profile links, chat reloads.
    PeopleState &people() const { return *_people; }
    LiveEvents &live() const { return *_live; }
    FilesState &files() const { return *_files; }
    // Sending: staged copies, the per-chat send chains, retries, edits, forwards and saves.
    SendsState &sends() const { return *_sends; }
    // What the other side of each chat is doing, and the account's own activity sent out.
    TypingState &typing() const { return *_typing; }
    // One-to-one calls and group call rooms, made while the account's features allow them.
    CallsState &calls() const { return *_calls; }
    // Message search: its sources, the search of one chat, gone hits and wired runs.
    SearchState &search() const { return *_search; }
    // Groups: create, join, find, read, change, leave and delete, and their members.
    GroupsState &groups() const { return *_groups; }
    // The account's share links as views need them, made at first read and kept outside the
    // session (a new owner empties it); disposed with the state object.
    ShareLinksState &shares();
    // The client's own updates, made on first read.
    UpdateState &updates();
    // The app's sound: the microphone and speaker registry and the count of the speaker's users.
    VoiceState &voice() const { return *_voice; }
    // The hands-free voice chat with a chat's assistant: who may start one, its start and its end.
    VoiceChatsState &voiceChats() const { return *_voiceChat; }
    // The desktop notification permission and the one-time question whether to allow them.
    NotifyState &notifications() const { return *_notifications; }
    // The chat-file downloads, made at first use: a file goes through the client registered for
    // it in files().fileApis, else its chat's home client.
    Downloads &downloads();
    bool _hasDownloads() const { return bool(_downloads); }
    // What this device keeps of the messages, for the settings: made with the state object over its
    // device store (the model that keeps nothing over the store that keeps nothing).
    DeviceCache &deviceCache() const { return *_deviceCache; }
    bool hasDeviceCache() const { return bool(_deviceCache); }
    // Makes the model again over the device store in use (a test put in a store of its own).
    void _makeDeviceCache();

    // The chat list: order and sections, the Saved chat, badges, pin and mute, reading a whole chat.
    // Its memo of derived values is emptied by every change signal.
    ChatListState &chatList() const { return *_chatList; }
    std::unique_ptr<ChatListState> _chatList;
    // The account's chat folders: the held snapshot, the queued writes, reordering, the folders and
    // badges of each section, the selected folder, folder-wide mute and read.
    FolderState &chatFolders() const { return *_chatFolders; }
    std::unique_ptr<FolderState> _chatFolders;
    // Bot chats' plans: held live, hidden from the pin bar and shown again, the folded sections.
    PlansState &plans() const { return *_plans; }
    std::unique_ptr<PlansState> _plans;

    // The session generation: moved only by the teardown, never reset.
    int generation() const { return _generation; }
    bool disposed() const { return _disposed; }
    const std::optional<Account> &user() const;
    void setUser(std::optional<Account> account);
    // The sign-in screen is the one the gate shows (the tray asks).
    bool signInShown() const;

    // A guard of the current session for a step that is about to wait.
    SessionGuard guard(SessionGuard::Need need = SessionGuard::session) { return SessionGuard(*this, need); }
    // A callback for a long-lived object (socket, sync driver, timer) that ignores every call
    // once the session it was made in has ended.
    template<typename F>
    auto guarded(F fn, SessionGuard::Need need = SessionGuard::session)
    {
        return [check = this->guard(need), fn = std::move(fn)](auto &&...args) {
            if (check)
                fn(std::forward<decltype(args)>(args)...);
        };
    }

    // Makes the person of a person chat (its id is the person's) a contact: people().addContact.
    QCoro::Task<> addContact(qint64 chatId);

    // Refreshes the preset avatar catalogue through the account's own origin; with ifStale only
    // when the catalogue in force is a day old or was never fetched. Never fails.
    QCoro::Task<> refreshAvatarCatalog(bool ifStale = false);
    // The one way the state records an account's new avatar key: the avatar book learns it, and
    // the signed-in account takes it when the id is its own (then the state notifies).
    void _sawAvatar(qint64 id, const QString &key);
    // The picture of a group (groupChatId), else of an own bot (botId), else of the account: a
    // preset, an uploaded PNG, or none. Each records the server's key through _sawAvatar and lets
    // the request's ApiException pass.
    QCoro::Task<> choosePresetAvatar(QString presetId, std::optional<qint64> botId = {},
                                     std::optional<qint64> groupChatId = {});
    QCoro::Task<> uploadAvatar(QByteArray png, std::optional<qint64> botId = {},
                               std::optional<qint64> groupChatId = {});
    QCoro::Task<> removeAvatar(std::optional<qint64> botId = {}, std::optional<qint64> groupChatId = {});

    // Keeps the UI language in step and tells the listeners.
    void notifyListeners();

    // The teardown's first step: the running session ends (its guards die) and the generation moves.
    void endSession();
    // The teardown's step: the ended session goes whole and a fresh one takes its place.
    void replaceSession();

signals:
    // A coarse change: signed in or out, the session replaced, the language switched, or a change
    // that no concern names yet. A screen follows a concern's own signal for what it shows of it.
    void changed();
    void notices(const QString &text);
    void warnings(const QString &text);
    // A fresh session took the ended one's place. What a concern keeps for the screens beyond a
    // session (a notifier they hold on to) starts over here; everything else went with the session.
    void sessionReplaced();
    // The signed-in account or one of its fields (name, avatar, privacy, features) changed.
    void userChanged();
    // The language in force, told at every notification (the desktop's tray menu and bridge show it).
    void languageInForce(const QString &language);

private:
    int _generation = 0;
    bool _disposed = false;
    // Before the concerns: the store binding's constructor asks whether a model exists yet.
    std::unique_ptr<DeviceCache> _deviceCache;
    std::unique_ptr<Session> _current;
    std::unique_ptr<SessionState> _sessionState;
    std::unique_ptr<AccountsState> _accounts;
    std::unique_ptr<StoreBinding> _storeBinding;
    std::unique_ptr<PrefsState> _preferences;
    std::unique_ptr<HomeState> _home;
    std::unique_ptr<OriginsState> _origins;
    std::unique_ptr<SyncState> _sync;
    std::unique_ptr<ChatsState> _chatsState;
    std::unique_ptr<BlocksState> _blocks;
    std::unique_ptr<BotsState> _bots;
    std::unique_ptr<PeopleState> _people;
    std::unique_ptr<LiveEvents> _live;
    std::unique_ptr<FilesState> _files;
    std::unique_ptr<TypingState> _typing;
    std::unique_ptr<CallsState> _calls;
    std::unique_ptr<SearchState> _search;
    std::unique_ptr<GroupsState> _groups;
    std::unique_ptr<VoiceState> _voice;
    std::unique_ptr<NotifyState> _notifications;
    std::unique_ptr<VoiceChatsState> _voiceChat;
    // Last, so that it goes first: its sends end before the parts they use.
    std::unique_ptr<SendsState> _sends;
    // After the sends: its jobs are cancelled first of all.
    std::unique_ptr<Downloads> _downloads;
    std::unique_ptr<ShareLinksState> _shares;
    UpdateState *_updates = nullptr; // a child
};

} // namespace doz
