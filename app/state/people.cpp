/*
 * Turns what the server says about persons into records in the book of chat partners and tells the
 * rest of the application. Refreshes, remembered records and contact changes meet in _personSeen,
 * which updates the chats, the known person ids and the cache before it signals; a person met for
 * the first time goes through learnPartner instead. The stranger tests only read the book.
 * Requests take a session guard before they wait and test it before they touch state, so an answer
 * that outlives its session is dropped. The refresh times and the contacts' version belong to the
 * session, not to this object.
 */
#include "state/people.h"

#include "api/api.h"
#include "api/api_exception.h"
#include "avatars/avatar_book.h"
#include "base/detach.h"
#include "models/chat_file.h"
#include "models/chat_summary.h"
#include "state/chat_list_state.h"
#include "state/chats_state.h"
#include "state/home_state.h"
#include "state/session.h"
#include "state/state.h"
#include "state/store_binding.h"
#include "store/store_recorder.h"

#include <QDateTime>
#include <QHash>
#include <QJsonObject>

#include <exception>

namespace doz {

namespace {

// The person's JSON form is the bridge between the two types, so a field missing from toJson is
// lost in the book's entry.
BotInfo personEntry(const PersonInfo &person)
{
    return BotInfo::fromPerson(person.toJson());
}

} // namespace

struct PeopleState::Fields {
    QHash<qint64, QDateTime> personCheckedAt; // chat id -> local time its person's last refresh began
    qint64 contactsVersion = 0;
};

// Looked up again at each call: after a co_await the current session may be another one, so test
// the guard before using this, and keep no reference to a part across a wait.
PeopleState::Fields &PeopleState::_s()
{
    return _app.current().part<Fields>();
}

const PeopleState::Fields &PeopleState::_s() const
{
    return _app.current().part<Fields>();
}

qint64 PeopleState::contactsVersion() const
{
    return _s().contactsVersion;
}

void PeopleState::contactsChanged()
{
    // Raised before the signal, so that a listener reading contactsVersion() already gets the new
    // number.
    ++_s().contactsVersion;
    emit contactListChanged();
    _app.notifyListeners();
}

void PeopleState::_personSeen(const BotInfo &person, bool fresh)
{
    // The memo is cleared and the chats are updated before personChanged and notifyListeners, so
    // listeners that read back find the new record.
    _app.chatList()._memo().clear();
    _app.chatsState()._personChanged(person);
    if (person.isPerson)
        _app.api->people->insert(person.id);
    // The contact merges pass fresh as false: their record may be the book's own older copy, whose
    // avatar must not be taught to the avatar book as news.
    if (fresh && person.isPerson)
        AvatarBook::instance().learn(person.id, person.avatar);
    _app.storeBinding()._scheduleCacheWrite();
    emit personChanged(person.id);
    _app.notifyListeners();
}

// ---- Refreshing a person ------------------------------------------------------------------------

PeopleState::PeopleState(AppState &app) : StateConcern(app)
{
    QObject::connect(&_app.chatsState(), &ChatsState::personRefreshAsked, &_links,
                     [this](qint64 chatId) { detach(_refreshPerson(chatId), "person refresh"); });
}

// The 60 s run from the start of the last attempt: after one at 12:00:00 a call at 12:00:59
// returns at once, and one at 12:01:00 asks again. Deleted persons and those without a user name
// are skipped, since the request goes by user name.
QCoro::Task<> PeopleState::_refreshPerson(qint64 chatId)
{
    const std::optional<BotInfo> entry = _app.chatsState().bots().get(chatId);
    if (!entry || !entry->person || entry->person->deleted || entry->person->username.isEmpty())
        co_return;
    const QDateTime now = _app._clock();
    // This reference into the session's part is used only before the co_await below.
    QHash<qint64, QDateTime> &checkedAt = _s().personCheckedAt;
    const auto checked = checkedAt.constFind(chatId);
    if (checked != checkedAt.cend() && checked->msecsTo(now) < kPersonRefreshMs)
        co_return;
    // Recorded before the request: a failed attempt waits its minute too.
    checkedAt.insert(chatId, now);
    const auto check = _app.guard(SessionGuard::account);
    PersonInfo fetched;
    try {
        auto request = _app.api->person(entry->person->username);
        fetched = co_await std::move(request);
    } catch (...) {
        co_return;
    }
    // The user name may belong to someone else by now.
    if (!check || fetched.id != chatId)
        co_return;
    _personSeen(personEntry(fetched), true);
}

// Only updates: a person the book lacks, or holds as something other than a person, is left alone,
// so a passing record adds no chat partner.
void PeopleState::rememberPerson(const PersonInfo &person)
{
    const std::optional<BotInfo> entry = _app.chatsState().bots().get(person.id);
    if (!entry || !entry->isPerson)
        return;
    _personSeen(personEntry(person), true);
}

// A failed request throws to the caller before anything is stored or opened.
QCoro::Task<> PeopleState::openPersonLink(QString username)
{
    const auto check = _app.guard(SessionGuard::account);
    auto request = _app.api->person(std::move(username));
    const PersonInfo person = co_await std::move(request);
    if (!check)
        co_return;
    // The user's own id is not learned as a partner, and a known entry is not overwritten by the
    // fetched one; the chat is opened in both cases.
    const bool own = _app.user() && _app.user()->id == person.id;
    ChatsState &chats = _app.chatsState();
    if (!own && !chats.bots().contains(person.id))
        chats.learnPartner(personEntry(person));
    _app.home().requestOpen(person.id);
}

BotInfo PeopleState::personChat(const PersonInfo &person)
{
    ChatsState &chats = _app.chatsState();
    if (const std::optional<BotInfo> known = chats.bots().get(person.id))
        return *known;
    BotInfo entry = personEntry(person);
    chats.learnPartner(entry);
    return entry;
}

// ---- Contacts -----------------------------------------------------------------------------------

void PeopleState::_sawContact(qint64 accountId, const PersonInfo &contact)
{
    // The book's record wins over the answer, which supplies just the alias; the answer is used
    // whole only when the book has no person. Clearing stranger and partial makes
    // _knownNotStranger true, so media held back in this chat are released.
    const std::optional<BotInfo> entry = _app.chatsState().bots().get(accountId);
    PersonInfo merged = entry && entry->person ? *entry->person : contact;
    merged.contact = true;
    merged.stranger = false;
    merged.partial = false;
    merged.alias = contact.alias;
    _personSeen(personEntry(merged), false);
}

QCoro::Task<> PeopleState::addContact(qint64 accountId)
{
    const auto check = _app.guard(SessionGuard::account);
    auto request = _app.api->putContact(accountId);
    const PersonInfo contact = co_await std::move(request);
    if (!check)
        co_return;
    // The record is merged before contactsChanged(), so a contact list that reloads on the signal
    // finds the book up to date.
    _sawContact(accountId, contact);
    contactsChanged();
}

QCoro::Task<> PeopleState::renameContact(qint64 accountId, QString alias)
{
    const auto check = _app.guard(SessionGuard::account);
    auto request = _app.api->putContact(accountId, alias.trimmed());
    const PersonInfo contact = co_await std::move(request);
    if (!check)
        co_return;
    _sawContact(accountId, contact);
    contactsChanged();
}

QCoro::Task<> PeopleState::removeContact(qint64 accountId)
{
    const auto check = _app.guard(SessionGuard::account);
    auto request = _app.api->deleteContact(accountId);
    co_await std::move(request);
    if (!check)
        co_return;
    // The deletion brings no record back, so the book's copy is edited. Its stranger flag stays as
    // it was: removing a contact does not by itself hold their media back.
    const std::optional<BotInfo> entry = _app.chatsState().bots().get(accountId);
    if (entry && entry->person) {
        PersonInfo person = *entry->person;
        person.contact = false;
        person.alias.clear();
        _personSeen(personEntry(person), false);
    }
    // Runs even when the book has no such person, because the server's contact list has changed
    // all the same.
    contactsChanged();
}

QCoro::Task<> AppState::addContact(qint64 chatId)
{
    auto added = _people->addContact(chatId);
    co_await std::move(added);
}

// ---- Strangers ----------------------------------------------------------------------------------

bool PeopleState::_knownNotStranger(qint64 chatId) const
{
    // Doubt counts as a stranger: no entry, an entry without a person and a partial record each
    // give false.
    const std::optional<BotInfo> entry = _app.chatsState().bots().get(chatId);
    return entry && entry->person && !entry->person->partial && !entry->person->stranger;
}

bool PeopleState::heldFromStranger(qint64 chatId, const ChatFile &file) const
{
    return file.fromStranger && !_knownNotStranger(chatId);
}

bool PeopleState::strangerOrUnknown(qint64 chatId) const
{
    const std::optional<BotInfo> entry = _app.chatsState().bots().get(chatId);
    // Without an entry, the client's set of person ids, which _personSeen also fills, decides. An
    // id found there but not in the book gives true, as nothing clears that person yet.
    const bool person = entry ? entry->isPerson : _app.api->isPerson(chatId);
    return person && !_knownNotStranger(chatId);
}

// ---- Reloading a chat ---------------------------------------------------------------------------

QCoro::Task<> PeopleState::_reloadPersonChat(qint64 chatId, QString origin)
{
    // The stored copy is wiped before the first wait. After it, a failed reopening does not stop
    // the list from being fetched, but a guard that no longer holds does.
    const auto check = _app.guard();
    // The stored history is no longer the server's: wiped, not clamped.
    _app.storeBinding().recorder().tooLong(chatId, origin, false);
    _app.storeBinding().forgetDeletedIn(chatId);
    ChatsState &chats = _app.chatsState();
    chats._summaryChanged(chatId);
    try {
        auto reopen = chats._reloadOrDropWindow(chatId);
        co_await std::move(reopen);
    } catch (...) {
        // The conversation shows its own retry; the reload itself goes on.
    }
    if (!check)
        co_return;
    _app.notifyListeners();
    try {
        auto lists = chats.refreshChats(origin);
        co_await std::move(lists);
    } catch (...) {
    }
}

} // namespace doz
