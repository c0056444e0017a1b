#pragma once

// "Bộ nhớ trên máy này": how much the on-device message store takes against its limit, the limit
// choice, the stored chats by size (one painted list, so thousands of chats cost only what is on
// screen), deleting one chat's or every chat's stored messages, the store's cleaning progress, and
// rebuilding a store that failed to open. Nothing here touches the server.
//
//   auto *screen = new DeviceCacheScreen({.cache = &app.deviceCache(), .inPanel = true,
//                                         .chats = chats, .ownId = app.user()->id});

// Qt first: moc reads this header.
#include <QPointer>
#include <QWidget>

#include "models/chat_summary.h"
#include "storage/ui/known_chats.h"
#include "store/store_stats.h"

#include <QList>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

class QKeyEvent;
class QListView;
class QMouseEvent;

namespace doz {

class DeviceCache;

struct DeviceCacheScreenArgs {
    DeviceCache *cache = nullptr;
    bool inPanel = false; // in a panel or a dialog: the bar carries a close button
    // A surrounding storage panel takes the back (backRequested); elsewhere the screen pops its
    // own route.
    bool ownedByPanel = false;
    std::shared_ptr<const KnownChats> chats; // names and avatars
    std::optional<qint64> ownId;             // the chat of this id is the Saved chat
};

// 1234567 as "1.234.567" in Vietnamese and "1,234,567" otherwise.
QString deviceCacheCount(qint64 count);

class DeviceCacheScreen : public QWidget {
    Q_OBJECT
public:
    static constexpr int kTwoColumnsFrom = 720;
    static constexpr int kLeftWidth = 380;
    static constexpr int kRowHeight = 64;

    explicit DeviceCacheScreen(DeviceCacheScreenArgs args, QWidget *parent = nullptr);
    ~DeviceCacheScreen() override;

    // The figures again; only the newest load publishes.
    QCoro::Task<> load();
    // Asks, then deletes the stored messages of one chat (or of all with none).
    QCoro::Task<> deleteStored(std::optional<store::StoreChatSize> chat);
    QCoro::Task<> rebuild();
    void back();
    // Another model: the figures go back to loading and load again.
    void setCache(DeviceCache *cache);

    const std::optional<qint64> &total() const { return _total; }
    const std::optional<QList<store::StoreChatSize>> &chats() const { return _chats; }
    bool busy() const;
    bool cleaning() const;
    bool failed() const { return _failed; }
    bool rebuildFailed() const { return _rebuildFailed; }
    bool twoColumns() const;
    // A chat's name and size line as rows show them.
    QString chatName(qint64 chatId) const;
    QString sizeText(const store::StoreChatSize &chat) const;
    QListView *chatList() const { return _list; }
    const DeviceCacheScreenArgs &args() const;

    class ChatsModel;

signals:
    void backRequested();

protected:
    void keyPressEvent(QKeyEvent *event) override;
    void showEvent(QShowEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void _listen();
    void _unlisten();
    void _rebuild();
    QWidget *_totalCard();
    QWidget *_limits();
    QWidget *_chatColumn();
    QWidget *_clearAll();
    bool _unavailable() const;
    void _setWorking(bool asking, bool working);

    DeviceCacheScreenArgs _args;
    std::optional<qint64> _total;
    std::optional<QList<store::StoreChatSize>> _chats;
    bool _asking = false;
    bool _working = false;
    bool _failed = false;
    bool _rebuildFailed = false;
    int _loads = 0;
    bool _disposed = false;
    bool _shownTwo = false;
    QList<QMetaObject::Connection> _listeners;

    QWidget *_body = nullptr;
    QListView *_list = nullptr;
    ChatsModel *_model = nullptr;
};

} // namespace doz
