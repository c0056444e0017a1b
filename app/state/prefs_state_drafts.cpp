// Drafts: each chat's text left in its composer. Person and bot chats' drafts go to the server (one
// upload after another); one that did not land is owed, kept in the unsent-drafts store with the
// server text it was made from, joined with the server's when its preferences come back, and sent
// again later. Group drafts stay in that store on this device.

#include "state/prefs_state.h"

#include "api/api.h"
#include "api/api_exception.h"
#include "base/detach.h"
#include "base/pending.h"
#include "drafts/unsent_drafts.h"
#include "models/chat_message.h"
#include "models/user_settings.h"
#include "state/chat_list_state.h"
#include "state/prefs_state_fields.h"
#include "state/state.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QMetaObject>
#include <QPointer>

#include <vector>

namespace doz {

// An edit changes the shown draft first, then an upload waits its turn, and the outcome moves the
// chat in or out of the owed table. Each owed entry pairs the last text shared with the server and
// this device's own text, which is what lets a later join tell an addition from a conflict.
// Uploads and store writes run on two separate chains, so each kind keeps its own order. Server
// preferences pass through the join before they replace the shown ones, and only then is a send of
// the owed drafts started. Code that resumes after a wait checks that the app and account are
// still the same before touching session state.
PrefsState::PrefsState(AppState &app) : StateConcern(app), _unsent(unsentDraftStore()) {}

PrefsState::~PrefsState() = default;

QString PrefsState::draftFor(qint64 chatId) const
{
    return _s()._prefs.drafts.value(chatId);
}

// An empty text removes the entry, so draftFor answers the same for a cleared chat as for one that
// never had a draft.
void PrefsState::_setDraft(qint64 chatId, const QString &text)
{
    if (text.isEmpty())
        _s()._prefs.drafts.remove(chatId);
    else
        _s()._prefs.drafts.insert(chatId, text);
    emit prefsChanged();
}

// A three-way merge in which the server's text comes first. With base "a", owed "a\nb" and server
// "a\nc", the common "a\n" is cut from the owed text and the result is "a\nc\nb". A server text
// equal to the base means nobody else wrote, so the owed text wins whole, even when it is empty.
QString PrefsState::_joinDraft(const QString &server, const QString &owed, const QString &base)
{
    if (server == base || server == owed)
        return owed;
    // What this device added after the common text, when it wrote below it.
    QString rest = owed;
    const QString below = base + QLatin1Char('\n');
    if (!base.isEmpty() && rest.startsWith(below))
        rest = rest.mid(below.size());
    // Nothing new to add: the rest is blank, or the server already ends with it. This keeps a
    // repeated join from appending the same lines twice. A draft cleared here but changed on the
    // server also ends up as the server's text.
    if (rest.trimmed().isEmpty() || rest == server || server.endsWith(QLatin1Char('\n') + rest))
        return server;
    if (server.trimmed().isEmpty())
        return rest;
    return server + QLatin1Char('\n') + rest;
}

// ---- Saving ---------------------------------------------------------------------------------------

QCoro::Task<bool> PrefsState::saveDraft(qint64 chatId, QString text, bool deferNotification)
{
    return _saveDraft(chatId, std::move(text), deferNotification);
}

void PrefsState::_tell(bool deferred)
{
    if (!deferred) {
        _app.notifyListeners();
        return;
    }
    // The queued call may run after the state is gone or disposed, so it holds a guarded pointer
    // and checks both.
    QPointer<AppState> app(&_app);
    QMetaObject::invokeMethod(
        &_app,
        [app] {
            if (app && !app->disposed())
                app->notifyListeners();
        },
        Qt::QueuedConnection);
}

// Returns true only when the server has the text. A group chat therefore gives false even though
// its draft was stored, and an unchanged text gives true only if it is not still owed.
QCoro::Task<bool> PrefsState::_saveDraft(qint64 chatId, QString text, bool deferNotification)
{
    if (text.trimmed().isEmpty())
        text.clear();
    // Taken before _setDraft overwrites it, because the upload needs the previous text as its base
    // if it fails.
    const QString old = draftFor(chatId);
    auto &owed = _s()._owedDrafts;
    if (text == old)
        co_return !isGroupChat(chatId) && !owed.contains(chatId);
    _setDraft(chatId, text);
    _tell(deferNotification);
    if (isGroupChat(chatId)) {
        _keepOwed();
        auto written = _owedWritten();
        co_await written;
        co_return false;
    }
    // An already owed chat keeps its old base and takes only the new text. It is stored before the
    // upload starts, so the edit is on its way to the device whatever the network does.
    if (auto entry = owed.find(chatId); entry != owed.end()) {
        entry->second = text;
        _keepOwed();
    }
    auto upload = _upload(chatId, text, old);
    co_return co_await upload;
}

QCoro::Task<bool> PrefsState::_upload(qint64 chatId, QString text, QString base)
{
    QPointer<AppState> app(&_app);
    // The account at the start of the upload. A result that arrives after a switch to another
    // account must not change that account's drafts.
    const std::optional<qint64> user = _app.user() ? std::optional(_app.user()->id) : std::nullopt;
    const auto sameUser = [&app, user] { return app && app->user() && user && app->user()->id == *user; };
    // Remembers the write count, so the end can tell whether a store write was queued in the
    // meantime and wait for it before returning.
    const int writes = _owedWrites;
    bool landed = false;
    {
        // The turn is taken before the first suspension, so uploads go out in the order they were
        // called and an older text cannot overwrite a newer one on the server. The block destroys
        // the turn before the wait for the store below.
        SerialChain::Turn turn = _uploadChain.take();
        auto previous = turn.wait();
        co_await previous;
        if (!app)
            co_return false;
        try {
            auto put = _app.api->saveDraft(chatId, text);
            co_await put;
            landed = true;
            if (sameUser())
                _draftLanded(chatId, text);
        } catch (...) {
            if (sameUser())
                _draftFailed(chatId, base, std::current_exception());
        }
    }
    if (!app)
        co_return landed;
    if (_owedWrites != writes) {
        auto written = _owedWritten();
        co_await written;
    }
    co_return landed;
}

// The user may have typed on while the upload ran. If "a" landed and the composer now holds "ab",
// the entry becomes {"a", "ab"}: still owed, but with the landed text as its new base.
void PrefsState::_draftLanded(qint64 chatId, const QString &sent)
{
    auto &owed = _s()._owedDrafts;
    const auto entry = owed.find(chatId);
    if (entry == owed.end() || !_app.user())
        return;
    const QString current = draftFor(chatId);
    if (current == sent)
        owed.erase(entry);
    else
        *entry = {sent, current};
    _s()._refusedDrafts.remove(chatId);
    _keepOwed();
}

void PrefsState::_draftFailed(qint64 chatId, const QString &base, std::exception_ptr error)
{
    if (!_app.user())
        return;
    auto &owed = _s()._owedDrafts;
    // Stays empty for errors that are not ApiException; those count as a plain failure and leave
    // the draft owed.
    std::optional<int> status;
    try {
        std::rethrow_exception(error);
    } catch (const ApiException &e) {
        status = e.status;
    } catch (...) {
    }
    if (status == 404) {
        // The chat is gone: nothing is left to send the draft to.
        _s()._refusedDrafts.remove(chatId);
        if (owed.remove(chatId))
            _keepOwed();
        return;
    }
    const auto entry = owed.constFind(chatId);
    // An existing base wins over the one passed in. If the server has "a" and the edits "b" and
    // "c" both fail, the second upload passes "b" as its base, but the server never took "b", so
    // "a" must stay.
    const QString kept = entry != owed.cend() ? entry->first : base;
    owed.insert(chatId, {kept, draftFor(chatId)});
    // Refused as it stands: it stays owed, so a later merge cannot put the server's text over it,
    // but goes again only once the user changed it.
    if (status == 400 || status == 413)
        _s()._refusedDrafts.insert(chatId, draftFor(chatId));
    _keepOwed();
}

// ---- The unsent-drafts store ----------------------------------------------------------------------

namespace {

// A missing, malformed or non-object text reads as an empty root, so the next write replaces it.
QJsonObject decodedRoot(const std::optional<QString> &text)
{
    if (!text)
        return {};
    const QJsonDocument doc = QJsonDocument::fromJson(text->toUtf8());
    return doc.isObject() ? doc.object() : QJsonObject();
}

// Reads, changes and writes back the whole store within one turn, so overlapping writes cannot
// lose each other's changes and other accounts' entries survive. It takes its arguments by value
// and shares the store, so it does not depend on the PrefsState that started it.
QCoro::Task<> writeAccount(std::shared_ptr<UnsentDraftStore> store, SerialChain::Turn turn, QString user,
                           QJsonObject mine)
{
    auto previous = turn.wait();
    co_await previous;
    try {
        auto read = store->read();
        QJsonObject root = decodedRoot(co_await read);
        if (mine.isEmpty())
            root.remove(user);
        else
            root.insert(user, mine);
        const QString text = root.isEmpty() ? QString()
                                            : QString::fromUtf8(QJsonDocument(root).toJson(QJsonDocument::Compact));
        auto write = store->write(text);
        co_await write;
    } catch (...) {
        // The next write starts again from the state.
    }
}

} // namespace

// Snapshots the account's owed and group drafts and queues them for writing. Group entries carry a
// text but no base, since they are never joined. With erase set the snapshot stays empty, which
// makes the write remove the account's entry.
void PrefsState::_keepOwed(bool erase)
{
    if (!_app.user())
        return;
    QJsonObject mine;
    if (!erase) {
        const auto &owed = _s()._owedDrafts;
        for (auto it = owed.cbegin(); it != owed.cend(); ++it)
            mine.insert(QString::number(it.key()),
                        QJsonObject{{QStringLiteral("text"), it->second}, {QStringLiteral("base"), it->first}});
        const auto &drafts = _s()._prefs.drafts;
        for (auto it = drafts.cbegin(); it != drafts.cend(); ++it) {
            if (isGroupChat(it.key()))
                mine.insert(QString::number(it.key()), QJsonObject{{QStringLiteral("text"), it.value()}});
        }
    }
    // Counted before the write starts, because _upload compares this number to learn that there is
    // something to wait for.
    ++_owedWrites;
    detach(writeAccount(_unsent, _owedChain.take(), QString::number(_app.user()->id), mine), "unsent drafts write");
}

QCoro::Task<> PrefsState::_owedWritten()
{
    auto idle = _owedChain.idle();
    co_await idle;
}

bool PrefsState::_holdsOwed() const
{
    return !_s()._owedDrafts.isEmpty();
}

const PrefsState::OwedDrafts &PrefsState::owedDrafts() const
{
    return _s()._owedDrafts;
}

// This setter and the two below change only the table in memory; they queue no store write and
// leave the shown drafts as they are.
void PrefsState::setOwedDrafts(OwedDrafts owed)
{
    _s()._owedDrafts = std::move(owed);
}

void PrefsState::oweDraft(qint64 chatId, const QString &base, const QString &own)
{
    _s()._owedDrafts.insert(chatId, {base, own});
}

void PrefsState::dropOwed(qint64 chatId)
{
    _s()._owedDrafts.remove(chatId);
}

QCoro::Task<> PrefsState::_loadOwed()
{
    if (!_app.user())
        co_return;
    const qint64 user = _app.user()->id;
    auto check = _app.guard(SessionGuard::account);
    std::shared_ptr<UnsentDraftStore> store = _unsent;
    QJsonObject root;
    try {
        auto read = store->read();
        root = decodedRoot(co_await read);
    } catch (...) {
        co_return;
    }
    // The read suspended, so the session may have ended or changed account; the entries belong to
    // the user captured above.
    if (!check || _app.disposed() || !_app.user() || _app.user()->id != user)
        co_return;
    const QJsonValue account = root.value(QString::number(user));
    if (!account.isObject())
        co_return;
    const QJsonObject mine = account.toObject();
    auto &owed = _s()._owedDrafts;
    const bool applied = _s()._prefsLoaded;
    bool took = false;
    for (auto it = mine.constBegin(); it != mine.constEnd(); ++it) {
        bool ok = false;
        const qint64 chat = it.key().toLongLong(&ok);
        // An entry already in memory is newer than the stored one and is kept.
        if (!ok || !it.value().isObject() || owed.contains(chat))
            continue;
        const QJsonObject entry = it.value().toObject();
        const QString text = entry.value(QLatin1String("text")).toString();
        if (isGroupChat(chat)) {
            if (!_s()._prefs.drafts.contains(chat) && !text.trimmed().isEmpty()) {
                _s()._prefs.drafts.insert(chat, text);
                took = true;
            }
            continue;
        }
        // An empty text is taken too: it stands for a draft the user cleared and the server has
        // not yet been told about.
        owed.insert(chat, {entry.value(QLatin1String("base")).toString(), text});
        took = true;
        // Before the server's preferences arrive the stored text is shown as it is. Afterwards it
        // has to be joined with the server's drafts, which is done once below for all entries.
        if (!applied)
            _setDraft(chat, text);
    }
    if (!took)
        co_return;
    if (applied) {
        Prefs prefs = _s()._prefs;
        _joinOwed(prefs);
        _s()._prefs = std::move(prefs);
    }
    emit prefsChanged();
    _app.notifyListeners();
}

// ---- Joining with the server's preferences -----------------------------------------------------------

void PrefsState::_joinOwed(Prefs &prefs)
{
    // Starts from the server's drafts and adds the group drafts held here, which _serverDrafts
    // never contains and which would otherwise vanish with the replacement.
    QHash<qint64, QString> drafts = _s()._serverDrafts;
    const auto &held = _s()._prefs.drafts;
    for (auto it = held.cbegin(); it != held.cend(); ++it) {
        if (isGroupChat(it.key()))
            drafts.insert(it.key(), it.value());
    }
    auto &owed = _s()._owedDrafts;
    // Noted before the loop, which may settle every entry; the store must be rewritten in that
    // case as well.
    const bool any = !owed.isEmpty();
    // A copy is walked because the loop inserts into and removes from the table itself.
    const auto copy = owed;
    for (auto it = copy.cbegin(); it != copy.cend(); ++it) {
        const QString theirs = _s()._serverDrafts.value(it.key());
        const QString merged = _joinDraft(theirs, it->second, it->first);
        if (merged == theirs)
            owed.remove(it.key());
        else
            owed.insert(it.key(), {theirs, merged});
        drafts.insert(it.key(), merged);
    }
    if (any) {
        _keepOwed();
        // A cleared draft stays owed with an empty text, but must not appear as an entry among the
        // shown drafts.
        drafts.removeIf([](const auto &entry) { return entry.value().isEmpty(); });
    }
    prefs.drafts = std::move(drafts);
}

void PrefsState::_takeServerPrefs(Prefs prefs)
{
    // Device voice keys the server now holds go.
    _pruneVoiceLocal(prefs.settings);
    QHash<qint64, QString> theirs;
    for (auto it = prefs.drafts.cbegin(); it != prefs.drafts.cend(); ++it) {
        if (!isGroupChat(it.key()) && !it.value().isEmpty())
            theirs.insert(it.key(), it.value());
    }
    // Set before the join, which reads the server's texts from here and not from its argument.
    _s()._serverDrafts = std::move(theirs);
    _joinOwed(prefs);
    setPrefs(std::move(prefs));
    _s()._prefsLoaded = true;
    // A send already under way handles the owed drafts itself; starting another here could upload
    // the same ones twice.
    if (_owedSending == 0)
        detach(_sendOwed(), "owed drafts");
}

// ---- Sending what is owed -----------------------------------------------------------------------------

QCoro::Task<> PrefsState::sendOwed(bool ask, bool share)
{
    ++owedSends;
    auto send = _sendOwed(ask, share);
    co_await send;
}

QCoro::Task<> PrefsState::_sendOwed(bool ask, bool share)
{
    // With nothing owed there is no fetch either, even when ask is set.
    if (_s()._owedDrafts.isEmpty())
        co_return;
    const Pending work = Pending::of(_sendOwedNow(ask, share));
    auto bounded = work.settled(kOwedSendMs);
    co_await bounded;
}

QCoro::Task<> PrefsState::_sendOwedNow(bool ask, bool share)
{
    QPointer<AppState> app(&_app);
    auto check = _app.guard();
    ++_owedSending;
    // Lowers the count on every way out, exceptions included. The count lives in this object, so
    // it is touched only while the app still exists.
    struct Running {
        QPointer<AppState> app;
        int &count;
        ~Running()
        {
            if (app)
                --count;
        }
    } running{app, _owedSending};
    // A fetch comes first when asked for or when no preferences have arrived yet, so that owed
    // texts are joined before they go out. If it fails, the send goes on only when preferences
    // were loaded earlier.
    if (ask || !_s()._prefsLoaded) {
        try {
            auto load = loadPrefs(ask ? share : true);
            co_await load;
        } catch (...) {
        }
    }
    if (!app || _app.disposed() || !check || !_s()._prefsLoaded)
        co_return;
    std::vector<QCoro::Task<bool>> uploads;
    // Uploads change the owed table as they finish, so a copy is walked.
    const auto owed = _s()._owedDrafts;
    for (auto it = owed.cbegin(); it != owed.cend(); ++it) {
        const QString text = draftFor(it.key());
        const auto refused = _s()._refusedDrafts.constFind(it.key());
        if (refused != _s()._refusedDrafts.cend() && *refused == text)
            continue;
        // Each upload starts here and queues for its turn; the loop below only waits for the
        // results.
        uploads.push_back(_upload(it.key(), text, it->first));
    }
    for (QCoro::Task<bool> &upload : uploads)
        co_await upload;
}

// ---- A notification reply ------------------------------------------------------------------------------

QCoro::Task<bool> PrefsState::_keepReply(qint64 chatId, QString text)
{
    const QString draft = draftFor(chatId);
    QString next = draft;
    // The reply goes on a line of its own below an existing draft: "hi" and "ok" give "hi\nok".
    // Keeping the same reply again leaves the draft as it is.
    if (draft != text && !draft.endsWith(QLatin1Char('\n') + text))
        next = draft.trimmed().isEmpty() ? text : draft + QLatin1Char('\n') + text;
    auto save = _saveDraft(chatId, next);
    co_return co_await save;
}

} // namespace doz
