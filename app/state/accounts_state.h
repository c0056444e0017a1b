#pragma once

// The accounts concern: cards remembered on this device, quick sign-in key bookkeeping, account
// deletion, password change and the bots' consent records.

#include "accounts/quick_keys.h"
#include "accounts/remembered_account.h"
#include "base/serial_chain.h"
#include "state/concern.h"

#include <QJsonObject>
#include <QList>
#include <QSet>
#include <QString>

#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

namespace doz {

struct Account;
struct BotInfo;
struct ConsentRecords;
struct Member;
class RememberedBook;

// What account deletion and the consents ask of other features: the state's own parts unless a
// test puts in its own.
class AccountParts {
public:
    explicit AccountParts(AppState &app) : _app(app) {}
    virtual ~AccountParts() = default;
    // Removes the account's voice outbox entries, retries and clips (the voice queue's).
    virtual QCoro::Task<> eraseVoiceAccount(qint64 userId);
    // Owed drafts: whether any are held, and the write of the account's unsent-drafts record (with
    // erase: an empty one, the held drafts forgotten too), awaited to its end.
    virtual bool holdsOwed() const;
    virtual QCoro::Task<> keepOwed(bool erase);
    // Forgets the device's push registration; nothing without a push channel.
    virtual QCoro::Task<> forgetToken();
    // The bot directory's record of a chat, for the bot members of a group; none without one.
    virtual std::optional<BotInfo> botInfo(qint64 chatId) const;

protected:
    AppState &_app;
};

class AccountsState : public StateConcern {

public:
    explicit AccountsState(AppState &app);

    static constexpr qint64 kConsentWaitMs = 5000;

    // This origin's cards, newest first, at most five. They belong to the device, not to a
    // session: signing out leaves them for the sign-in screen.
    const QList<RememberedAccount> &remembered() const { return _remembered; }

    // The current origin's remembered cards from the device (bounded); boot waits for it.
    QCoro::Task<> loadRemembered();
    // After a sign-in or sign-up: keeps or forgets the account's card as the remember flag says.
    void _remember(const Account &account);
    // The signed-in user's profile changed on the server: the card follows.
    QCoro::Task<> _rememberChanged(Account account);
    QCoro::Task<> forgetRemembered(qint64 userId);
    QCoro::Task<> loadQuickKind();
    QCoro::Task<> _loadQuickLater();
    // After a password sign-in: deletes on the server the user's quick keys of forgotten cards.
    QCoro::Task<> _dropStaleQuickKeys(qint64 userId);
    // The book of the home origin on the device's secure store.
    RememberedBook _rememberedBook() const;
    // The origin text of the home client: scheme, "://", host and a port other than the default.
    QString _homeOrigin() const;
    // The memory list with the card first and without the other cards of its user (or, with no
    // card, without the cards of `without`); listeners are not told.
    void _rememberHere(std::optional<RememberedAccount> card, std::optional<qint64> without = std::nullopt);
    // The signed-in user's card, if remembered.
    std::optional<RememberedAccount> _myCard() const;

    // Quick sign-in is never offered: the device key store has no ability.
    QuickKind quickKind = QuickKind::none;
    QuickKeyStore *_quickKeys = &quickKey();
    QString quickLabel() const { return {}; }
    bool quickSwitchShown() const { return false; }
    bool offerQuick() const { return false; }
    std::optional<RememberedAccount> takeAutoQuick() { return std::nullopt; }
    // Replaces the card's quick key id in memory and (not waited for) in the book.
    void _quickCardKey(qint64 userId, const QString &keyId);
    // Adds the key id to the user's stale ids (or removes it); changes apply one at a time.
    QCoro::Task<> _quickStale(qint64 userId, QString keyId, bool remove = false);
    // A JSON object record read within 3 s: none when the read failed, timed out or the text does
    // not decode; empty for a missing value or one that is no object.
    QCoro::Task<std::optional<QJsonObject>> _readJsonMapOrNull(QString key);
    QCoro::Task<QJsonObject> _readJsonMap(QString key); // empty instead of none

    // Deletes the account (a sign-out action) and what this device keeps of it; a refused
    // deletion (wrong password) throws the server's error and leaves everything as it was.
    QCoro::Task<> deleteAccount(QString password);
    QCoro::Task<> _deleteAccount(QString password);
    QCoro::Task<> changePassword(QString current, QString next);
    // Stores the account's about text as given (untrimmed); the signed-in account takes the
    // server's stored text when the same account is still signed in. Failures reach the caller.
    QCoro::Task<> saveAbout(QString text);
    // Whether a bot chat needs the user's consent before the bot may read messages. Never fails:
    // a server that does not answer in 5 s counts as no consent needed, asked again next time.
    QCoro::Task<bool> consentNeeded(qint64 chatId);
    // The group's bots that still need consent (empty when none, or when the server does not answer).
    QCoro::Task<QList<Member>> groupConsentNeeded(qint64 groupChatId);
    QCoro::Task<> giveConsent(qint64 chatId);
    QCoro::Task<> giveGroupConsent(qint64 groupChatId, QList<Member> members);
    // A request to the bot chat failed with "consent_required": ask before the next message.
    void forgetConsent(qint64 chatId);
    // This session's consent records (a new session starts them empty).
    ConsentRecords &_consents();

    // The parts of other features that deletion and the consents call.
    void _useParts(std::unique_ptr<AccountParts> parts) { _parts = std::move(parts); }

    // The concern's own data: the concerns use it, and tests arrange it.
    QList<RememberedAccount> _remembered;
    QSet<qint64> _quickLater; // users of this origin who put off a quick sign-in offer
    bool _quickLaterLoaded = false;
    SerialChain _staleChanges;

private:
    // The session's part: what the server said this session about bots reading messages.
    struct Fields;

private:
    std::unique_ptr<AccountParts> _parts;
};

} // namespace doz
