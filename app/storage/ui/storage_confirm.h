#pragma once

// The confirmation of every storage deletion: a layer over the window (not a window of its own)
// with a dimmed backdrop and a card, a centred dialog from 640 px of window width and a bottom
// sheet that can be pulled down below that. A deletion from the server names what goes and, when
// it is large, wants an explicit acknowledgement before the delete button works. The answer is
// given once: yes only from the delete button or Enter.
//
//   const bool sure = co_await showStorageConfirm(this, bytes, {chatTitle}, count, {.category = "photo"});

#include <QPixmap>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

class QLabel;

namespace doz {

class DozButton;
class LocalHistoryEntry;
class TickBox;

struct StorageConfirmOptions {
    std::optional<QString> title;    // default "Xoá {n} {kind} ({bytes})?"
    std::optional<QString> body;     // plain text; default the explanation of a permanent deletion
    std::optional<QString> action;   // default "Xoá {bytes}"
    std::optional<QString> category; // a storage category key; none counts as "file"
    QPixmap chatAvatar;              // shown with the chats' line when not null
    bool irreversible = true;        // a permanent deletion from the server
};

class StorageConfirm : public QWidget {
    Q_OBJECT
public:
    static constexpr int kWideFrom = 640;
    static constexpr int kDialogWidth = 440;
    static constexpr double kMaxPull = 400;
    static constexpr double kClosePull = 64;
    static constexpr double kFlingPull = 16;
    static constexpr double kFlingSpeed = 700; // px/s
    static constexpr qint64 kLargeBytes = 1'073'741'824;
    static constexpr qint64 kLargeCount = 100;

    // Opens over the window of context; it answers once (answered). Without a window there is
    // nothing to ask: null, which is a no.
    static StorageConfirm *open(QWidget *context, qint64 bytes, const QStringList &chats, qint64 count,
                                const StorageConfirmOptions &options);
    ~StorageConfirm() override;

    bool needsAcknowledgement() const;
    bool acknowledged() const;
    bool wide() const;
    double pull() const { return _pull; }
    QWidget *card() const { return _card; }

    // The finishing action: the first call answers, every later one is ignored.
    void finish(bool yes);

    // The bottom sheet's drag (narrow only): moves by a distance, and ends with a downward
    // velocity in px/s.
    void _moveSheet(double distance);
    void _endDrag(double velocity);

signals:
    // The one answer (no when the window went away with the card open).
    void answered(bool yes);

protected:
    void keyPressEvent(QKeyEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void paintEvent(QPaintEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;
    bool focusNextPrevChild(bool next) override;

private:
    StorageConfirm(QWidget *window, QWidget *context, qint64 bytes, const QStringList &chats, qint64 count,
                   const StorageConfirmOptions &options);
    void place();
    void watchRoute(QWidget *context);

    bool _irreversible;
    qint64 _bytes;
    qint64 _count;
    bool _answered = false;
    double _pull = 0;
    QWidget *_card;
    QWidget *_handle;
    TickBox *_ack = nullptr;
    DozButton *_delete;
    QPointer<QWidget> _previousFocus;
    QPointer<QObject> _route;
    std::unique_ptr<LocalHistoryEntry> _entry;
};

// The awaitable form: true to delete; false for cancel, dismissal or the route going away.
QCoro::Task<bool> showStorageConfirm(QWidget *context, qint64 bytes, QStringList chats, qint64 count,
                                     StorageConfirmOptions options = {});

} // namespace doz
