#pragma once

// The people concern: the operations on the book of chat partners that concern persons. A
// person's record is refreshed (at most once a minute) when the person's chat opens; contacts are
// added, renamed and removed on the server and merged into the book; two stranger tests hold media
// and link previews from unknown people back; a profile link opens the person's chat; a chat whose
// history the server changed is reloaded.

// Qt first: moc reads this header and parses the standard library's concepts only after Qt's own.
#include <QObject>
#include <QString>

#include "state/concern.h"

#include <qcoro/qcorotask.h>

namespace doz {

struct BotInfo;
struct ChatFile;
struct PersonInfo;

class PeopleState : public QObject, public StateConcern {
    Q_OBJECT
public:
    explicit PeopleState(AppState &app);

    static constexpr qint64 kPersonRefreshMs = 60'000;

    // Raised by one at every contact change; the calls section's contact list reloads on it.
    qint64 contactsVersion() const;
    void contactsChanged();

    // Fetches the person of a person chat again by user name, at most once in 60 s per chat;
    // failures change nothing.
    QCoro::Task<> _refreshPerson(qint64 chatId);
    // A person the book already holds as a person takes this newer record.
    void rememberPerson(const PersonInfo &person);
    // Finds the person by user name, adds them to the book when unknown and asks the home screen
    // to open their chat. A missing person is the ApiException "Không tìm thấy người này.".
    QCoro::Task<> openPersonLink(QString username);
    // The book's record of the person's chat; a person the book does not know yet is stored first
    // (which marks the id as a person chat), so that their chat opens with name and avatar.
    BotInfo personChat(const PersonInfo &person);

    // Contact changes: the server's answer is merged into the book; ApiExceptions reach the caller
    // and change nothing.
    QCoro::Task<> addContact(qint64 accountId);
    QCoro::Task<> renameContact(qint64 accountId, QString alias);
    QCoro::Task<> removeContact(qint64 accountId);

    // A fresh record of a person: known chats and people, the chat row (keeping its last message,
    // reads and clearing time) and, when fresh, the avatar book.
    void _personSeen(const BotInfo &person, bool fresh = false);

    // The book knows the chat's person fully and the person is no stranger.
    bool _knownNotStranger(qint64 chatId) const;
    // A picture or video a stranger sent that stays behind a tap.
    bool heldFromStranger(qint64 chatId, const ChatFile &file) const;
    // A person chat whose person is a stranger or not fully known: no link previews.
    bool strangerOrUnknown(qint64 chatId) const;

    // The server changed the chat's history: the stored copy and deletion marks go, the chat is
    // opened again (or its window dropped when not opened) and the origin's chat list fetched.
    QCoro::Task<> _reloadPersonChat(qint64 chatId, QString origin);

signals:
    // A fresh record of the person (name, avatar, user name) came.
    void personChanged(qint64 userId);
    // A contact was added, renamed or removed.
    void contactListChanged();

private:
    // The context of this concern's connections to the signals of lower concerns: they end with it.
    QObject _links;
    // The merge of a contact answer: the book's record (else the server's) as a contact.
    void _sawContact(qint64 accountId, const PersonInfo &contact);
    // The session's part: when each person was last refreshed, and the contacts' version.
    struct Fields;
    Fields &_s();
    const Fields &_s() const;
};

} // namespace doz
