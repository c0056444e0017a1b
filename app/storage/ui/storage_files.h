#pragma once

// The browser of the files the account keeps on the server. It loads them page by page (60 at a
// time, the next page only when the end is within 200 px), narrowed by kind, chat and age and
// ordered by size or date; pictures and videos show as a grid of thumbnails (6 a row when wide, 3
// otherwise), every other kind as a list. A tap opens the file with the desktop's application,
// downloaded from the origin that keeps it.
//
// The list and the grid are one item view over one model, painted row by row by a delegate, so
// that only what is on screen is painted and both share one scroll position. Rows are found by the
// key "storage-item-" and the file id (keyAt, itemRect).
//
//   StorageFilesArgs args{.api = app.session().storageApi(), .app = &app, .category = "photo",
//                         .summary = app.session().storageSummary()};
//   auto *view = new StorageFilesView(std::move(args), parent);

// Qt first: moc reads this header.
#include <QPointer>
#include <QWidget>

#include "storage/storage_api.h"

#include <QHash>
#include <QList>
#include <QSet>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include <qcoro/qcorotask.h>

class QLabel;
class QListView;
class QProgressBar;
class QScrollArea;
class QComboBox;

namespace doz {

class AppState;
class DozButton;
class LocalHistoryEntry;
class StorageFilterHitArea;
class StorageThumbnail;
struct StorageDeleteOutcome;

struct StorageFilesArgs {
    StorageApi api;
    AppState *app = nullptr;
    std::optional<QString> category;
    std::optional<qint64> chat;
    qint64 olderThan = 0;
    QString sort = QStringLiteral("size");
    // Awaited after a delete so that the parent refreshes its own figures.
    std::function<QCoro::Task<>()> onChanged;
    // Bytes a delete frees that the parent's summary does not show yet (signed).
    std::function<void(qint64)> onFreed;
    bool wide = false;
    // The parent's summary, shown until the first load completes.
    std::optional<StorageSummary> summary;
    // The object onChanged and onFreed belong to: a delete sent after it went away skips them.
    QPointer<QObject> parent;
};

// A confirmed delete in its undo time.
struct PendingDelete {
    std::optional<QStringList> fileIds; // none for a delete by filter
    QSet<QString> hiddenIds;            // the ids this delete hid in the list
    std::optional<StorageFilter> filter;
    qint64 count = 0;
    qint64 bytes = 0;
    std::optional<qint64> expectCount;
};

class StorageFilesView : public QWidget {
    Q_OBJECT
public:
    static constexpr int kWideFrom = 640;
    static constexpr int kMoreWithin = 200; // px left below the viewport that fetch the next page
    static constexpr int kRowHeight = 64;
    static constexpr int kKeptRowHeight = 84;

    explicit StorageFilesView(StorageFilesArgs args, QWidget *parent = nullptr);
    ~StorageFilesView() override;

    // ---- Browsing ----
    // A fresh first page and summary for the current filters; true when they were applied.
    QCoro::Task<bool> load();
    // The next page, when there is one and nothing else is loading or being deleted.
    QCoro::Task<> more();
    // Fetches the next page when the end of the list is within 200 px.
    void moreIfNeeded();
    // Applies a filter change (refused while a delete is pending or being sent) and reloads, also
    // when the value is the one in force.
    void changeCategory(std::optional<QString> category);
    void changeChat(std::optional<qint64> chat);
    void changeAge(qint64 olderThan);
    void changeSort(std::optional<QString> sort);
    // The header's count and byte total for the current filters.
    std::pair<qint64, qint64> filterTotals() const;
    // Opens a file with the desktop's application (in the selection mode it toggles it instead).
    QCoro::Task<> openItem(StorageItem item);

    // ---- What it shows ----
    const std::optional<QString> &category() const { return _category; }
    const std::optional<qint64> &chat() const { return _chat; }
    qint64 olderThan() const { return _olderThan; }
    const QString &sort() const { return _sort; }
    const QList<StorageItem> &items() const { return _items; }
    // The items on screen: without those a pending or sent delete hides.
    QList<StorageItem> shownItems() const;
    const std::optional<QString> &cursor() const { return _cursor; }
    const QList<qint64> &partial() const { return _partial; }
    const std::optional<StorageSummary> &summary() const { return _summary; }
    const std::optional<QString> &message() const { return _message; }
    int loadSeq() const { return _loadSeq; }
    bool loading() const { return _loading; }
    bool loadingMore() const { return _loadingMore; }
    bool isWide() const;
    bool isGrid() const;
    // The chat's name in rows: "Tin nhắn lưu trữ", its title, or its id.
    QString chatLabel(qint64 chatId) const;
    // The second line of a row: the chat and the date ("5/3/2026").
    QString rowSubtitle(const StorageItem &item) const;
    // The duration badge of a video tile ("1:05").
    static QString durationText(qint64 seconds);
    static QString keptWords();
    static bool isKept(const StorageItem &item) { return item.heldBy && item.dropped; }

    // ---- Parts, for the hit area and for tests ----
    QListView *list() const { return _list; }
    QWidget *column() const { return _column; }
    QComboBox *chatFilter() const { return _chatBox; }
    QComboBox *ageFilter() const { return _ageBox; }
    QComboBox *sortFilter() const { return _sortBox; }
    QList<QWidget *> pillKeys() const;
    QScrollArea *pillRow() const { return _pillRow; }
    StorageFilterHitArea *hitArea() const { return _hitArea; }
    // The row or tile of a file id ("" when not shown), and its rectangle in the list's viewport.
    QString keyAt(const QPoint &viewportPoint) const;
    QRect itemRect(const QString &fileId) const;
    // The grid's thumbnail of a file, made when its tile first paints (null before).
    StorageThumbnail *thumbnail(const QString &fileId) const { return _thumbs.value(fileId); }
    StorageThumbnail *thumbnailFor(const StorageItem &item);

