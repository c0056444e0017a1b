#pragma once

// What the composer's send flow uses of the state, each in one place: the file sends, the press
// of a bot button, the loading of group bots' commands and the saving of a chat's draft.

#include "choices/choice_logic.h"
#include "api/incoming_file.h"
#include "models/chat_message.h"
#include "models/chat_summary.h"

#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

namespace doz {

class AppState;

// One picked answer option: the message as it was on screen and the chosen button.
using ComposerPick = ChoicePick;
using ComposerPicks = QList<ComposerPick>;

// The file sends of the state, as the composer calls them.
class ComposerFileSends {
public:
    virtual ~ComposerFileSends() = default;
    // Whether the composer's file sends to the chat are retried by the state.
    virtual bool canRetryFiles(qint64 chatId) const = 0;
    // Sends the files with the caption; failures are ApiExceptions. With retryTemporary the state
    // owns the files from the call on and keeps a failed batch for the user to retry.
    virtual QCoro::Task<> sendFiles(qint64 chatId, QList<IncomingFileRef> files, QString caption,
                                    std::optional<qint64> replyTo, bool retryTemporary,
                                    QPointer<const QObject> composer) = 0;
    // The files of the list that no pending send of the chat holds.
    virtual QList<IncomingFileRef> unsentFiles(qint64 chatId, QList<IncomingFileRef> files) const = 0;
    // The upload fraction of a file in flight, none until the state reports one.
    virtual std::optional<double> sendProgress(const IncomingFile *) const { return std::nullopt; }
};

namespace composer_seams {

// The state's file sends: retried batches are staged and leave on the chat's send chain, others go
// at once; a failed send gives back the files that no stored upload delivered.
std::shared_ptr<ComposerFileSends> fileSends(AppState &state);

// Whether the account may send files to the chat (groups need the server's group_files).
bool filesAllowed(const AppState &state, qint64 chatId);
// The chat's record: the Saved chat's when saved, else the known bots' or the chat list's row.
std::optional<BotInfo> chatRecord(const AppState &state, qint64 chatId, bool saved);

// ---- Bots ----
// Presses a button of a bot message: POST to the chat's path + "/callback" with {"message_id",
// "data"}; nothing without callback data. A 403 "consent_required" makes the chat ask again; every
// failure reaches the caller as an ApiException.
QCoro::Task<> press(AppState *state, ChatMessage message, ChatButton button);
// Loads the command records of a group's unknown bot members (not awaited; see BotsState).
void loadMemberCommands(AppState &state, qint64 groupChatId, bool opening);

// ---- Drafts ----
// Keeps the chat's draft ("" drops it) through the state's drafts, which tell the listeners (with
// deferNotification right after the current step) and upload it where it belongs.
void saveDraft(AppState &state, qint64 chatId, const QString &text, bool deferNotification = false);

} // namespace composer_seams

} // namespace doz
