#pragma once

// Who has seen a group message: the list of readers, asked of the server when it opens and again
// shortly after the live connection reports new reads in the group. Readers are only shown to a
// user who shares their own read receipts.
//
//   if (canShowSeenBy(state, chatId))
//       co_await showSeenBy(this, state, chatId, messageId);

#include "api/api_endpoints.h"
#include "engine/clock.h"
#include "widgets/visible_list.h"

#include <QFont>
#include <QPointer>
#include <QRectF>
#include <QString>
#include <QWidget>

#include <optional>

#include <qcoro/qcorotask.h>

class QLabel;
class QVBoxLayout;

namespace doz {

class AppState;

// The window width from which the list is a dialog; below it a bottom sheet.
constexpr int kSeenByDialogFromWidth = 640;

// Whether the entry is offered: a signed-in account with group files, a known group whose member
// list is complete and holds at most 50 people (bots aside).
bool canShowSeenBy(const AppState &state, qint64 chatId);

// Shows the list (a 420 × 460 dialog from 640 px of window width, else a bottom sheet of 0.65 of
// the height); completes when it closes, at once when the entry is not offered.
QCoro::Task<> showSeenBy(QWidget *context, AppState &state, qint64 chatId, qint64 messageId);

// Opens the privacy settings as a page and completes when it closes. The privacy screen is the
// default; tests put their own in place.
class PrivacyPage {
public:
    virtual ~PrivacyPage() = default;
    virtual QCoro::Task<> open(QWidget *context, AppState &state) const = 0;
};

// One reader, painted into the list ("seen-reader-" + the id): the avatar, the name (cut at 300 px)
// and the @username when there is one. No widget of its own.
class SeenReaderRow : public VisibleRow {
public:
    static constexpr int kAvatar = 40;
    static constexpr int kPadX = 20;
    static constexpr int kPadY = 8;
    static constexpr int kGap = 12;
    static constexpr int kNameMax = 300;

    explicit SeenReaderRow(SeenEntry entry);
    QString key() const override { return QString::number(_entry.id); }
    // The stable key of the row.
    QString name() const { return QStringLiteral("seen-reader-%1").arg(_entry.id); }
    const SeenEntry &entry() const { return _entry; }
    // What the row shows as laid out: the name as cut to its room, and the username line.
    QString shownName() const { return _shownName; }
    QString shownUsername() const;
    QRectF avatarRect() const { return _avatarBox; }
    QRectF nameRect() const { return _nameBox; }
    QRectF usernameRect() const { return _usernameBox; }

    void paint(QPainter &painter, int width) override;

protected:
    int layoutFor(int width) override;

private:
    SeenEntry _entry;
    QFont _nameFont;
    QFont _usernameFont;
    QString _shownName;
    QRectF _avatarBox;
    QRectF _nameBox;
    QRectF _usernameBox;
};

// The list itself ("seen-by-sheet").
class SeenBySheet : public QWidget {
    Q_OBJECT
public:
    SeenBySheet(AppState &state, qint64 chatId, qint64 messageId, QWidget *parent = nullptr);
    ~SeenBySheet() override;

    static constexpr int kReloadMs = 500;
    static constexpr int kDialogWidth = 420;
    static constexpr int kDialogHeight = 460;
    static constexpr double kSheetHeight = 0.65;

    // The privacy page the sheet's button opens (none: the privacy screen); the caller keeps it
    // alive while installed.
    static void setPrivacyPage(const PrivacyPage *page);

    // What the sheet holds, for views and tests.
    bool current() const;
    bool off() const { return _off; }
    const std::optional<SeenBy> &readers() const { return _readers; }
    const std::optional<QString> &loadError() const { return _loadError; }
    int requestNumber() const { return _requestNumber; }
    bool reloadPending() const { return _reloadTimer.isActive(); }
    // The readers shown: without the user and anyone the user blocked.
    QList<SeenEntry> shownReaders() const;
    // The painted list of readers ("seen-readers"), while it shows; its rows are SeenReaderRows
    // keyed by reader id.
    VisibleListView *readerList() const { return _list; }
    SeenReaderRow *readerRow(qint64 id) const;

private:
    QCoro::Task<> _load();
    void _changed();
    void _groupRead(qint64 chatId, qint64 upTo);
    QCoro::Task<> _privacy();
    bool _receiptsOn() const;
    void _rebuild();
    QWidget *_bodyWidget();

    AppState &_state;
    const qint64 _chatId;
    const qint64 _messageId;
    std::optional<qint64> _owner;
    int _generation;
    bool _receipts;
    bool _off;
    std::optional<SeenBy> _readers;
    std::optional<QString> _loadError;
    int _requestNumber = 0;
    Timer _reloadTimer;
    QLabel *_count;
    QVBoxLayout *_column;
    QPointer<QWidget> _body;
    QPointer<VisibleListView> _list;
};

} // namespace doz
