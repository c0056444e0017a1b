#pragma once

// The actions on chat files that menus, viewers and bubbles offer: a file's progress holder that
// every view of the file observes across its downloads, the per-file chain that keeps operations
// on one file from overlapping, saving one file or all files of a message group, cancelling, the
// download entries of a bubble's menu and their dispatcher, and the toasts that report outcomes.

#include <QObject>
#include <QPointer>

#include "parts/ui/bubble_menu_entry.h"
#include "state/chat_download_chain.h"
#include "files/download_progress.h"
#include "models/chat_file.h"
#include "models/chat_message.h"
#include "state/state.h"

#include <QList>
#include <QMetaObject>
#include <QString>

#include <optional>

#include <qcoro/qcorotask.h>

class QWidget;

namespace doz {

// A file's progress as views see it, outliving the file's download jobs. It starts as "no
// download" (cancelled, 0 of 0) and follows one source at a time: the progress of the file's
// current job, which it lets go of once that job ended, keeping the last value.
class ChatProgress : public ValueNotifier<DownloadProgress> {
public:
    explicit ChatProgress(QObject *parent = nullptr);
    ~ChatProgress() override;
    // Listens to the job's progress and copies it at once; the current source again does nothing.
    void bind(ValueNotifier<DownloadProgress> *source);
    ValueNotifier<DownloadProgress> *source() const { return _source; }

private:
    void _update();

    QPointer<ValueNotifier<DownloadProgress>> _source;
    QMetaObject::Connection _link;
};

// The file's progress holder, made at first use and kept as long as the state object; bound to
// the file's job when the download manager has one.
ChatProgress *watchChatDownload(AppState &state, const ChatFile &file);
// Cancels the file's download, if there is one.
void cancelChatDownload(AppState &state, const ChatFile &file);

// In message order, the files of messages that are confirmed by the server and not gone.
QList<ChatFile> _liveFiles(const QList<ChatMessage> &messages);

// The shared save step: the saved path, or none when the file is gone or the user cancelled the
// save panel. Without a target the save panel asks for one. A download of the file started
// outside the chain is waited for first (its failure ends this save). saveAs makes no difference
// on the desktop.
QCoro::Task<std::optional<QString>> _save(QPointer<AppState> state, ChatFile file, bool saveAs = false,
                                          std::optional<QString> target = std::nullopt);

// Saves the file through the save panel and reports the outcome. A second request while the same
// file is being saved does nothing.
QCoro::Task<> downloadChatFile(QPointer<QWidget> context, QPointer<AppState> state, ChatFile file, bool saveAs = false);
// Saves the files that are not gone into one chosen folder, one after the other, and reports how
// many were saved.
QCoro::Task<> downloadAll(QPointer<QWidget> context, QPointer<AppState> state, QList<ChatFile> files);

// The download entries of a bubble's menu: "download", then extra, then "download-all" when there
// are two live files or more; nothing at all (extra neither) without a live file.
QList<BubbleMenuEntry> downloadMenuItems(const QList<ChatMessage> &messages, const QList<BubbleMenuEntry> &extra);

// Runs "download", "download-all" and "save-as" and answers true; any other value is left to the
// menu (false).
QCoro::Task<bool> handleDownloadChoice(QPointer<QWidget> context, QPointer<AppState> state, QList<ChatMessage> messages,
                                       QString value);

// The widget whose toasts outlive the menu that started an action: the page of the route that
// holds the context, else the context itself.
QWidget *_toastContext(QWidget *context);

} // namespace doz
