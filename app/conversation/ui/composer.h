#pragma once

// The composer's logic inside the conversation screen: sending what the composer holds (typed text,
// staged files, picked answer options, a reply, an edit) or an explicit text such as a bot command,
// starting and ending replies and edits, the suggestions of commands and mentions, and the picks of
// answer options with the consent gates before a first message to a bot.
//
// The screen owns one Composer and gives it the text field (through ComposerField) and what it does
// itself after a send (the unread marker, the scroll to the newest end, the draft it shows). The
// screen is "mounted" while this object lives: every step after an await checks that first, and
// the sends also check that the signed-in account and the session are unchanged. Work that
// outlives the screen (a withdrawn text going back into the chat's draft, files to release) runs
// on what it copied before the await.

#include "api/api_exception.h"
#include "base/await_gate.h"
#include "api/incoming_file.h"
#include "models/chat_message.h"
#include "models/chat_summary.h"
#include "conversation/ui/composer_seams.h"
#include "state/state.h"

#include <QList>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

class QWidget;

namespace doz {

enum class ToastKind;

// The text field's value: its text and the caret.
struct ComposerValue {
    QString text;
    int caret = 0;
    bool operator==(const ComposerValue &) const = default;
};

// The composer's text field as the flow sees it. A field whose widget has gone reads empty and
// ignores the rest.
class ComposerField {
public:
    virtual ~ComposerField() = default;
    virtual ComposerValue value() const = 0;
    virtual void setValue(const ComposerValue &value) = 0;
    virtual void focus() = 0;
};

// One suggestion row: "/" + command or "@" + username. Running a command's row sends it at once;
// completing puts it into the field (Composer::runHint, Composer::completeHint).
struct ComposerHint {
    QString title;
    QString subtitle;
    std::optional<BotCommandInfo> command;
    std::optional<Member> member;
    QString word; // the typed "@…" word a mention replaces
};

class Composer : public QObject {
    Q_OBJECT
public:
    enum class Busy { text, files, edit, choice };

    // screen: the conversation screen (dialogs and notices go over its window).
    Composer(AppState &state, qint64 chatId, QWidget *screen, std::shared_ptr<ComposerField> field);
    // Releases the staged files that no send holds.
    ~Composer() override;

    std::shared_ptr<ComposerFileSends> fileSends;

    // ---- Reading the composer ----
    qint64 chatId() const { return _chatId; }
    QString text() const;
    const std::optional<ChatMessage> &replyTo() const { return _replyTo; }
    const std::optional<ChatMessage> &editing() const { return _editing; }
    const std::optional<ComposerValue> &beforeEdit() const { return _beforeEdit; }
    const QList<IncomingFileRef> &staged() const { return _staged; }
    const QSet<IncomingFile *> &inFlight() const { return _inFlight; }
    bool sending() const { return _sending; }
    Busy busyWith() const { return _busyWith; }
    bool consenting() const { return _consentRuns > 0; }
    int fileSendsRunning() const { return _fileSends; }
    int _hintIndex = 0;

    // ---- Sending ----
    // text: a text to send instead of the composer's content (a bot command, "/start").
    QCoro::Task<> _send(std::optional<QString> text = std::nullopt);
    QCoro::Task<> _sendComposer();
    QCoro::Task<> _sendStaged(QString text, bool retry, std::optional<ChatMessage> reply = std::nullopt,
                              std::optional<ChatMessage> staged = std::nullopt);
    QCoro::Task<> _saveEdit(ChatMessage message);
    void _startEdit(const ChatMessage &message);
    void _restoreCompose();
    void _startReply(const ChatMessage &message);
    // Dropping the reply target (the reply card's close, a deleted message).
    void clearReply();
    ReplyRef _replyRef(const ChatMessage &message) const;
    QString _replyError(const ApiException &error, const std::optional<ChatMessage> &reply);
    QString _replyMissing() const;
    QString _notSent() const;
    void _unpickSent(const ComposerPicks &sent);
    ComposerPicks _fresh(const ComposerPicks &picks) const;
    ChatMessage _latest(const ChatMessage &message) const;
    QList<ChatMessage> _openCards() const;
    void _askAbout(const QString &text);
    // Files for the next send (attaching and pasting fill this).
    void stageFiles(const QList<IncomingFileRef> &files);
    // Takes a staged file out of the next send and releases it; nothing while a send runs.
    void unstageFile(const IncomingFileRef &file);

