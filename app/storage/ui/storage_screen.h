#pragma once

// How much of the account's server storage is used and where: a usage card with the category ring
// and the quota bar, an age filter, the figures by category and by chat, a warning when the account
// is nearly or completely full, and the way into the stored files, filtered by category, by chat,
// or not at all. It loads its own summary; after a delete in the file browser it refreshes both its
// own summary and the state object's copy.
//
// While the file browser frees bytes that the loaded summary does not show yet, the screen takes
// them off its figures (displayedSummary), so the numbers follow a delete at once and never jump
// back when the reload after it fails.
//
//   StorageScreenArgs args{.api = app.session().storageApi(), .app = &app, .wide = true,
//                          .onChanged = [&app] { return app.session().loadStorage(); }};
//   auto *screen = new StorageScreen(std::move(args));

// Qt first: moc reads this header.
#include <QPointer>
#include <QWidget>

#include "models/chat_summary.h"
#include "storage/storage_api.h"
#include "storage/ui/known_chats.h"

#include <QList>
#include <QString>

#include <utility>

#include <functional>
#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

class QKeyEvent;
class QLabel;
class QScrollArea;
class QVBoxLayout;

namespace doz {

class AppState;
class LocalHistoryEntry;
class Route;
class StorageFilesView;

struct StorageScreenArgs {
    StorageApi api;
    AppState *app = nullptr;
    // Two panes; the opener sets it from 640 px of window width.
    bool wide = false;
    // A surrounding storage panel of the settings closes the screen (closeRequested); elsewhere
    // the screen pops its own route.
    bool ownedByPanel = false;
    // Run after files were deleted (the state object's summary load).
    std::function<QCoro::Task<>()> onChanged;
    // The device row shows; its tap asks for the on-device storage screen (deviceCacheRequested).
    bool deviceRow = false;
    // Bytes of the on-device message cache; none while the opener still measures.
    std::optional<qint64> cacheBytes;
    // The known partners of chats, for names and avatars.
    std::shared_ptr<const KnownChats> chats;
};

// The age filter's choices.
struct StorageAge {
    const char *text;
    qint64 seconds;
};
inline constexpr StorageAge kStorageAges[] = {
    {"Tất cả", 0},
    {"Cũ hơn 1 tháng", 2'592'000},
    {"Cũ hơn 3 tháng", 7'776'000},
    {"Cũ hơn 1 năm", 31'536'000},
};

// The loaded summary with the freed bytes taken off: used clamped to [0, loaded used], free to
// [0, quota], the percent recomputed (0 without a quota); categories, chats and partial unchanged.
StorageSummary displayedStorage(const StorageSummary &loaded, qint64 pendingFreed);
// A category's share of the used bytes: one decimal below 1 %, else whole ("0,4%", "37%" in
// Vietnamese).
QString storagePercentText(qint64 bytes, qint64 used);

// Back for the storage screen and its file pages, around a child: Escape while the enclosing route
// is current, the mouse's back button when no layer above claims the press, and a touch or stylus
// swipe that starts within 24 px of the left edge while innerBack holds (never the mouse). The
// swipe goes back when it travelled over half the window's width or was flung faster than one
// window width a second; everything else reaches the child.
class StorageBack : public QWidget {
    Q_OBJECT
public:
    StorageBack(QWidget *child, std::function<bool()> innerBack, QWidget *parent = nullptr);
    ~StorageBack() override;

    QWidget *child() const { return _child; }
    bool routeCurrent() const;

signals:
    void backRequested();

protected:
    void keyPressEvent(QKeyEvent *event) override;
    bool event(QEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    QWidget *_child;
    std::function<bool()> _innerBack;
    bool _dragging = false;
    double _sum = 0;
    double _lastX = 0;
    QList<std::pair<quint64, double>> _samples; // time stamp and x of the last moves
};

class StorageScreen : public QWidget {
    Q_OBJECT
public:
    static constexpr int kOverviewWidth = 380;
    static constexpr int kChatsShown = 5;
    static constexpr int kEdgeSwipe = 24; // px from the left edge where a touch swipe goes back

    explicit StorageScreen(StorageScreenArgs args, QWidget *parent = nullptr);
    ~StorageScreen() override;

    // A fresh summary for the age filter; only the newest load may publish. True when applied.
    QCoro::Task<bool> load();
    // Opens the stored files of a category, a chat, or all (none and none).
    void files(std::optional<QString> type, std::optional<qint64> chatId);
    // Back: closes a file view first, then the screen (or the panel around it).
    void _back();
    // The opener's measurement of the device cache arrived.
    void setCacheBytes(std::optional<qint64> bytes);

    const std::optional<StorageSummary> &summary() const { return _summary; }
    std::optional<StorageSummary> displayedSummary() const;
    const std::optional<QString> &error() const { return _error; }
    qint64 olderThan() const { return _olderThan; }
    qint64 pendingFreed() const { return _pendingFreed; }
    const std::optional<QString> &fileCategory() const { return _fileCategory; }
    const std::optional<qint64> &fileChat() const { return _fileChat; }
    bool fileViewOpen() const { return _fileViewOpen; }
    // The file view shown in place, or the one of the pushed file page.
    StorageFilesView *fileView() const;
    Route *fileRoute() const;
    bool wide() const { return _args.wide; }
    // The age filter changes and loads again.
    void setAge(qint64 seconds);

signals:
    // Back with nothing left to close inside, when a surrounding panel owns the screen.
    void closeRequested();
    void deviceCacheRequested();

protected:
    void showEvent(QShowEvent *event) override;

private:
    void _rebuild();
    QWidget *_header();
    QWidget *_overview(bool compact, bool withChats);
    QWidget *_chatSections();
    QWidget *_warning(const StorageSummary &shown);
    QWidget *_categoryCard(const StorageSummary &shown);
    QWidget *_chatRow(const StorageChat &chat);
    QWidget *_makeFileView();
    StorageFilesView *_newFileView();
    QString _currentFileKey() const;
    void _freed(qint64 delta);
    QCoro::Task<> _changed();
    bool _inPlaceHistory() const;
    void _closeInPlace();
    void _popNavigator();

    StorageScreenArgs _args;
    std::optional<StorageSummary> _summary;
    std::optional<QString> _error;
    qint64 _olderThan = 0;
    std::optional<QString> _fileCategory;
    std::optional<qint64> _fileChat;
    bool _fileViewOpen = false;
    bool _showAllChats = false;
    int _loadGeneration = 0;
    qint64 _pendingFreed = 0;
    qint64 _dropAtNextLoad = 0;
    bool _lastReloadFailed = false;
    std::unique_ptr<LocalHistoryEntry> _historyEntry;
    QPointer<QObject> _historyRoute;
    QPointer<Route> _fileRoute;
    QPointer<StorageFilesView> _fileRouteView;
    bool _disposed = false;

    StorageBack *_backHandler = nullptr;
    QWidget *_content = nullptr;
    QPointer<StorageFilesView> _fileView; // in place
    QString _fileKey;
    int _overviewScroll = 0;
};

} // namespace doz
