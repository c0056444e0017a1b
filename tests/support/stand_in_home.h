#pragma once

// A seeded home for the stand-in program: about forty chats of every kind for one account (bots,
// people, groups with and without a bot member), some unread and one pinned, a few of them with a
// short conversation and one with ten thousand messages, each with its history, pictures among them, a few chat
// folders, the files the account stores on the server, a few pinned messages, and the preference and folder writes,
// deletions and clearings, pins, the Saved chat's summary
// marking a chat read and message search over its chats answered the way the server does, so that a local run shows a
// filled chat list, folders and chats to open. Texts, edits, forwards, saves and file batches the demo account sends
// are kept in its chats (the copies of forwarded files arrive a moment later, over the live socket), and the assistant
// bot (chat 200) shows that it is typing and then answers a text over the live socket, and has a plan of three groups
// of work in its pin bar. Voice messages are transcribed as for an account with "stt": a new one (and one asked
// again) is "pending" until its text comes as an edit over the live socket, and the account corrects its own. Other
// accounts see a fresh account's empty home. Tests script their own routes instead.
//
//   doz::test::StandInHome home(server, accounts, demoId);

#include "support/stand_in.h"
#include "support/stand_in_accounts.h"
#include "support/stand_in_deletions.h"
#include "support/stand_in_files.h"
#include "support/stand_in_folders.h"
#include "support/stand_in_messages.h"
#include "support/stand_in_plans.h"
#include "support/stand_in_seen.h"
#include "support/stand_in_shares.h"
#include "support/stand_in_search.h"
#include "support/stand_in_speech.h"
#include "support/stand_in_voices.h"
#include "support/stand_in_storage.h"
#include "support/stand_in_transcripts.h"
#include "support/stand_in_uploads.h"

#include <QHash>
#include <QJsonArray>
#include <QJsonObject>
#include <QList>
#include <QObject>
#include <QStringList>

#include <functional>
#include <memory>