    // ---- Selecting and deleting files ----
    static constexpr int kMaxSelected = 500;
    static constexpr qint64 kUndoMs = 5'000;
    // A delete is waiting out its undo time, or is being sent: filters, paging, selection and the
    // pill targets rest meanwhile.
    bool deleteBusy() const { return _pending.has_value() || _flushing; }
    bool selecting() const { return _selecting; }
    bool allByFilter() const { return _allByFilter; }
    const QList<QString> &selectedIds() const { return _selectedIds; }
    const QSet<QString> &hiddenIds() const { return _hiddenIds; }
    bool confirming() const { return _confirming; }
    bool flushing() const { return _flushing; }
    const std::optional<PendingDelete> &pending() const { return _pending; }
    bool isSelected(const StorageItem &item) const;
    // A tap on a file, its pick badge or a long press: in or out of the selection.
    void toggle(const StorageItem &item);
    // Every file the filters select, loaded or not.
    QCoro::Task<> selectAll();
    void clearSelection();
    QList<StorageItem> selectedItems() const;
    // The count and bytes of the selection as shown (kept files never count).
    std::pair<qint64, qint64> totals() const;
    // How many files the server is expected to hold for the selection.
    qint64 serverCount() const;
    QStringList selectionChats() const;
    std::optional<QString> selectionCategory() const;
    // The chat's name in the selection's texts.
    QString chatName(qint64 chatId) const;
    // Asks, then hides the selection and sends it after the undo time.
    QCoro::Task<> confirmDelete();
    void undo();
    // Sends the pending delete now.
    void flush();
    // The pick badge of a shown file in the list's viewport ("storage-pick-<id>"), empty when none.
    QRect pickRect(const QString &fileId) const;
    bool pickShown() const;
    // The pointer over a point of the list's viewport: the click cursor over files, the basic one
    // over a pick badge that does nothing.
    Qt::CursorShape cursorAt(const QPoint &viewportPoint) const;
    static constexpr qint64 kLongPressMs = 500;

    class FilesModel; // the shown items, one row or tile each

signals:
    // The app bar's back arrow outside selection.
    void backRequested();

protected:
    void resizeEvent(QResizeEvent *event) override;
    void showEvent(QShowEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;

private:
    void _build();
    void _rebuild(); // the widgets follow the state
    void _rebuildChatPill();
    void _setMessage(std::optional<QString> message);
    // One state change of the selection; while selecting, Back first clears it.
    void _setSelection(const std::function<void()> &apply, bool moveFocus = true);
    void _change(const std::function<void()> &apply);
    void _tapped(const QString &fileId, const QPoint &at);
    void _answered(const PendingDelete &pending, const StorageDeleteOutcome &outcome);
    void _buildSelectionBar();
    void _floating(const QString &text);

    StorageFilesArgs _args;

    // Browsing state.
    std::optional<QString> _category;
    std::optional<qint64> _chat;
    qint64 _olderThan = 0;
    QString _sort;
    QList<StorageItem> _items;
    std::optional<QString> _cursor;
    QList<qint64> _partial;
    std::optional<StorageSummary> _summary;
    std::optional<QString> _message;
    int _loadSeq = 0;
    bool _loading = false;
    bool _loadingMore = false;

    // Selection and deletion.
    bool _selecting = false;
    bool _allByFilter = false;
    QList<QString> _selectedIds;
    QSet<QString> _hiddenIds;
    bool _confirming = false;
    bool _flushing = false;
    bool _disposed = false;
    std::optional<PendingDelete> _pending;
    quint64 _undoTimer = 0;
    std::unique_ptr<LocalHistoryEntry> _historyEntry;
    QPointer<QObject> _historyRoute;

    QHash<QString, StorageThumbnail *> _thumbs;

    // Widgets.
    QWidget *_column = nullptr;
    QWidget *_appBar = nullptr;
    QLabel *_title = nullptr;
    QScrollArea *_chipRow = nullptr;
    QList<QWidget *> _chips;
    QScrollArea *_pillRow = nullptr;
    QWidget *_chatPill = nullptr;
    QWidget *_agePill = nullptr;
    QWidget *_sortPill = nullptr;
    QComboBox *_chatBox = nullptr;
    QComboBox *_ageBox = nullptr;
    QComboBox *_sortBox = nullptr;
    DozButton *_partialButton = nullptr;
    QLabel *_totals = nullptr;
    QProgressBar *_progress = nullptr;
    QListView *_list = nullptr;
    FilesModel *_model = nullptr;
    QWidget *_messageBar = nullptr;
    QLabel *_messageText = nullptr;
    QWidget *_selectionBar = nullptr;
    QLabel *_selectionTitle = nullptr;
    QLabel *_selectionDetail = nullptr;
    DozButton *_deselectButton = nullptr;
    DozButton *_deleteButton = nullptr;
    DozButton *_selectButton = nullptr; // the narrow app bar's
    DozButton *_headerSelect = nullptr; // the wide header's
    DozButton *_selectAllButton = nullptr;
    DozButton *_undoButton = nullptr;
    StorageFilterHitArea *_hitArea = nullptr;
    bool _shownWide = false;
};

} // namespace doz
