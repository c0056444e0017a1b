/*
 * Leads from the files of a bubble to the share-link sheet, and from a link back to the message
 * that holds its file. shareMenuItems offers the entries, handleShareChoice takes the picked
 * value, and showMessageShare narrows the messages to one, gathers its album and hands a
 * ShareSheetRequest to the ShareLinksPart. The flows are coroutines, and the widget, the state or
 * the session can go while they wait. They therefore hold QPointers and a ShareIdentity taken at
 * the start, and ask _shareCurrent after a wait before using either again. Failures that reach a
 * flow end as a toast.
 */
#include "share/ui/message_share.h"

#include "api/api.h"
#include "api/api_exception.h"
#include "base/detach.h"
#include "l10n/l10n.h"
#include "share/share_client.h"
#include "state/share_state.h"
#include "share/ui/share_link_sheet.h"
#include "state/files.h"
#include "state/home_state.h"
#include "state/state.h"
#include "widgets/controls/answer.h"
#include "widgets/controls/dialogs.h"
#include "widgets/controls/swipe_route.h"

#include <QAction>
#include <QApplication>
#include <QHash>
#include <QJsonObject>
#include <QMenu>
#include <QVariant>
#include <QWidget>

#include <algorithm>
#include <memory>

namespace doz {

// Built on the first call and kept until the program ends, so a flow may hold its address across
// any wait.
const ShareLinksPart &ShareLinksPart::plain()
{
    static const ShareLinksPart part;
    return part;
}

// With nobody signed in the owner stays none, which equals no user id, so callers that compare
// owners treat the view as somebody else's.
ShareLinksView ShareLinksPart::linksState(AppState &state) const
{
    ShareLinksView view;
    if (state.user())
        view.owner = state.user()->id;
    const ShareLinksState &shares = state.shares();
    view.banFlag = shares.banned();
    view.sharedFiles = shares.sharedFiles();
    return view;
}

QCoro::Task<> ShareLinksPart::showShareLinkSheet(QWidget *context, AppState &state, ShareSheetRequest request) const
{
    QPointer<QWidget> from(context);
    QPointer<AppState> app(&state);
    // The action can run long after this call, while the sheet is open, so it keeps its own copy
    // of the request and does nothing once the widget or the state is gone.
    auto openChat = [from, app, request] {
        if (from && app)
            openSheetChat(from, *app, request);
    };
    // The doz:: prefix is needed: the bare name would find this member function instead of the
    // free one that shows the sheet.
    auto sheet = doz::showShareLinkSheet(context, state, request.album, request.link, request.file, openChat,
                                         request.albumCount, request.albumBytes, request.albumMessage);
    co_await std::move(sheet);
}

bool sharesEnabled(AppState &state)
{
    const auto &user = state.user();
    // Only the JSON value true counts; a missing key, 1 or the text "true" leaves sharing off.
    return user && user->features.raw.value(QLatin1String("share_links")) == QJsonValue(true);
}

bool sharesBanned(AppState &state, const ShareLinksPart &part)
{
    if (!sharesEnabled(state))
        return false;
    // sharesEnabled has established that a user is signed in, so user() may be dereferenced below.
    // The owner test keeps a ban read for one account from applying to another.
    const ShareLinksView view = part.linksState(state);
    return view.owner == state.user()->id && view.banFlag;
}

// Keeps the order of the messages. Later steps read m.file without testing it, which holds only
// for lists that passed through here.
QList<ChatMessage> _shareableMessages(const QList<ChatMessage> &messages)
{
    QList<ChatMessage> shareable;
    for (const ChatMessage &m : messages) {
        if (!m.pending && m.file && !m.file->gone && !m.file->id.isEmpty())
            shareable.append(m);
    }
    return shareable;
}

namespace {

// The album members of the chosen message: same album id (none counts as equal), same side, one
// per file id.
QList<ChatMessage> albumMembers(const QList<ChatMessage> &shareable, const ChatMessage &chosen)
{
    QList<ChatMessage> members;
    QSet<QString> seen;
    const QString album = chosen.album.value_or(QString());
    for (const ChatMessage &m : shareable) {
        // The chosen message meets the first two tests, so its file is in the result, through
        // itself or an earlier message with the same file id. Files A, A and B of one album give
        // two members.
        if (m.album.value_or(QString()) != album || m.fromBot != chosen.fromBot || seen.contains(m.file->id))
            continue;
        seen.insert(m.file->id);
        members.append(m);
    }
    return members;
}

QWidget *windowOf(const QPointer<QWidget> &context)
{
    return context ? context->window() : nullptr;
}

} // namespace

QList<BubbleMenuEntry> shareMenuItems(AppState &state, const QList<ChatMessage> &messages, const ShareLinksPart &part)
{
    const QList<ChatMessage> shareable = _shareableMessages(messages);
    if (!sharesEnabled(state) || shareable.isEmpty())
        return {};
    // One message from a person chat removes the entries for the whole group.
    if (std::any_of(shareable.cbegin(), shareable.cend(),
                    [&state](const ChatMessage &m) { return state.api->isPerson(m.botId); }))
        return {};
    const bool banned = sharesBanned(state, part);
    // A ban replaces both titles with the same notice; the values stay, so the entries remain
    // distinguishable.
    const auto entry = [banned](const QString &value, const QString &title) {
        BubbleMenuEntry e{value, banned ? doz::tr("Tài khoản đã bị cấm tạo liên kết") : title, QStringLiteral("link")};
        e.enabled = !banned;
        return e;
    };
    QList<BubbleMenuEntry> entries{entry(QStringLiteral("share"), doz::tr("Chia sẻ liên kết"))};
    if (std::any_of(shareable.cbegin(), shareable.cend(), [](const ChatMessage &m) { return m.inAlbum(); }))
        entries.append(entry(QStringLiteral("share-album"), doz::tr("Chia sẻ album")));
    return entries;
}

std::optional<ChatMessage> sharedMessage(AppState &state, const QList<ChatMessage> &messages,
                                         const ShareLinksPart &part)
{
    if (!sharesEnabled(state) || !state.user())
        return std::nullopt;
    const ShareLinksView view = part.linksState(state);
    if (view.owner != state.user()->id)
        return std::nullopt;
    for (const ChatMessage &m : _shareableMessages(messages)) {
        // Person chats are skipped one message at a time here, unlike in the menu, so a later
        // message can still match.
        if (state.api->isPerson(m.botId))
            continue;
        if (view.sharedFiles.contains({m.botId, m.file->id}))
            return m;
    }
    return std::nullopt;
}

ShareIdentity ShareIdentity::of(AppState &state)
{
    return ShareIdentity{state.guard(SessionGuard::account)};
}

bool _shareCurrent(const QPointer<QWidget> &context, const QPointer<AppState> &state, const ShareIdentity &identity)
{
    if (!context || !state || !identity.session)
        return false;
    if (!sharesEnabled(*state))
        return false;
    // A context outside any Route counts as current; only a route covered by another stops the
    // flow.
    const Route *route = Route::of(context);
    return !route || route->isCurrent();
}

// Rethrows the error to learn its type. An ApiException gives its text by code; an unknown code,
// another exception type or a null pointer gives the general text.
QString _shareWarningText(const std::exception_ptr &error)
{
    static const QHash<QString, const char *> texts{
        {QStringLiteral("share_off"), "Tính năng chưa mở cho tài khoản này."},
        {QStringLiteral("share_banned"), "Tài khoản đã bị cấm tạo liên kết do vi phạm."},
        {QStringLiteral("bad_password"), "Mật khẩu phải có từ 4 đến 64 ký tự."},
        {QStringLiteral("bad_expiry"), "Hạn liên kết không hợp lệ."},
        {QStringLiteral("target_banned"), "Tệp này đã bị tắt chia sẻ do vi phạm."},
        {QStringLiteral("file_gone"), "Tệp không còn để chia sẻ."},
        {QStringLiteral("home_unreachable"), "Máy chủ giữ tệp chưa trả lời. Thử lại sau."},
        {QStringLiteral("too_many"), "Đã đạt giới hạn 5 000 liên kết đang chạy."},
        {QStringLiteral("no_link"), "Không có liên kết."},
    };
    const char *unexpected = "Có lỗi ngoài dự kiến, anh/chị thử lại.";
    try {
        // Rethrowing a null exception_ptr is undefined, so null skips to the general text.
        if (error)
            std::rethrow_exception(error);
    } catch (const ApiException &e) {
        // The status is tested before the code: a 429 gets the rate text whatever code came with
        // it.
        if (e.status == 429)
            return doz::tr(QStringLiteral("Tạo liên kết quá nhiều lần. Thử lại sau."));
        return doz::tr(QString::fromUtf8(texts.value(e.code, unexpected)));
    } catch (...) {
    }
    return doz::tr(QString::fromUtf8(unexpected));
}

void _shareWarning(QWidget *context, const std::exception_ptr &error)
{
    if (context)
        toast(context, _shareWarningText(error), ToastKind::refusal);
}

QCoro::Task<std::optional<qint64>> _pickShareFile(QPointer<QWidget> context, QList<ChatMessage> messages)
{
    QWidget *window = windowOf(context);
    if (!window)
        co_return std::nullopt;
    QPointer<QMenu> menu = new QMenu(window);
    menu->setObjectName(QStringLiteral("share-file-picker"));
    menu->setAttribute(Qt::WA_DeleteOnClose);
    for (qsizetype i = 0; i < messages.size(); ++i) {
        const ChatMessage &m = messages.at(i);
        // The name is inserted last, so a "%1" inside a file name is shown as it stands and not
        // replaced.
        QAction *action = menu->addAction(QStringLiteral("%1. %2").arg(i + 1).arg(m.file->name));
        action->setObjectName(QStringLiteral("share-file-%1").arg(m.id));
        action->setData(m.id);
    }
    // The choice lives in a shared pointer because the menu deletes itself on close, possibly
    // before the queued answer runs. For the same reason the answer is queued on qApp: a call
    // queued on a destroyed object is dropped, and the wait would not end.
    auto answer = awaitResult([menu, window](std::function<void(QVariant)> give) {
        // The menu hides before its action triggers: the answer waits one turn for the choice.
        auto picked = std::make_shared<QVariant>();
        QObject::connect(menu, &QMenu::triggered, menu, [picked](QAction *action) { *picked = action->data(); });
        QObject::connect(menu, &QMenu::aboutToHide, menu, [picked, give] {
            QMetaObject::invokeMethod(
                qApp, [picked, give] { give(*picked); }, Qt::QueuedConnection);
        });
        // popup takes the top-left corner: a 200 by 100 menu around a centre of (500, 400) opens
        // at (400, 350).
        const QSize size = menu->sizeHint();
        const QPoint centre = window->mapToGlobal(window->rect().center());
        menu->popup(centre - QPoint(size.width() / 2, size.height() / 2));
    });
    const QVariant chosen = co_await std::move(answer);
    // Dismissal leaves the variant invalid. Testing validity and not the number keeps an id of 0 a
    // real choice.
    if (!chosen.isValid())
        co_return std::nullopt;
    co_return chosen.toLongLong();
}

QCoro::Task<> showMessageShare(QPointer<QWidget> context, QPointer<AppState> state, QList<ChatMessage> messages,
                               bool album, bool existingOnly, const ShareLinksPart *part)
{
    if (!state)
        co_return;
    // Taken before the first wait, so that a change of session during a wait is noticed.
    const ShareIdentity identity = ShareIdentity::of(*state);
    if (!_shareCurrent(context, state, identity))
        co_return;
    const QList<ChatMessage> shareable = _shareableMessages(messages);
    std::optional<ChatMessage> chosen;
    // An existing link is looked up through the live state's shared files. Otherwise the first
    // shareable message is taken, or for an album the first one that has an album.
    if (existingOnly) {
        chosen = sharedMessage(*state, messages, *part);
    } else {
        for (const ChatMessage &m : shareable) {
            if (!album || m.inAlbum()) {
                chosen = m;
                break;
            }
        }
    }
    if (!existingOnly && !album && shareable.size() >= 2) {
        auto picking = _pickShareFile(context, shareable);
        const std::optional<qint64> picked = co_await std::move(picking);
        // Drops the first message taken above; without this, dismissing the picker would share
        // that file.
        chosen.reset();
        for (const ChatMessage &m : shareable) {
            if (picked && m.id == *picked)
                chosen = m;
        }
        if (!_shareCurrent(context, state, identity))
            co_return;
    }
    if (!chosen)
        co_return;
    const QList<ChatMessage> members = albumMembers(shareable, *chosen);
    qint64 bytes = 0;
    for (const ChatMessage &m : members)
        bytes += m.file->size;
    const ChatFile file = *chosen->file;
    try {
        std::optional<ShareLink> link;
        bool asAlbum = album;
        if (existingOnly) {
            auto asking = shareLinkFor(*state->api, file.botId, file.id, false);
            link = co_await std::move(asking);
            if (!_shareCurrent(context, state, identity))
                co_return;
            // The file's own link is asked for first; its album's link is the second try.
            if (!link && chosen->inAlbum()) {
                auto again = shareLinkFor(*state->api, file.botId, file.id, true);
                link = co_await std::move(again);
                if (!_shareCurrent(context, state, identity))
                    co_return;
            }
            if (!link) {
                // Built only to reach the fixed text for "no_link"; it is not thrown.
                _shareWarning(context,
                              std::make_exception_ptr(ApiException(404, QString(), QStringLiteral("no_link"))));
                co_return;
            }
            // The link found decides, not the album argument: a link of kind "album" opens the
            // album sheet even when album is false.
            asAlbum = link->kind == QLatin1String("album");
        }
        if (!_shareCurrent(context, state, identity) || file.gone)
            co_return;
        ShareSheetRequest request;
        request.album = asAlbum;
        request.link = link;
        request.file = file;
        request.albumCount = int(members.size());
        request.albumBytes = bytes;
        if (asAlbum && !existingOnly)
            request.albumMessage = *chosen;
        request.identity = identity;
        auto sheet = part->showShareLinkSheet(context, *state, std::move(request));
        co_await std::move(sheet);
    } catch (...) {
        // A failure that arrives after the user has moved on is dropped without a toast.
        if (_shareCurrent(context, state, identity))
            _shareWarning(context, std::current_exception());
    }
}

void openSheetChat(QWidget *context, AppState &state, const ShareSheetRequest &request)
{
    // The request's identity must be tested here, because openShareChat takes a fresh one and
    // would not notice a session that changed while the sheet was open.
    if (_shareCurrent(context, &state, request.identity))
        detach(openShareChat(context, &state, request.album, request.link, request.file), "share open chat");
}

QCoro::Task<> openShareChat(QPointer<QWidget> context, QPointer<AppState> state, bool album,
                            std::optional<ShareLink> link, ChatFile file)
{
    if (!state)
        co_return;
    const ShareIdentity identity = ShareIdentity::of(*state);
    if (!_shareCurrent(context, state, identity))
        co_return;
    try {
        // An active link is used as given. Otherwise the server is asked for the file's link, and
        // if it has none, an ended link passed in is still used to locate the message.
        if (!link || !link->active()) {
            auto asking = shareLinkFor(*state->api, file.botId, file.id, album);
            std::optional<ShareLink> found = co_await std::move(asking);
            if (!_shareCurrent(context, state, identity))
                co_return;
            if (found)
                link = found;
        }
        // Caught by the handler below, which shows the "no_link" text.
        if (!link)
            throw ApiException(404, QString(), QStringLiteral("no_link"));
        auto locating = shareLinkWhere(*state->api, link->id);
        const auto [chatId, messageId] = co_await std::move(locating);
        if (!_shareCurrent(context, state, identity))
            co_return;
        state->home().requestOpen(chatId, messageId);
    } catch (...) {
        if (_shareCurrent(context, state, identity))
            _shareWarning(context, std::current_exception());
    }
}

QCoro::Task<bool> handleShareChoice(QPointer<QWidget> context, QPointer<AppState> state, QList<ChatMessage> messages,
                                    QString value, const ShareLinksPart *shares)
{
    if (value != QLatin1String("share") && value != QLatin1String("share-album"))
        co_return false;
    // Still true: the value belongs to sharing, so the menu must not go on to handle it.
    if (!state)
        co_return true;
    const ShareLinksPart &part = shares ? *shares : ShareLinksPart::plain();
    // Asked again because the feature or the ban may have changed since the menu was built; the
    // choice then counts as handled and nothing opens.
    if (sharesEnabled(*state) && !sharesBanned(*state, part)) {
        auto sharing = showMessageShare(context, state, messages, value == QLatin1String("share-album"), false, &part);
        co_await std::move(sharing);
    }
    co_return true;
}

} // namespace doz