    // ---- Attaching (composer_files.cpp) ----
    static constexpr int kMaxStagedFiles = 10;
    static constexpr qint64 kMaxSendBytes = 99'614'720; // 95 MiB, without a file store
    // Stages what the panel, a drop or a paste brought, within the group permission and the count
    // and size limits; the rest is released and the last refusal is told.
    void _addFiles(QList<IncomingFileRef> files);
    // The attach button: the file panel, unless the group may not get files.
    QCoro::Task<> _attach();
    QCoro::Task<> _pickFiles();
    // Keeps what the composer holds as the chat's draft (the kept text while editing).
    void _saveDraft(bool deferNotification = false);

    // ---- Suggestions ----
    QList<ComposerHint> _suggestionsFor(const QString &text);
    // A row's Enter or click: a command is sent, a mention completed.
    void runHint(const ComposerHint &hint);
    // A row's Tab: the command or mention goes into the field.
    void completeHint(const ComposerHint &hint);
    void _completeCommand(const BotCommandInfo &command);
    void _completeMention(const QString &word, const Member &member);
    void _runCommand(const BotCommandInfo &command);
    std::optional<QString> _commandFor(const ChatMessage &message, const QString &command,
                                       const std::optional<QString> &bot) const;
    void _memberCommands(bool opening = false);

    // ---- Picks and consent ----
    ValueNotifier<ComposerPicks> _pickedChoices;
    const ComposerPicks &_choices() const { return _pickedChoices.value(); }
    void _setChoices(ComposerPicks picks);
    void _chooseOption(const ChatMessage &message, const ChatButton &button);
    ComposerPicks _unpick(qint64 messageId);
    ComposerPicks _unpickAll();
    QString _chipTitle(const ComposerPick &pick) const;
    QCoro::Task<bool> _consentFirst();
    QCoro::Task<bool> _groupConsentFirst();

    // A draft that changed elsewhere: into the composer, or into the kept value during an edit,
    // with the caret at the end.
    void _takeDraft(const QString &draft);

signals:
    // What the screen does after a send: the unread marker goes and the list scrolls to its newest
    // end.
    void unreadCleared();
    void scrollToNewestRequested(int durationMs);
    // The draft the screen now shows as saved.
    void draftSaved(const QString &draft);
    // Reply, edit, staged files, the busy flags or the picks changed: the dock redraws.
    void stateChanged();

private:
    bool _group() const { return isGroupChat(_chatId); }
    bool _saved() const;
    std::optional<BotInfo> _chatRecord() const;
    bool _isDeleted(const ChatMessage &message) const;
    void _setText(const QString &text);
    void _focus();
    void _afterSent();
    void _toast(const QString &text, ToastKind kind);
    // What runs, named when another direct send is refused.
    void _busyNotice();
    QCoro::Task<> _onePick(ComposerPick pick);
    QCoro::Task<> _severalPicks(ComposerPicks picks);
    // The end of a pick send while mounted: its failure shown, the busy flag cleared.
    void _pickSendEnded(const std::optional<ApiException> &failed);
    // A consent check joins the chain; the link it waits behind, if any.
    std::shared_ptr<SharedOutcome<bool>> _joinChecks(const std::shared_ptr<SharedOutcome<bool>> &link);
    void _endCheck(const std::shared_ptr<SharedOutcome<bool>> &link, bool went);
    // Puts a withdrawn text back: after the texts of the chain withdrawn before it, ahead of what
    // was typed since.
    void _restoreWithdrawn(const QString &raw);
    QCoro::Task<> _directSend(std::optional<QString> explicitText, ComposerPicks picks, QString caption, QString raw,
                              QList<IncomingFileRef> files, bool retryFiles);

    AppState &_state;
    const qint64 _chatId;
    QPointer<QWidget> _screen;
    std::shared_ptr<ComposerField> _field;

    std::optional<ChatMessage> _replyTo;
    std::optional<ChatMessage> _editing;
    std::optional<ComposerValue> _beforeEdit;
    QList<IncomingFileRef> _staged;
    QSet<IncomingFile *> _inFlight;
    bool _sending = false;
    Busy _busyWith = Busy::text;
    QString _busyText;
    // Consent checks running or waiting. Texts sent during a check queue behind it: each link of
    // the chain settles once its own send is on the chat's send chain, true when it went on and
    // false when it was withdrawn (then the texts behind it come back too, in their order).
    int _consentRuns = 0;
    std::shared_ptr<SharedOutcome<bool>> _checkTail;
    QString _withdrawn; // the withdrawn texts of the current chain, as they stand in the field
    int _fileSends = 0;
};

} // namespace doz
