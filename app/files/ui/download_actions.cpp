/*
 * Runs the download commands of chat files, from menu choice to closing toast. A choice leads to a
 * single save or a batch; both queue on the file's download chain and let _save check the file,
 * settle the path and run the job. Per state object, a child object keeps one progress holder per
 * file and the set of files being saved. Because the state and the widgets can go away during any
 * wait, they are held by QPointer and tested again after it.
 */
#include "files/ui/download_actions.h"

#include "base/detach.h"
#include "state/downloads.h"
#include "files/save_file.h"
#include "files/ui/device_saver.h"
#include "l10n/l10n.h"
#include "state/chats_state.h"
#include "state/files.h"
#include "widgets/controls/dialogs.h"
#include "widgets/controls/swipe_route.h"
#include "files/ui/download_button.h"

#include <QFileInfo>
#include <QHash>
#include <QSet>
#include <QWidget>

#include <algorithm>
#include <memory>
#include <utility>

namespace doz {

namespace {

// The progress holders and the saving set of one state object, living as long as it does.
class ChatFileActions : public QObject {
public:
    explicit ChatFileActions(AppState &state) : QObject(&state) { setObjectName(QStringLiteral("chat-file-actions")); }
    // The object name set in the constructor is what this lookup goes by. Being a child of the
    // state, the object is made once and found on later calls.
    static ChatFileActions &of(AppState &state)
    {
        if (auto *found = state.findChild<ChatFileActions *>(QStringLiteral("chat-file-actions"),
                                                             Qt::FindDirectChildrenOnly))
            return *found;
        return *new ChatFileActions(state);
    }

