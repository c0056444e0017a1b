/*
 * Turns what the user types, picks, attaches or edits in one chat into sends, and puts it back
 * when a send fails. _send is the entry: a plain text goes to _sendComposer, which shows the
 * message first and checks consent afterwards, while the other kinds pass the check first and are
 * then routed to _saveEdit, the pick methods, _sendStaged or _directSend. Consent checks form a
 * chain through _checkTail, so queued texts keep their order. _sending and _busyWith describe the
 * send that currently holds the composer. The composer can be destroyed during an await, so the
 * coroutines test a QPointer before touching members again.
 */
#include "conversation/ui/composer.h"

#include "api/api.h"
#include "api/api_exception.h"
#include "net/temporary_failure.h"
#include "base/detach.h"
#include "choices/choice_logic.h"
#include "conversation/ui/chat_screen_seams.h"
#include "l10n/l10n.h"
#include "models/reply.h"
#include "bots/ui/bot_consent.h"
#include "state/accounts_state.h"
#include "state/blocks_state.h"
#include "state/chat_list_state.h"
#include "state/chats_state.h"
#include "state/sends_state.h"
#include "state/state_guard.h"
#include "widgets/controls/dialogs.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QRegularExpression>
#include <QWidget>

#include <algorithm>
#include <exception>

