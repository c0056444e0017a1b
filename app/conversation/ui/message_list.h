#pragma once

// The conversation's message list: the open chat's history window as a reversed list (newest at
// the bottom), built around an origin row when a jump or an anchoring asks for one, paging older
// history near the top and newer history near the bottom of a detached window, trimming the
// window near the newest end, the way back to the newest message (the to-end button and the call
// the send paths make), and jumps to any message that centre and flash it.
//
// The conversation screen owns it and calls refresh() on every change of the state.

#include "conversation/ui/message_row_painter.h"
#include "widgets/chat_jump.h"
#include "widgets/jump_list.h"

#include <QHash>
#include <QList>
#include <QPointer>
#include <QSet>
#include <QStringList>
#include <QWidget>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <utility>

#include <qcoro/qcorotask.h>

namespace doz {

class AppState;
class UnreadBadge;

// The round button that brings the list back to its newest end.
class ToEndButton : public QWidget {
    Q_OBJECT
public:
    static constexpr int kSize = 40;

    explicit ToEndButton(QWidget *parent = nullptr);
    void setUnread(qint64 count);
    qint64 unread() const { return _unread; }
    std::function<void()> action;

    QSize sizeHint() const override { return {kSize, kSize}; }

protected:
    void paintEvent(QPaintEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;

private:
    qint64 _unread = 0;
};

class ChatMessageList : public QWidget, private JumpListSource {
    Q_OBJECT
public:
    static constexpr int kLoadOlderWithin = 200;
    static constexpr int kNearEnd = 40;
    static constexpr int kTrimAbove = 300;
    static constexpr int kTrimKeep = 150;
    static constexpr int kToEndMs = 250;

    // What the list asks of its screen.
    struct Host {
        std::function<bool()> historySettled; // the history has been opened once
        std::function<bool()> followsOpenRequests;
        std::function<bool()> routeCurrent; // the screen's route is current, or it has none
    };

    ChatMessageList(AppState &state, qint64 chatId, Host host, QWidget *parent = nullptr);
    ~ChatMessageList() override;

    // The state changed: rows, typing row, top item and the to-end button follow.
    void refresh();
    // The row painter (the plain one until the bubble takes its place).
    void setRowPainter(std::shared_ptr<MessageRowPainter> painter);
    const MessageRowPainter &rowPainter() const { return *_painter; }
    JumpListView *view() const { return _view; }
    RowJump &jump();
    const QList<MessageRow> &rows() const { return _rows; }
    bool typingShown() const { return _typingShown; }
    int itemCount() const override;
    // The list index of a row position (oldest first) and the row position of a list index.
    int indexOfRow(int position) const;
    // The flash outline's opacity on the row of a message; 0 when none.
    double flashOpacityOf(qint64 messageId) const;
    ToEndButton *toEndButton() const { return _toEndButton; }
    UnreadBadge *toEndBadge() const { return _toEndBadge; }

    // The opening ends (the unread placement ends it however it ends).
    void setOpening(bool opening);
    bool opening() const { return _opening; }

    // ---- Scrolling and paging ----
    double _endOffset() const;
    bool _atEnd() const;
    void _onScroll();
    QCoro::Task<> _maybeLoadOlder();
    QCoro::Task<> _loadNewer();
    void _resetListOrigin();
    QCoro::Task<> _scrollToNewest(int ms);
    QCoro::Task<> _toEnd();
    bool detached() const { return _detached; }
    bool loadingOlder() const { return _loadingOlder; }
    const std::optional<std::pair<qint64, int>> &listOrigin() const { return _listOrigin; }
    int originGeneration() const { return _originGeneration; }

    // ---- Jumps ----
    QCoro::Task<bool> _jumpTo(qint64 id, bool source = false);
    QCoro::Task<> _prepareJumpRow(qint64 id, int segment);
    static bool _crossesLongText(const QList<MessageRow> &rows, int position);
    void _openRequested(qint64 chatId);
    int jumpGeneration() const { return _jumpGeneration; }
    const std::optional<std::pair<qint64, QStringList>> &openHighlight() const { return _openHighlight; }

protected:
    void resizeEvent(QResizeEvent *event) override;

private:
    // JumpListSource
    QString keyAt(int index) const override;
    std::optional<int> indexOfKey(const QString &key) const override;
    QString measureKeyAt(int index) const override;
    int heightAt(int index, int width) override;
    void paintAt(int index, QPainter &painter, const QRect &rect) override;
    void built(const JumpItemRef &item) override;
    void dropped(const JumpItemRef &item) override;

    // Recomputes what the list shows and hands it to the view (a state update).
    void _relist();
    bool _windowDetached() const;
    // Position (oldest first) of the row of a segment that holds a message; -1 when none.
    static int _positionOf(const QList<MessageRow> &rows, qint64 id, int segment);
    TopItem _topItem() const;
    void _placeToEnd();
    void _flashChanged();
    void _setDetached(bool detached);

    AppState &_state;
    const qint64 _chatId;
    Host _host;
    std::shared_ptr<MessageRowPainter> _painter;
    JumpListView *_view = nullptr;
    ToEndButton *_toEndButton = nullptr;
    UnreadBadge *_toEndBadge = nullptr;
    std::unique_ptr<RowJump> _jump;

    QList<MessageRow> _rows;
    QHash<QString, int> _rowByKey;
    bool _typingShown = false;
    TopItem _top = TopItem::none;

    std::optional<std::pair<qint64, int>> _listOrigin;
    int _originGeneration = 0;
    bool _opening = true;
    bool _loadingOlder = false;
    bool _loadingNewer = false;
    bool _detached = false;

    int _jumpGeneration = 0;
    std::optional<qint64> _jumpTarget;
    bool _jumpFromSource = false;
    QSet<int> _jumpsAround;
    std::optional<std::pair<qint64, QStringList>> _openHighlight;

    // Built rows: their jump marks and flashes.
    std::map<const JumpListItem *, std::unique_ptr<JumpMark>> _marks;
    std::map<const JumpListItem *, FlashHighlight> _flashes;
    std::map<const JumpListItem *, JumpItemRef> _builtRows;
    Timer _flashTick;
};

} // namespace doz