    QHash<QString, ChatProgress *> watches; // file id -> holder (children of this object)
    QSet<QString> saving;                   // files downloadChatFile is saving
};

bool active(DownloadPhase phase)
{
    return phase == DownloadPhase::waiting || phase == DownloadPhase::running;
}

// The widget may be destroyed while a download runs; the toast is then dropped.
void toastOn(const QPointer<QWidget> &where, const QString &text, ToastKind kind,
             std::optional<ToastAction> action = std::nullopt)
{
    if (where)
        toast(where, text, kind, std::move(action));
}

} // namespace

// ---- The progress holder ----

ChatProgress::ChatProgress(QObject *parent)
    : ValueNotifier<DownloadProgress>(DownloadProgress{.phase = DownloadPhase::cancelled})
{
    // The holder starts as cancelled, a phase active() counts as over, so a file that was never
    // downloaded doesn't look busy.
    setParent(parent);
}

ChatProgress::~ChatProgress() = default;

// Follows a new job in place of the old one. The holder itself stays the same, so views connected
// to it see later downloads of the file without reconnecting. Null just stops following and keeps
// the last value.
void ChatProgress::bind(ValueNotifier<DownloadProgress> *source)
{
    if (source == _source)
        return;
    QObject::disconnect(_link);
    _source = source;
    if (!source)
        return;
    _link = connect(source, &ValueSignal::changed, this, [this] { _update(); });
    // Takes over the present value at once, since the signal only tells of later changes.
    _update();
}

void ChatProgress::_update()
{
    if (!_source)
        return;
    const DownloadProgress value = _source->value();
    // A finished job is let go, and the holder keeps its final value. This comes before setValue,
    // so a listener that binds a new source in response doesn't have it cut off here.
    if (!active(value.phase)) {
        QObject::disconnect(_link);
        _source = nullptr;
    }
    setValue(value);
}

ChatProgress *watchChatDownload(AppState &state, const ChatFile &file)
{
    ChatFileActions &actions = ChatFileActions::of(state);
    // A reference into the hash, so a new holder is stored by plain assignment. Nothing may insert
    // into watches while it is in use.
    ChatProgress *&holder = actions.watches[file.id];
    if (!holder)
        holder = new ChatProgress(&actions);
    if (state._hasDownloads()) {
        // A job that is already known, perhaps started elsewhere, is picked up here; with none the
        // holder keeps its last value.
        if (auto *job = state.downloads().watch(file.id, state.files()._downloadOrigin(file)))
            holder->bind(job);
    }
    return holder;
}

void cancelChatDownload(AppState &state, const ChatFile &file)
{
    if (state._hasDownloads())
        state.downloads().cancel(file.id, state.files()._downloadOrigin(file));
}

// Keeps the message order, which decides the file a single download takes.
QList<ChatFile> _liveFiles(const QList<ChatMessage> &messages)
{
    QList<ChatFile> files;
    for (const ChatMessage &m : messages) {
        if (!m.pending && m.file && !m.file->gone)
            files.append(*m.file);
    }
    return files;
}

// Prefers the page of the route around the widget, so that the toast doesn't depend on the clicked
// widget outliving the download.
QWidget *_toastContext(QWidget *context)
{
    if (!context)
        return nullptr;
    if (const Route *route = Route::of(context); route && route->page())
        return route->page();
    return context;
}

// ---- Saving ----

QCoro::Task<std::optional<QString>> _save(QPointer<AppState> state, ChatFile file, bool saveAs,
                                          std::optional<QString> target)
{
    Q_UNUSED(saveAs); // the desktop saves straight to the chosen path either way
    if (!state)
        co_return std::nullopt;
    // The check comes before the panel, so the user isn't asked for a place for a file that no
    // longer exists.
    auto checking = state->files().checkChatFile(file);
    const bool exists = co_await std::move(checking);
    if (!exists || !state)
        co_return std::nullopt;
    // A batch passes its target and skips the panel. A cancelled panel ends here with none, which
    // callers treat as nothing saved, not as an error.
    if (!target) {
        auto asking = deviceSaver().askSavePath(safeFileName(file.name));
        target = co_await std::move(asking);
        if (!target || !state)
            co_return std::nullopt;
    }
    // A download of the file that runs outside the chain (a video's player, say) ends first.
    const QString origin = state->files()._downloadOrigin(file);
    if (auto *running = state->_hasDownloads() ? state->downloads().watch(file.id, origin) : nullptr;
        running && active(running->value().phase)) {
        // Only the end of this job matters, so its path is ignored. If it throws, the save to the
        // chosen path isn't started.
        std::shared_ptr<DownloadJob> job = state->downloads().start(file);
        auto joined = job->done();
        (void)co_await std::move(joined);
        if (!state)
            co_return std::nullopt;
    }
    std::shared_ptr<DownloadJob> job = state->downloads().start(file, *target, 2);
    // Called after start, so that the lookup finds the new job and views follow it.
    watchChatDownload(*state, file);
    auto writing = job->done();
    // Cancellation and failure arrive as exceptions from this wait and pass through the chain to
    // the caller's handlers.
    const QString path = co_await std::move(writing);
    co_return path;
}

QCoro::Task<> downloadChatFile(QPointer<QWidget> context, QPointer<AppState> state, ChatFile file, bool saveAs)
{
    if (!state)
        co_return;
    const QPointer<QWidget> where(_toastContext(context));
    ChatFileActions &actions = ChatFileActions::of(*state);
    // A second request for the same file is ignored while the first is open, including the time
    // its save panel is showing. Other files are not held up.
    if (actions.saving.contains(file.id))
        co_return;
    actions.saving.insert(file.id);
    // The book dies with the state, so it needs its own guard for the cleanup at the end.
    const QPointer<ChatFileActions> book(&actions);
    // The chained action returns no value, so the path comes out through this shared optional. It
    // stays none when the file was missing or the panel was cancelled, and then no toast appears.
    auto saved = std::make_shared<std::optional<QString>>();
    try {
        auto chained = withChatDownload(*state, file, [state, file, saveAs, saved]() -> QCoro::Task<> {
            auto saving = _save(state, file, saveAs);
            *saved = co_await std::move(saving);
        });
        co_await std::move(chained);
        if (*saved) {
            const QString path = **saved;
            toastOn(where, doz::trf("Đã lưu: {name}", {{QStringLiteral("name"), QFileInfo(path).fileName()}}),
                    ToastKind::success, ToastAction{doz::tr("Mở thư mục"), [path] {
                                                        detach(deviceSaver().openFolderOf(path), "open folder");
                                                    }});
        }
    } catch (const DownloadCancelled &) {
        toastOn(where, doz::tr("Đã huỷ tải"), ToastKind::notice);
    } catch (const std::exception &error) {
        // When fileGoneError returns true for the error, the general failure toast is left out.
        if (state && !state->files().fileGoneError(file, error))
            toastOn(where, doz::tr("Không tải được tệp."), ToastKind::refusal);
    }
    // Reached after success and after both handlers. Without it the file could not be saved again
    // while this state lives.
    if (book)
        book->saving.remove(file.id);
}

// Asks for one folder, then saves the files one at a time. The closing toast compares the saved
// files with those that were live at the start.
QCoro::Task<> downloadAll(QPointer<QWidget> context, QPointer<AppState> state, QList<ChatFile> files)
{
    if (!state)
        co_return;
    const QPointer<QWidget> where(_toastContext(context));
    QList<ChatFile> live;
    for (const ChatFile &file : files) {
        if (!file.gone)
            live.append(file);
    }
    if (live.isEmpty())
        co_return;
    // Whether the file was marked gone since the loop began (in any loaded message).
    const auto markedGone = [state](const ChatFile &file) {
        if (!state)
            return false;
        // Looks at the loaded messages again, because the ChatFile copies in the list don't change
        // when a message does.
        const QList<ChatMessage> window = state->chatsState().window(file.botId);
        return std::any_of(window.cbegin(), window.cend(),
                           [&file](const ChatMessage &m) { return m.file && m.file->id == file.id && m.file->gone; });
    };
    try {
        auto asking = deviceSaver().askFolder();
        const std::optional<QString> folder = co_await std::move(asking);
        if (!folder || !state)
            co_return;
        int done = 0;
        for (const ChatFile &file : live) {
            if (!state)
                co_return;
            auto saved = std::make_shared<std::optional<QString>>();
            const QString target = *folder + QLatin1Char('/') + safeFileName(file.name);
            try {
                // The saving set isn't consulted here; the chain makes this save wait for an
                // earlier one of the same file.
                auto chained = withChatDownload(*state, file, [state, file, target, saved]() -> QCoro::Task<> {
                    auto saving = _save(state, file, false, target);
                    *saved = co_await std::move(saving);
                });
                co_await std::move(chained);
            } catch (const DownloadCancelled &) {
                // Cancelling one file ends the batch but still reports it: cancelling the third of
                // five after two saves shows 2/5.
                break;
            } catch (const std::exception &error) {
                // A file found gone ends the batch without a summary, while another error skips
                // just this file and leaves it uncounted.
                if (!state || state->files().fileGoneError(file, error))
                    co_return;
                continue;
            }
            // A failed check in _save returns none without throwing, so a file that is gone is
            // recognised by its mark here.
            if (markedGone(file))
                co_return;
            if (*saved)
                ++done;
        }
        const int n = int(live.size());
        if (done == n)
            toastOn(where, doz::trf("Đã lưu {n} tệp", {{QStringLiteral("n"), qint64(n)}}), ToastKind::success);
        else
            toastOn(where,
                    doz::trf("Đã lưu {done}/{n} tệp",
                             {{QStringLiteral("done"), qint64(done)}, {QStringLiteral("n"), qint64(n)}}),
                    ToastKind::refusal);
    } catch (const std::exception &) {
        // Errors of single files are handled in the loop; this takes those from outside it, such
        // as the folder panel's.
        toastOn(where, doz::tr("Không tải được tệp."), ToastKind::refusal);
    }
}

// ---- The menu ----

QList<BubbleMenuEntry> downloadMenuItems(const QList<ChatMessage> &messages, const QList<BubbleMenuEntry> &extra)
{
    // Without a live file the menu gets nothing, not even the extra entries. Otherwise they stand
    // between the two download entries, the second of which needs at least two live files.
    const QList<ChatFile> live = _liveFiles(messages);
    if (live.isEmpty())
        return {};
    QList<BubbleMenuEntry> entries{{QStringLiteral("download"), doz::tr("Tải xuống"), QStringLiteral("download")}};
    entries.append(extra);
    if (live.size() >= 2)
        entries.append({QStringLiteral("download-all"),
                        doz::trf("Tải tất cả ({n})", {{QStringLiteral("n"), qint64(live.size())}}),
                        QStringLiteral("download")});
    return entries;
}

// True means the choice belonged to this handler, even if nothing could be downloaded; false
// leaves it to the caller. The answer comes only after the download has ended.
QCoro::Task<bool> handleDownloadChoice(QPointer<QWidget> context, QPointer<AppState> state, QList<ChatMessage> messages,
                                       QString value)
{
    const bool download = value == QLatin1String("download") || value == QLatin1String("download-all")
                          || value == QLatin1String("save-as");
    if (!download)
        co_return false;
    if (!state)
        co_return true;
    const QList<ChatFile> live = _liveFiles(messages);
    if (live.isEmpty())
        co_return true;
    if (value == QLatin1String("download-all")) {
        auto saving = downloadAll(context, state, live);
        co_await std::move(saving);
    } else {
        // Without "download-all" only the first live file is taken, however many messages are
        // selected.
        auto saving = downloadChatFile(context, state, live.first(), value == QLatin1String("save-as"));
        co_await std::move(saving);
    }
    co_return true;
}

} // namespace doz