namespace doz {

namespace {

// Compares ids and callback data rather than whole messages, so a pick still matches after its
// message has been replaced by a newer copy.
bool samePick(const ComposerPick &a, const ComposerPick &b)
{
    return a.message.id == b.message.id && a.button.callbackData == b.button.callbackData;
}

// Compares the objects themselves, not their names or contents: two references to one object
// match, two objects made from the same file do not.
bool holds(const QList<IncomingFileRef> &files, const IncomingFileRef &file)
{
    return std::any_of(files.cbegin(), files.cend(),
                       [&file](const IncomingFileRef &f) { return f.get() == file.get(); });
}

// The text followed by a line break and what the composer already holds, or the text alone.
QString before(const QString &text, const QString &current)
{
    return current.trimmed().isEmpty() ? text : text + QLatin1Char('\n') + current;
}

// The counterpart of before: "b" put after "a" gives "a", a line break and "b". A current text of
// blanks alone is dropped.
QString after(const QString &current, const QString &text)
{
    return current.trimmed().isEmpty() ? text : current + QLatin1Char('\n') + text;
}

} // namespace

// The screen is the QObject parent, so destroying it destroys the composer too, even in the middle
// of a send.
Composer::Composer(AppState &state, qint64 chatId, QWidget *screen, std::shared_ptr<ComposerField> field)
    : QObject(screen), fileSends(composer_seams::fileSends(state)), _state(state), _chatId(chatId), _screen(screen),
      _field(std::move(field))
{
}

// Files in flight are left alone because _directSend is still using them; it disposes them itself
// when it finds the composer gone.
Composer::~Composer()
{
    for (const IncomingFileRef &file : std::as_const(_staged)) {
        if (!_inFlight.contains(file.get()))
            file->dispose();
    }
}

// ---- Small helpers ----------------------------------------------------------------------------

QString Composer::text() const
{
    return _field ? _field->value().text : QString();
}

void Composer::_setText(const QString &text)
{
    if (_field)
        _field->setValue({text, int(text.size())});
}

void Composer::_focus()
{
    if (_field)
        _field->focus();
}

bool Composer::_saved() const
{
    return _state.chatsState().isSaved(_chatId);
}

std::optional<BotInfo> Composer::_chatRecord() const
{
    return composer_seams::chatRecord(_state, _chatId, _saved());
}

bool Composer::_isDeleted(const ChatMessage &message) const
{
    return _state.chatsState().isDeleted(_chatId, message.id);
}

void Composer::_saveDraft(bool deferNotification)
{
    // During an edit the field holds the old message's text, which must not become the draft. The
    // text set aside when the edit began is saved instead.
    QString draft = _editing ? (_beforeEdit ? _beforeEdit->text : QString()) : text();
    if (draft.trimmed().isEmpty())
        draft.clear();
    emit draftSaved(draft);
    composer_seams::saveDraft(_state, _chatId, draft, deferNotification);
}

void Composer::_takeDraft(const QString &draft)
{
    // An arriving draft must not overwrite an edit in progress. It replaces the value set aside,
    // so it appears when the edit ends.
    if (_editing)
        _beforeEdit = ComposerValue{draft, int(draft.size())};
    else
        _setText(draft);
}

void Composer::_afterSent()
{
    emit unreadCleared();
    emit scrollToNewestRequested(200);
}

void Composer::_toast(const QString &text, ToastKind kind)
{
    if (_screen)
        toast(_screen, text, kind);
}

void Composer::stageFiles(const QList<IncomingFileRef> &files)
{
    for (const IncomingFileRef &file : files) {
        if (!holds(_staged, file))
            _staged.append(file);
    }
    emit stateChanged();
}

void Composer::unstageFile(const IncomingFileRef &file)
{
    // Nothing is removed while a send holds the composer, since that send may be using the file,
    // and removal also disposes it.
    if (_sending || !holds(_staged, file))
        return;
    _staged.removeIf([&file](const IncomingFileRef &f) { return f.get() == file.get(); });
    file->dispose();
    emit stateChanged();
}

// ---- Sending ----------------------------------------------------------------------------------

QCoro::Task<> Composer::_send(std::optional<QString> explicitText)
{
    // An explicit text, such as a command from _runCommand, goes out alone: staged files, picks,
    // the typed text and an open edit stay as they are. A selected reply is still attached by
    // _directSend.
    const bool given = explicitText.has_value();
    // A plain text is never dropped: during a consent check it queues behind it.
    if (!given && !_editing && _choices().isEmpty() && _staged.isEmpty() && !_saved()) {
        co_await _sendComposer();
        co_return;
    }
    // Unlike a plain text, these sends do not queue behind a running check; the press is simply
    // ignored.
    if (consenting())
        co_return;
    if (!_staged.isEmpty() && !composer_seams::filesAllowed(_state, _chatId)) {
        _toast(doz::tr("Nhóm chưa gửi được ảnh, video hay tệp."), ToastKind::refusal);
        co_return;
    }
    // Retried file batches release _sending early, so _fileSends is what shows that one is still
    // under way.
    if (given && _fileSends > 0) {
        _toast(doz::tr("Đang gửi tệp — gửi xong rồi bấm lại."), ToastKind::notice);
        co_return;
    }
    if (!given && _sending && _busyWith == Busy::files)
        co_return;

    // Nothing reaches a bot before its consent.
    QPointer<Composer> self(this);
    // Copied before the check, because the user can close the edit or open another one while the
    // consent dialog is up.
    const std::optional<ChatMessage> edited = _editing;
    const auto link = std::make_shared<SharedOutcome<bool>>();
    // From here this check is the tail of the chain, so a text typed while it runs waits on link.
    _joinChecks(link);
    bool agreed = false;
    std::exception_ptr failure;
    try {
        agreed = co_await _consentFirst();
    } catch (...) {
        failure = std::current_exception();
    }
    // The link is settled even though the composer is gone; a text waiting on it would otherwise
    // never resume.
    if (!self) {
        link->succeed(false);
        co_return;
    }
    --_consentRuns;
    emit stateChanged();
    // Texts queued meanwhile go once what this send starts below is on the chat's chain: the
    // sends here reach it before their first pause, so the next turn of the loop is late enough.
    QMetaObject::invokeMethod(
        QCoreApplication::instance(),
        [self, link, went = agreed && !failure] {
            if (self)
                self->_endCheck(link, went);
            else if (!link->done())
                link->succeed(went);
        },
        Qt::QueuedConnection);
    // Rethrown only after the end of the link has been queued. Thrown any earlier, it would leave
    // the texts behind this check waiting.
    if (failure)
        std::rethrow_exception(failure);
    if (!agreed)
        co_return;

    if (edited && !given) {
        // Saved only if the same message is still being edited after the check. In the other case
        // the press ends here, and the edited text is not sent as a new message.
        if (_editing && _editing->id == edited->id)
            co_await _saveEdit(*_editing);
        co_return;
    }
    // Picks, text and files are read after the check, so changes made while it ran are part of
    // what is sent.
    const ComposerPicks picks = given ? ComposerPicks{} : _choices();
    // A single pick without files or a reply may be pressed as a button. A reply needs a written
    // message to attach to, so it skips both pick branches and goes through the caption below.
    if (_staged.isEmpty() && !_replyTo && picks.size() == 1) {
        co_await _onePick(picks.first());
        co_return;
    }
    if (_staged.isEmpty() && !_replyTo && picks.size() > 1) {
        co_await _severalPicks(picks);
        co_return;
    }
    const QString raw = text();
    const QString typed = given ? explicitText->trimmed() : raw.trimmed();
    const QString caption = picks.isEmpty() ? typed : captionWithChoices(_fresh(picks), typed, _openCards());
    const QList<IncomingFileRef> files = given ? QList<IncomingFileRef>{} : _staged;
    const bool retry = !given && picks.isEmpty() && _state.sends().canRetryComposer(_chatId);
    const bool retryFiles = retry && fileSends && fileSends->canRetryFiles(_chatId);
    if (caption.isEmpty() && files.isEmpty())
        co_return;
    if (files.isEmpty() && !given) {
        // The Saved chat, or a reply that carries picks.
        co_await _sendStaged(caption, retry);
        co_return;
    }
    // What gets this far is an explicit text or a batch of files. Repeating the text already on
    // its way is dropped silently: a second "/start" during "/start" says nothing, while "/help"
    // brings up the busy notice.
    if (_sending) {
        if (given && caption != _busyText) {
            _busyNotice();
        }
        co_return;
    }
    co_await _directSend(explicitText, picks, caption, raw, files, retryFiles);
}

void Composer::_busyNotice()
{
    switch (_busyWith) {
    case Busy::choice:
        _toast(doz::tr("Đang gửi lựa chọn — gửi xong rồi bấm lại."), ToastKind::notice);
        break;
    case Busy::edit:
        _toast(doz::tr("Đang lưu tin đã sửa — xong rồi bấm lại."), ToastKind::notice);
        break;
    case Busy::files:
        _toast(doz::tr("Đang gửi tệp — gửi xong rồi bấm lại."), ToastKind::notice);
        break;
    case Busy::text:
        _toast(doz::trf("Đang gửi {text} — gửi xong rồi bấm lại.", {{"text", _busyText}}), ToastKind::notice);
        break;
    }
}

QCoro::Task<> Composer::_directSend(std::optional<QString> explicitText, ComposerPicks picks, QString caption,
                                    QString raw, QList<IncomingFileRef> files, bool retryFiles)
{
    QPointer<Composer> self(this);
    QPointer<AppState> app(&_state);
    const qint64 chat = _chatId;
    // A copy of the reply as it was at the start. It is compared with _replyTo after the await,
    // since the user may have chosen another reply by then.
    const std::optional<ChatMessage> reply = _replyTo;
    const std::optional<qint64> replyId = reply ? std::optional<qint64>(reply->id) : std::nullopt;
    const bool retried = !files.isEmpty() && retryFiles;
    // counted and released record what the retried path has already changed, so the cleanup at the
    // end takes back its own count and does not clear a _sending that a later send has set.
    bool counted = false;
    bool released = false;

    _sending = true;
    _busyWith = files.isEmpty() ? Busy::text : Busy::files;
    _busyText = caption;
    emit stateChanged();

    std::optional<ApiException> failed;
    std::exception_ptr failure;
    std::exception_ptr other;
    try {
        if (retried) {
            // The state owns the files from here on; the user may go on writing at once.
            auto sent = fileSends->sendFiles(chat, files, caption, replyId, true, self.data());
            // The composer is unlocked at once for a retried batch, and this count is what remains
            // of it until the send ends.
            ++_fileSends;
            counted = true;
            _staged.removeIf([&files](const IncomingFileRef &f) { return holds(files, f); });
            _unpickSent(picks);
            if (_replyTo && reply && _replyTo->id == reply->id)
                _replyTo.reset();
            _sending = false;
            released = true;
            _setText(QString());
            _saveDraft();
            _afterSent();
            emit stateChanged();
            co_await sent;
        } else if (!files.isEmpty()) {
            // Marked before the await so that the destructor does not dispose files that are being
            // sent.
            for (const IncomingFileRef &file : files)
                _inFlight.insert(file.get());
            emit stateChanged();
            auto sent = fileSends->sendFiles(chat, files, caption, replyId, false, self.data());
            co_await sent;
            if (self) {
                // On a first attempt the files and picks leave the composer only after success. A
                // failure skips these lines, so files, text and picks are still there for another
                // press.
                _staged.removeIf([&files](const IncomingFileRef &f) { return holds(files, f); });
                _unpickSent(picks);
            }
        } else {
            SendOptions options;
            options.replyTo = replyId;
            auto sent = app->sends().send(chat, caption, options);
            co_await sent;
        }
        if (self) {
            // Cleared only if it is still the reply that was sent; one chosen during the send
            // stays.
            if (_replyTo && reply && _replyTo->id == reply->id)
                _replyTo.reset();
            // An explicit text never came from the field, so what the user has typed there is
            // kept. A retried batch emptied the field before its await.
            if (!explicitText && !retried) {
                _setText(QString());
                _saveDraft();
            }
            _afterSent();
        }
    } catch (const ApiException &e) {
        // Copied out of the handler because the recovery runs after the catch. The exception
        // pointer is kept as well, since temporarySendFailure needs it.
        failed = e;
        failure = std::current_exception();
    } catch (...) {
        other = std::current_exception();
    }

    if (failed) {
        // The server reports that consent is lacking, so the stored consent is dropped. This
        // depends on the app state alone and happens even if the composer is gone.
        if (app && failed->code == QLatin1String("consent_required"))
            app->accounts().forgetConsent(chat);
        // A retried batch that failed only for a while stays with the state, which tries again.
        const bool final = !retried || !temporarySendFailure(failure);
        // A retried batch was taken out of the composer early, so a final failure has to put back
        // the unsent files, the reply and the text.
        if (self && retried && final) {
            for (const IncomingFileRef &file : fileSends->unsentFiles(chat, files)) {
                if (!holds(_staged, file))
                    _staged.append(file);
            }
            if (failed->code != QLatin1String("reply_not_found") && reply && !_isDeleted(*reply)
                && (!_replyTo || _replyTo->id == reply->id))
                _replyTo = reply;
            // Only this send cleared the composer; what was typed meanwhile stays first.
            if (!raw.trimmed().isEmpty()) {
                // With "one" sent and "two" typed since, the field ends up holding "two" and then
                // "one" on the next line.
                _setText(after(text(), raw));
                _saveDraft();
            }
        }
        if (self)
            _toast(_replyError(*failed, reply), ToastKind::refusal);
    }

    if (self) {
        for (const IncomingFileRef &file : files)
            _inFlight.remove(file.get());
        if (counted)
            --_fileSends;
        if (!released)
            _sending = false;
        _focus();
        emit stateChanged();
    } else if (!retried) {
        // The destructor skipped these files because they were in flight, so this send disposes
        // them. A retried batch belongs to the state and is left alone.
        for (const IncomingFileRef &file : files)
            file->dispose();
    }
    // Other exceptions travel on only after the cleanup; otherwise the composer would stay locked
    // with _sending set.
    if (other)
        std::rethrow_exception(other);
}

// Staging the message, emptying the field and joining the chain all happen before the first await,
// so two quick presses are shown and queued in the order they were made. The message is afterwards
// either sent through _sendStaged or withdrawn and its text given back.
QCoro::Task<> Composer::_sendComposer()
{
    const QString raw = text();
    const QString trimmed = raw.trimmed();
    if (trimmed.isEmpty())
        co_return;
    QPointer<Composer> self(this);
    QPointer<AppState> app(&_state);
    const qint64 chat = _chatId;
    // Remembers the account session. If it has ended by the time the check is over, the text is
    // neither sent nor written into a draft.
    const SessionGuard signedIn = _state.guard(SessionGuard::account);
    const std::optional<ChatMessage> reply = _replyTo;
    const bool retry = _state.sends().canRetryComposer(_chatId);

    // The text shows in the conversation before any check.
    _replyTo.reset();
    const ChatMessage staged = _state.sends().stage(_chatId, trimmed,
                                                    reply ? std::optional<ReplyRef>(_replyRef(*reply)) : std::nullopt);
    _setText(QString());
    _saveDraft();
    _afterSent();

    // Each text has its own check, after those of the texts before it.
    const auto link = std::make_shared<SharedOutcome<bool>>();
    const std::shared_ptr<SharedOutcome<bool>> previous = _joinChecks(link);
    bool went = true;
    // A refusal passes down the chain without further dialogs. With texts A, B and C queued, a no
    // to A makes B's wait return false, B then settles false, and C is withdrawn as well.
    if (previous)
        went = co_await SharedOutcome<bool>::wait(previous);
    bool agreed = false;
    std::exception_ptr failure;
    if (went && self) {
        try {
            agreed = co_await _consentFirst();
        } catch (...) {
            failure = std::current_exception();
        }
    }
    if (self) {
        // Takes back the run that _joinChecks added; this happens even when no check was made
        // because an earlier text was refused.
        --_consentRuns;
        emit stateChanged();
    }
    // Each way out below has to settle the link, or the next text would wait on it without end.
    // Without the composer there is no chain to tidy, and the link is completed directly.
    const auto settle = [self, link](bool on) {
        if (self)
            self->_endCheck(link, on);
        else if (!link->done())
            link->succeed(on);
    };
    if (!app) {
        settle(false);
        co_return;
    }
    // The message was already visible, so the user may have deleted it during the wait. That is no
    // refusal, so the link settles with true and the next text gets its own check.
    if (app->chatsState().isDeleted(chat, staged.id)) {
        app->sends().discardStaged(staged);
        settle(true);
        co_return;
    }
    if (agreed && self && signedIn) {
        // On the chat's chain before the next text's check ends.
        auto sending = _sendStaged(trimmed, retry, reply, staged);
        // Settled between starting the send and awaiting it: the next text follows in order but
        // does not have to wait for this one to be delivered.
        settle(true);
        co_await std::move(sending);
        co_return;
    }

    // Withdrawn: the text goes back where the user can find it.
    app->sends().discardStaged(staged);
    if (signedIn) {
        if (!self) {
            // The composer is gone, so the text is put in front of the stored draft, where it will
            // be found when the chat is opened again.
            composer_seams::saveDraft(*app, chat, before(raw, chat_seams::draftFor(*app, chat)));
        } else {
            // The reply comes back only if its message still exists and the user has not begun
            // another reply or an edit.
            if (!_replyTo && !_editing && reply && !_isDeleted(*reply))
                _replyTo = reply;
            _restoreWithdrawn(raw);
            _saveDraft();
            emit stateChanged();
        }
    }
    // Settled after the text is restored. When this is the last link, _endCheck clears _withdrawn,
    // which _restoreWithdrawn needs to place the text after those withdrawn before it.
    settle(false);
    if (failure)
        std::rethrow_exception(failure);
}

// Makes link the new tail and returns the previous one, or null when there was none. The caller
// must later lower _consentRuns and end the link, through _endCheck while the composer exists.
std::shared_ptr<SharedOutcome<bool>> Composer::_joinChecks(const std::shared_ptr<SharedOutcome<bool>> &link)
{
    ++_consentRuns;
    emit stateChanged();
    return std::exchange(_checkTail, link);
}

void Composer::_endCheck(const std::shared_ptr<SharedOutcome<bool>> &link, bool went)
{
    // Only the last link resets the chain. When an earlier one ends, the tail belongs to a later
    // text and _withdrawn is still needed.
    if (_checkTail == link) {
        // The chain is drained: the next text starts a fresh one.
        _checkTail.reset();
        _withdrawn.clear();
    }
    if (!link->done())
        link->succeed(went);
}

// Keeps texts withdrawn one after another in the order they were written. With "A" already
// restored above a newly typed "new", restoring "B" finds the field starting with "A" and writes
// "A", "B", "new" on three lines; plain prepending would put "B" first.
void Composer::_restoreWithdrawn(const QString &raw)
{
    const QString current = text();
    if (!_withdrawn.isEmpty() && current.startsWith(_withdrawn)) {
        const QString joined = _withdrawn + QLatin1Char('\n') + raw;
        _setText(joined + current.mid(_withdrawn.size()));
        _withdrawn = joined;
        return;
    }
    // Either this is the first text withdrawn, or the user has changed the restored part so that
    // it no longer matches. The text goes on top and starts a new block.
    _setText(before(raw, current));
    _withdrawn = raw;
}

// Sends a text that is shown in the conversation. _sendComposer passes the message it has staged
// together with its reply; other callers pass neither, and the reply, picks and field are then
// taken over and cleared here. The send's API failures are handled inside, so callers do not see
// them.
QCoro::Task<> Composer::_sendStaged(QString text, bool retry, std::optional<ChatMessage> reply,
                                    std::optional<ChatMessage> staged)
{
    QPointer<Composer> self(this);
    QPointer<AppState> app(&_state);
    const qint64 chat = _chatId;
    const SessionGuard signedIn = _state.guard(SessionGuard::account);
    if (!staged) {
        reply = _replyTo;
        _replyTo.reset();
        _setChoices({});
        staged = _state.sends().stage(_chatId, text, reply ? std::optional<ReplyRef>(_replyRef(*reply)) : std::nullopt);
        _setText(QString());
        _saveDraft();
        _afterSent();
        emit stateChanged();
    }
    _focus();

    std::optional<ApiException> failed;
    try {
        SendOptions options;
        // Ties the send to the message already on display.
        options.staged = staged;
        options.replyTo = reply ? std::optional<qint64>(reply->id) : std::nullopt;
        options.retryTemporary = retry;
        auto sent = _state.sends().send(chat, text, options);
        co_await sent;
    } catch (const ApiException &e) {
        failed = e;
    }
    if (!failed || !app)
        co_return;
    if (failed->code == QLatin1String("consent_required"))
        app->accounts().forgetConsent(chat);
    // A failed text that stays in the conversation keeps its retry there.
    const bool kept = app->sends().sendProblem(*staged).has_value();
    if (!self) {
        // Written back only for the same session, and only if the conversation does not keep the
        // failed message; otherwise the text would exist twice.
        if (!kept && signedIn)
            composer_seams::saveDraft(*app, chat, after(chat_seams::draftFor(*app, chat), text));
        co_return;
    }
    if (!kept) {
        // The parameter hides the method of the same name, hence this->text().
        _setText(after(this->text(), text));
        _saveDraft();
        if (failed->code != QLatin1String("reply_not_found") && !_replyTo && !_editing && reply && !_isDeleted(*reply))
            _replyTo = reply;
        emit stateChanged();
        _toast(_replyError(*failed, reply), ToastKind::refusal);
    } else {
        // No reply is passed, so _replyError cannot clear a reply the user has selected since; the
        // failed message stays in the conversation.
        _toast(_replyError(*failed, std::nullopt), ToastKind::refusal);
    }
}

QCoro::Task<> Composer::_saveEdit(ChatMessage message)
{
    const QString trimmed = text().trimmed();
    // A blank text does not delete the message: the press does nothing and the edit stays open.
    if (trimmed.isEmpty() || _sending)
        co_return;
    QPointer<Composer> self(this);
    _sending = true;
    _busyWith = Busy::edit;
    emit stateChanged();
    std::optional<QString> problem;
    std::exception_ptr other;
    try {
        auto saved = _state.sends().edit(message, trimmed);
        co_await saved;
    } catch (const ApiException &e) {
        problem = e.message;
    } catch (...) {
        other = std::current_exception();
    }
    if (!self)
        co_return;
    if (problem) {
        _toast(*problem, ToastKind::refusal);
    } else if (!other) {
        // Choosing an option can close the edit while the save runs, so the composer is restored
        // only if this message is still the one being edited. After a failure the edit stays open
        // with its text.
        if (_editing && _editing->id == message.id)
            _restoreCompose();
        _toast(doz::tr("Đã sửa tin"), ToastKind::success);
    }
    _sending = false;
    _focus();
    emit stateChanged();
    if (other)
        std::rethrow_exception(other);
}

void Composer::_startEdit(const ChatMessage &message)
{
    if (_sending)
        return;
    // Set only by the first edit. With "hi" typed, going from editing one message straight to
    // another still brings "hi" back at the end.
    if (!_beforeEdit)
        _beforeEdit = _field ? _field->value() : ComposerValue{};
    // Must run before the field is overwritten. At this point _saveDraft finds the user's own text
    // either in the field or, when moving between edits, in _beforeEdit.
    _saveDraft();
    _editing = message;
    _replyTo.reset();
    _setChoices({});
    _setText(message.text);
    _focus();
    emit stateChanged();
}

// Brings back the field's value alone; the reply and picks dropped by _startEdit do not return.
void Composer::_restoreCompose()
{
    const ComposerValue kept = _beforeEdit.value_or(ComposerValue{});
    _editing.reset();
    _beforeEdit.reset();
    if (_field)
        _field->setValue(kept);
    emit stateChanged();
}

void Composer::_startReply(const ChatMessage &message)
{
    if (!canReplyTo(message, _state.blocks().isBlocked(_chatId)))
        return;
    ChatMessage target = message;
    // A reply to an album goes to the first of its messages in the window, whichever one was
    // tapped. If none is found there, the tapped message stays the target.
    if (message.album && !message.album->isEmpty()) {
        for (const ChatMessage &m : _state.chatsState().window(_chatId)) {
            if (m.album == message.album) {
                target = m;
                break;
            }
        }
    }
    // An edit cannot carry a reply, so it is closed first and the text set aside returns to the
    // field.
    if (_editing)
        _restoreCompose();
    _replyTo = target;
    _focus();
    emit stateChanged();
}

void Composer::clearReply()
{
    if (!_replyTo)
        return;
    _replyTo.reset();
    emit stateChanged();
}

ReplyRef Composer::_replyRef(const ChatMessage &message) const
{
    QString author;
    // The name comes from the sender if there is one, then from the chat's record for a bot
    // message, and otherwise from the signed-in user.
    if (message.from) {
        author = message.from->name;
    } else if (message.fromBot) {
        const std::optional<BotInfo> record = _chatRecord();
        author = record ? record->name() : QString();
    } else if (_state.user()) {
        author = _state.user()->name;
    }
    return ReplyRef::fromMessage(message, author);
}

QString Composer::_replyMissing() const
{
    return doz::tr("Tin được trả lời không còn nữa — bấm Gửi để gửi không kèm trả lời.");
}

QString Composer::_notSent() const
{
    return _group() ? doz::tr("Chưa gửi: cần đồng ý thì mới nhắn được vào nhóm này.")
                    : doz::tr("Chưa gửi: cần đồng ý thì mới nhắn được cho bot này.");
}

// Does more than word the error: when the replied message is gone and still selected, it also
// clears the reply, so that the next press of Send goes without it, as the returned text promises.
QString Composer::_replyError(const ApiException &error, const std::optional<ChatMessage> &reply)
{
    if (error.code == QLatin1String("reply_not_found")) {
        if (reply && _replyTo && _replyTo->id == reply->id) {
            _replyTo.reset();
            emit stateChanged();
        }
        return _replyMissing();
    }
    if (error.code == QLatin1String("consent_required"))
        return _notSent();
    return error.message;
}

// Removes just the picks that were sent. An option chosen or changed while the send was running
// does not match and stays.
void Composer::_unpickSent(const ComposerPicks &sent)
{
    const ComposerPicks &current = _choices();
    const auto wasSent = [&sent](const ComposerPick &pick) {
        return std::any_of(sent.cbegin(), sent.cend(), [&pick](const ComposerPick &s) { return samePick(s, pick); });
    };
    if (std::none_of(current.cbegin(), current.cend(), wasSent))
        return;
    ComposerPicks kept;
    for (const ComposerPick &pick : current) {
        if (!wasSent(pick))
            kept.append(pick);
    }
    _setChoices(kept);
}

// A card may have changed since it was picked. The button stays as chosen, while the message is
// replaced by its current copy, or kept as it was if it has left the window.
ComposerPicks Composer::_fresh(const ComposerPicks &picks) const
{
    ComposerPicks out;
    for (const ComposerPick &pick : picks)
        out.append({_latest(pick.message), pick.button});
    return out;
}

ChatMessage Composer::_latest(const ChatMessage &message) const
{
    for (const ChatMessage &m : _state.chatsState().window(_chatId)) {
        if (m.id == message.id)
            return m;
    }
    return message;
}

QList<ChatMessage> Composer::_openCards() const
{
    return choiceOpenCards(_state.chatsState().window(_chatId));
}

void Composer::_askAbout(const QString &text)
{
    _setText(text);
    _focus();
}

QCoro::Task<> Composer::_onePick(ComposerPick pick)
{
    QPointer<Composer> self(this);
    QPointer<AppState> app(&_state);
    const QString typed = text().trimmed();
    _setChoices({});
    _sending = true;
    _busyWith = Busy::choice;
    emit stateChanged();
    std::optional<ApiException> failed;
    std::exception_ptr other;
    try {
        if (!typed.isEmpty()) {
            // With typed text this becomes an ordinary staged message, which does not lock the
            // composer, so the lock is released before sending.
            _sending = false;
            const QString caption = captionWithChoices(_fresh(ComposerPicks{pick}), typed);
            co_await _sendStaged(caption, false);
        } else {
            // No text: the option is pressed as the message's button; nothing is written.
            co_await composer_seams::press(app, pick.message, pick.button);
        }
    } catch (const ApiException &e) {
        failed = e;
    } catch (...) {
        other = std::current_exception();
    }
    // _sendStaged reports its own send failures, so failed is there for the button press above.
    if (self)
        self->_pickSendEnded(failed);
    if (other)
        std::rethrow_exception(other);
}

QCoro::Task<> Composer::_severalPicks(ComposerPicks picks)
{
    QPointer<Composer> self(this);
    const QString typed = text().trimmed();
    // picks is this coroutine's own copy, so emptying the composer's choices leaves it whole for
    // the caption.
    _setChoices({});
    _busyWith = Busy::choice;
    std::optional<ApiException> failed;
    std::exception_ptr other;
    try {
        const QString caption = captionWithChoices(_fresh(picks), typed, _openCards());
        co_await _sendStaged(caption, false);
    } catch (const ApiException &e) {
        failed = e;
    } catch (...) {
        other = std::current_exception();
    }
    if (self)
        self->_pickSendEnded(failed);
    if (other)
        std::rethrow_exception(other);
}

void Composer::_pickSendEnded(const std::optional<ApiException> &failed)
{
    if (failed)
        _toast(failed->code == QLatin1String("consent_required") ? _notSent() : failed->message, ToastKind::refusal);
    _sending = false;
    emit stateChanged();
}

// ---- Suggestions ------------------------------------------------------------------------------

QList<ComposerHint> Composer::_suggestionsFor(const QString &text)
{
    const std::optional<BotInfo> record = _chatRecord();
    const QList<BotCommandInfo> commands = (_saved() || !record) ? QList<BotCommandInfo>{} : record->commands;
    QList<ComposerHint> hints;
    // Commands are offered only while the text is a single slash word. "/he" finds "help", and so
    // does "/HE" because the typed part is lowercased; "/help me" finds nothing.
    if (text.startsWith(QLatin1Char('/')) && !text.contains(QLatin1Char(' ')) && !text.contains(QLatin1Char('\n'))) {
        const QString typed = text.toLower();
        for (const BotCommandInfo &command : commands) {
            if (!(QLatin1Char('/') + command.command).startsWith(typed))
                continue;
            hints.append({QLatin1Char('/') + command.command, command.description, command, std::nullopt, QString()});
        }
        return hints;
    }
    if (!record || !record->isGroup)
        return hints;
    static const QRegularExpression blank(QStringLiteral("\\s"));
    // Only the last word counts: "hi @an" searches for "an", a lone "@" lists all members, and a
    // trailing space leaves an empty word and no hints. A second @ inside the word rules it out.
    const QString word = text.split(blank).last();
    if (!word.startsWith(QLatin1Char('@')) || word.indexOf(QLatin1Char('@'), 1) >= 0)
        return hints;
    const QString query = word.mid(1).toLower();
    for (const Member &member : record->members) {
        if (!member.username.toLower().startsWith(query) && !member.name.toLower().startsWith(query))
            continue;
        // The typed word travels with the hint so that _completeMention knows what to replace.
        hints.append({QLatin1Char('@') + member.username,
                      member.isBot ? member.name + QStringLiteral(" · bot") : member.name, std::nullopt, member, word});
    }
    return hints;
}

// A command is sent at once, whereas a mention can only be completed in the field.
void Composer::runHint(const ComposerHint &hint)
{
    if (hint.command)
        _runCommand(*hint.command);
    else
        completeHint(hint);
}

void Composer::completeHint(const ComposerHint &hint)
{
    if (hint.command)
        _completeCommand(*hint.command);
    else if (hint.member)
        _completeMention(hint.word, *hint.member);
}

void Composer::_completeCommand(const BotCommandInfo &command)
{
    _setText(QLatin1Char('/') + command.command + QLatin1Char(' '));
    _focus();
}

void Composer::_completeMention(const QString &word, const Member &member)
{
    QString current = text();
    // With "hi @an" and the username "anna" the result is "hi @anna " with a trailing space. If
    // the text no longer ends with the word, the mention is simply appended.
    if (current.endsWith(word))
        current.chop(word.size());
    _setText(current + QLatin1Char('@') + member.username + QLatin1Char(' '));
    _hintIndex = 0;
    _focus();
}

void Composer::_runCommand(const BotCommandInfo &command)
{
    if (consenting())
        return;
    // While another send is running _send will not take the command, so the typed text is left in
    // place.
    if (!_sending && _fileSends == 0)
        _setText(QString());
    detach(_send(QLatin1Char('/') + command.command), "composer command");
    _focus();
}

// Gives the text to send for a command found in a message, or nothing if no bot here is known to
// offer it. Names are compared without regard to case.
std::optional<QString> Composer::_commandFor(const ChatMessage &message, const QString &command,
                                             const std::optional<QString> &bot) const
{
    const std::optional<BotInfo> record = _chatRecord();
    if (!record)
        return std::nullopt;
    const auto same = [](const QString &a, const QString &b) { return a.compare(b, Qt::CaseInsensitive) == 0; };
    const QString slash = QStringLiteral("/");
    if (!record->isGroup) {
        if (_state.blocks().isBlocked(_chatId))
            return std::nullopt;
        const auto found = std::find_if(record->commands.cbegin(), record->commands.cend(),
                                        [&](const BotCommandInfo &c) { return same(c.command, command); });
        if (found == record->commands.cend())
            return std::nullopt;
        // The registered spelling is used: "HELP" in the message becomes "/help" if the bot lists
        // "help".
        if (!bot)
            return slash + found->command;
        if (same(*bot, record->username))
            return slash + command + QLatin1Char('@') + *bot;
        return std::nullopt;
    }
    const auto &known = _state.chatsState().bots();
    QList<Member> candidates;
    for (const Member &member : record->botMembers()) {
        // A bot member counts only if its own record is among the known chats, because its
        // commands are read from there.
        const auto own = known.constFind(member.id);
        if (own == known.cend())
            continue;
        if (std::any_of(own->commands.cbegin(), own->commands.cend(),
                        [&](const BotCommandInfo &c) { return same(c.command, command); }))
            candidates.append(member);
    }
    if (bot) {
        if (std::any_of(candidates.cbegin(), candidates.cend(),
                        [&](const Member &m) { return same(m.username, *bot); }))
            return slash + command + QLatin1Char('@') + *bot;
        return std::nullopt;
    }
    if (candidates.isEmpty())
        return std::nullopt;
    // With a single bot offering it, the command is addressed to that bot: "help" becomes "/help@"
    // and its username. With several, the message's own author is preferred if it is one of them,
    // and failing that the command goes out without an address.
    if (candidates.size() == 1)
        return slash + command + QLatin1Char('@') + candidates.first().username;
    if (message.fromBot && message.from && std::any_of(candidates.cbegin(), candidates.cend(), [&](const Member &m) {
            return m.id == message.from->id;
        }))
        return slash + command + QLatin1Char('@') + message.from->username;
    return slash + command;
}

void Composer::_memberCommands(bool opening)
{
    if (_group())
        composer_seams::loadMemberCommands(_state, _chatId, opening);
}

// ---- Picks and consent ------------------------------------------------------------------------

void Composer::_setChoices(ComposerPicks picks)
{
    // Clearing what is already empty emits no signal, so callers may clear without checking first.
    if (picks.isEmpty() && _choices().isEmpty())
        return;
    // Picks follow the order of their messages, not of the taps: choosing on message 12 and then
    // on message 7 stores 7 before 12.
    std::stable_sort(picks.begin(), picks.end(),
                     [](const ComposerPick &a, const ComposerPick &b) { return a.message.id < b.message.id; });
    _pickedChoices.setValue(std::move(picks));
    emit stateChanged();
}

void Composer::_chooseOption(const ChatMessage &message, const ChatButton &button)
{
    const ComposerPicks &current = _choices();
    const auto mine = std::find_if(current.cbegin(), current.cend(),
                                   [&message](const ComposerPick &p) { return p.message.id == message.id; });
    // Choosing the selected option again takes it off, since already keeps it from being added
    // back below.
    const bool already = mine != current.cend() && mine->button.callbackData == button.callbackData;
    ComposerPicks next;
    if (_group()) {
        // A group holds one pick at most, from any message.
        if (!already)
            next.append({message, button});
    } else {
        // Outside groups each message holds one pick. With picks on messages 7 and 12, another
        // option on 7 replaces the first and leaves 12 alone.
        for (const ComposerPick &pick : current) {
            if (pick.message.id != message.id)
                next.append(pick);
        }
        if (!already)
            next.append({message, button});
    }
    // Picks belong to a new message, so an open edit is closed and the text set aside returns. The
    // signal comes from _setChoices below.
    if (_editing) {
        const ComposerValue kept = _beforeEdit.value_or(ComposerValue{});
        _editing.reset();
        _beforeEdit.reset();
        if (_field)
            _field->setValue(kept);
    }
    _setChoices(next);
    QPointer<Composer> self(this);
    // Focus is requested on a later turn of the event loop, once the current event has been
    // handled.
    QMetaObject::invokeMethod(
        this,
        [self] {
            if (self)
                self->_focus();
        },
        Qt::QueuedConnection);
}

ComposerPicks Composer::_unpick(qint64 messageId)
{
    ComposerPicks kept;
    for (const ComposerPick &pick : _choices()) {
        if (pick.message.id != messageId)
            kept.append(pick);
    }
    _setChoices(kept);
    return _choices();
}

ComposerPicks Composer::_unpickAll()
{
    _setChoices({});
    return {};
}

QString Composer::_chipTitle(const ComposerPick &pick) const
{
    const std::optional<int> place = choiceIndexFor(pick.message, pick.button);
    // The index counts from zero, so index 0 is shown as option 1.
    if (!place)
        return doz::tr("Đã chọn");
    return doz::trf("Đã chọn · Phương án {n}", {{"n", *place + 1}});
}

QCoro::Task<bool> Composer::_consentFirst()
{
    // A person chat needs no consent. Bots and groups each have their own check, and false means
    // that nothing may be sent.
    if (_state.api->isPerson(_chatId))
        co_return true;
    if (_group()) {
        const bool given = co_await _groupConsentFirst();
        co_return given;
    }
    const bool given = co_await consentFirst(_screen, &_state, _chatId);
    co_return given;
}

QCoro::Task<bool> Composer::_groupConsentFirst()
{
    const bool given = co_await groupConsentFirst(_screen, &_state, _chatId);
    co_return given;
}

} // namespace doz