namespace doz::test {

class StandInHome {
public:
    // How big the seeded home is, for measuring a large account: the list holds at least `chats`
    // chats (one-message bot chats fill it up after the seeded ones) and the long chat (260) holds
    // `messages` messages.
    struct Size {
        int chats = 0;
        int messages = 10'000;
    };
    StandInHome(StandIn &server, StandInAccounts &accounts, qint64 accountId)
        : StandInHome(server, accounts, accountId, Size{})
    {
    }
    StandInHome(StandIn &server, StandInAccounts &accounts, qint64 accountId, Size size);
    // The assistant works: its typing frames list its live jobs every few seconds (the program's
    // demo only; tests stay quiet).
    void runDemoWork() { _plans.runDemoWork(200, &_answers); }
    // The server's one chat-file store: the home's pictures and any file added to it.
    StandInFiles &files() { return _files; }
    // A group the account is in as the groups service reads it: a chat it came into goes on top of
    // the list without messages, a listed one takes the new record. And a chat it is no longer in.
    void putGroup(const QJsonObject &group);
    void dropChat(qint64 chatId);
    // The record of a person the account has a chat with, as its row carries it; empty: none.
    QJsonObject personRecord(qint64 personId) const;
    // The live room a group chat's row carries ("room"); an empty object: none.
    void setRoom(qint64 chatId, const QJsonObject &room);
    // The service's record of a group call in that room, as the newest message of a group chat.
    void addRoomRecord(qint64 chatId, const QString &roomId, const QString &text, qint64 secondsAgo);
    StandInUploads &uploads() { return _uploads; }
    // Told of every message the account sends, once kept (the program's people answer some).
    std::function<void(const QJsonObject &message)> onSent;
    // Reading aloud: any text message of the home reads one sentence a segment.
    StandInSpeech &speech() { return *_speech; }
    // The share links of the account's files (a new one is named after its file and dated now).
    StandInShares &shares() { return _shares; }

private:
    struct Chat {
        QString kind; // "bot", "person" or "group"
        QJsonObject record;
        QJsonArray messages; // oldest first
        qint64 unread = 0;
        QJsonObject room; // the group's live room; empty: none
        qint64 lastId() const;
    };
    void add(const QString &kind, const QJsonObject &record, const QStringList &lines, qint64 unread);
    // A picture message after a chat's last one, its file served by the home's file store.
    struct PictureShape {
        QString album; // the album the message belongs to; empty: none
        bool fromStranger = false;
        int width = 640;
        int height = 480;
    };
    void addPicture(qint64 chatId, const QString &fileId, quint32 rgb, const QString &caption, bool mine,
                    const PictureShape &shape);
    void addPicture(qint64 chatId, const QString &fileId, quint32 rgb, const QString &caption, bool mine)
    {
        addPicture(chatId, fileId, rgb, caption, mine, PictureShape{});
    }
    // A video message from the chat's side, served from the stand-in's media folder (nothing when the
    // file is not there); with streamedBytes > 0, seeded bytes that stop after a fifth of the file
    // instead (a download to watch and cancel, a video that cannot play).
    void addVideo(qint64 chatId, const QString &fileId, const QString &media, const QString &name, int width,
                  int height, qint64 streamedBytes = 0);
    // An unheard voice message from the chat's side, its clip served from the media folder (nothing
    // when the file is not there), with its transcript when one is given (asked again through the
    // transcript routes).
    void addVoice(qint64 chatId, const QString &fileId, const QString &media, qint64 durationMs,
                  const QList<int> &waveform, const QJsonObject &transcript = {});
    // The account listened to a voice message: kept on the message.
    Reply listened(const RecordedRequest &request);
    // A document message from the chat's side; streamedBytes > 0 serves seeded bytes that stop
    // after a fifth of the file (a download to watch and cancel), else the given bytes. Answers the
    // message's id.
    qint64 addDocument(qint64 chatId, const QString &fileId, const QString &name, const QByteArray &bytes,
                       const QString &album = QString(), qint64 streamedBytes = 0);
    // The seeded account's answer; another account gets the fresh account's, a request without a
    // session the refusal.
    Reply answer(const RecordedRequest &request, const std::function<Reply()> &seeded, const QJsonObject &fresh) const;
    QJsonObject prefsJson() const;
    Reply read(qint64 chatId);
    // Pages and windows of a chat's history as the server gives them.
    Reply history(const RecordedRequest &request) const;
    // The answer for a chat the account does not have: an empty chat with a person, else 404.
    static Reply unknownHistory(const RecordedRequest &request);
    static qint64 chatIdOf(const RecordedRequest &request);
    // A message the account sent: kept in its chat; the assistant answers a text a moment later.
    void sent(const QJsonObject &message);
    // A message of a chat replaced by its changed copy.
    void keep(const QJsonObject &message);
    // A voice message whose transcript is being made: its text comes a moment later, as an edit.
    void transcribeLater(const QJsonObject &message);
    // Stored files across the chats: photos, videos, documents and voice messages.
    void seedStorage(qint64 project);
    // The author of the account's own messages in groups.
    QJsonValue ownAuthor() const;
    // The Saved chat: a note and two messages kept from other chats.
    void seedSaved();
    // Lan and Minh have read the group's messages, Lan all of them.
    void seedSeen(qint64 project);

    StandInAccounts &_accounts;
    StandInFiles _files;
    std::unique_ptr<StandInSpeech> _speech;
    std::unique_ptr<StandInVoices> _voices; // the reading voices, their samples spoken
    qint64 _accountId;
    QList<qint64> _order;
    QHash<qint64, Chat> _chats;
    QHash<qint64, QJsonObject> _prefs; // chat id -> {pinned_at, mute}
    qint64 _nextMessage = 5000;
    qint64 _minutesAgo = 3;
    StandInFolders _folders;
    StandInStorage _storage;
    StandIn &_server;
    std::unique_ptr<StandInMessages> _messages;
    StandInUploads _uploads;                      // file sends through stored uploads
    std::unique_ptr<StandInDeletions> _deletions; // deleting, clearing and pins of the demo's chats
    StandInSeen _seen;                            // who has seen the group's messages
    QObject _answers;                             // the assistant's answers due go with the home
    StandInSearch _search;                        // message search over the demo's chats
    StandInShares _shares{_server};               // the share links of Bot 3's files
    StandInPlans _plans{_server};                 // the assistant's plan in its pin bar
    StandInTranscripts _transcripts{_server};     // the transcripts of Bot 3's voice messages
    // The assistant asks a question with answer options now (its evaluator's scores come as an
    // edit scoreMs later); an answer to it brings the next round.
    void askWithOptions(qint64 scoreMs);
    // A press on one of the question's options picks it (an edit) and brings the next round.
    void pickedWithButton(const QString &data);
    int _questionRound = 0;
    qint64 _questionId = 0;
};

} // namespace doz::test
