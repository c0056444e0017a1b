/*
 * Sends a reply typed into a chat notification, and falls back to the chat's draft when it cannot
 * go out. replyFromNotification waits for the session's boot, asks needsConsent, opens the chat
 * and sends; a needed consent or a failed send hands the text to _keepReply instead. The app or
 * the session may change during a co_await, so the QPointer or the session guard is tested after a
 * wait before the state is used again.
 */
#include "state/notification_reply.h"

#include "api/api.h"
#include "api/api_exception.h"
#include "l10n/l10n.h"
#include "models/chat_message.h"
#include "state/accounts_state.h"
#include "state/chats_state.h"
#include "state/home_state.h"
#include "state/live_events.h"
#include "state/prefs_state.h"
#include "state/sends_state.h"
#include "state/session_state.h"
#include "state/state.h"

#include <QPointer>

namespace doz {
namespace {

QCoro::Task<bool> needsConsent(AppState &app, qint64 chatId)
{
    if (app.api->isPerson(chatId))
        co_return false;
    try {
        if (isGroupChat(chatId)) {
            auto asking = app.accounts().groupConsentNeeded(chatId);
            // For a group the answer is a list, and consent is needed as long as it is not empty.
            co_return !(co_await asking).isEmpty();
        }
        auto asking = app.accounts().consentNeeded(chatId);
        co_return co_await asking;
    } catch (...) {
        co_return false; // a failed check counts as none needed
    }
}

void tellNotSent(AppState &app, qint64 chatId, const QString &text, bool onServer)
{
    LiveEvents &live = app.live();
    // With the page active, the notice emitted by the caller is enough.
    if (live.desk().pageActive())
        return;
    const auto found = app.chatsState().bots().constFind(chatId);
    MessageNote note;
    note.title = found == app.chatsState().bots().cend() ? QStringLiteral("DOZ Chat") : found->name();
    note.body = onServer ? doz::tr("Chưa gửi được tin trả lời, chữ đã lưu vào nháp")
                         : doz::tr("Chưa gửi được tin trả lời, chữ được giữ trong nháp trên máy này");
    if (app.preferences().settings().previews)
        note.body += QStringLiteral(": ") + text;
    note.id = QStringLiteral("chat:") + QString::number(chatId);
    // The click can come after the state is destroyed; the QPointer is null by then and the click
    // does nothing.
    note.onClick = [app = QPointer<AppState>(&app), chatId] {
        if (app)
            app->home().requestOpen(chatId);
    };
    live.desk().notifyMessage(note);
}

void tellSignedOut(AppState &app, qint64 chatId, const QString &text)
{
    MessageNote note;
    note.title = QStringLiteral("DOZ Chat");
    // The text is shown whatever the previews setting says, because no draft keeps it here.
    note.body = doz::tr("Chưa gửi được tin trả lời vì chưa đăng nhập: ") + text;
    note.id = QStringLiteral("chat:") + QString::number(chatId);
    // Opened once an account is signed in again.
    note.onClick = [app = QPointer<AppState>(&app), chatId] {
        if (app)
            app->home().requestOpen(chatId);
    };
    app.live().desk().notifyMessage(note);
}

} // namespace

QCoro::Task<> replyFromNotification(AppState &state, qint64 chatId, QString text)
{
    text = text.trimmed();
    if (text.isEmpty())
        co_return;
    QPointer<AppState> app(&state);
    // A failed boot is not an end in itself; whether a user is there decides below.
    try {
        auto booting = state.session().boot();
        co_await booting;
    } catch (...) {
    }
    if (!app)
        co_return;
    if (!app->user()) {
        // Nothing can send it, but the user learns that it was not sent.
        tellSignedOut(*app, chatId, text);
        co_return;
    }
    const SessionGuard guard = app->guard();
    auto checking = needsConsent(*app, chatId);
    const bool consent = co_await checking;
    if (!guard)
        co_return;
    if (consent) {
        auto keeping = app->preferences()._keepReply(chatId, text);
        co_await keeping;
        if (app)
            app->home().requestOpen(chatId);
        co_return;
    }

    // The send is tried even when opening the chat fails.
    try {
        auto opening = app->chatsState().openChat(chatId);
        co_await opening;
    } catch (...) {
    }
    if (!guard)
        co_return;

    // Carries the error text out of the handlers, since C++ forbids co_await inside a catch block
    // and keeping the draft has to be awaited.
    QString failure;
    try {
        SendOptions options;
        options.staged = app->sends().stage(chatId, text);
        auto sending = app->sends().send(chatId, text, std::move(options));
        co_await sending;
        if (app)
            app->live().forgetNotification(QStringLiteral("chat:") + QString::number(chatId));
        co_return;
    } catch (const ApiException &e) {
        if (app && e.code == QLatin1String("consent_required"))
            app->accounts().forgetConsent(chatId);
        failure = e.message;
    } catch (...) {
        failure = doz::tr("Chưa gửi được tin trả lời.");
    }
    // Checked before the draft is written, so that the text is not kept under a session other than
    // the one that sent it.
    if (!guard)
        co_return;
    auto keeping = app->preferences()._keepReply(chatId, text);
    const bool onServer = co_await keeping;
    if (!app)
        co_return;
    emit app->notices(failure);
    tellNotSent(*app, chatId, text, onServer);
}

} // namespace doz
