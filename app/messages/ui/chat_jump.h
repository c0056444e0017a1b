#pragma once

// The conversation's jump controller: finds, measures, reveals and flashes message rows of the
// message list, and puts a row back where it was after rows were added below it.
//
// Rows register themselves while they are built: a row of short messages through a JumpMark that
// carries the ids of all its messages, each segment row of a long text (two segments or more)
// under (its message id, segment). Read marks, anchoring and jumps ask the controller for
// visible ids and row places instead of walking the list.
//
//   RowJump jump(list, prepareRow, hasOrigin);
//   jump.target = id;
//   if (co_await jump.reveal(itemCount, listIndex, reducedMotion(), 0, 0))
//       jump.flashNow(id, reducedMotion());

#include "engine/clock.h"
#include "widgets/jump_list.h"

#include <QHash>
#include <QList>
#include <QObject>
#include <QPointer>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include <qcoro/qcorotask.h>

namespace doz {

class ChatJump;

// Marks a built row of short messages so that it can be found by any of its message ids.
class JumpMark {
public:
    JumpMark(ChatJump *jump, QList<qint64> ids, std::weak_ptr<JumpListItem> row);
    ~JumpMark();
    JumpMark(const JumpMark &) = delete;
    JumpMark &operator=(const JumpMark &) = delete;

    // Moves the mark to another controller's set.
    void setJump(ChatJump *jump);
    const QList<qint64> &ids() const { return _ids; }
    JumpItemRef row() const;

private:
    ChatJump *_jump;
    QList<qint64> _ids;
    std::weak_ptr<JumpListItem> _row;
};

// The flashing row: its message id and the flash's serial.
struct FlashMark {
    qint64 id = 0;
    int serial = 0;
    bool operator==(const FlashMark &) const = default;
};

class ChatJump : public QObject {
    Q_OBJECT
public:
    static constexpr int kBuildAttempts = 6;
    static constexpr qint64 kFlashMs = 1600;
    static constexpr qint64 kReducedFlashMs = 1200;
    static constexpr int kRevealMs = 300;

    explicit ChatJump(JumpListView *list);
    virtual ~ChatJump();
    ChatJump(const ChatJump &) = delete;
    ChatJump &operator=(const ChatJump &) = delete;

    JumpListView *list() const { return _list; }

    // The message that the next reveal brings into view.
    std::optional<qint64> target;

    virtual JumpItemRef contextOf(qint64 id) const;
    // Global y of the top of the message's row, when it is built and laid out.
    virtual std::optional<double> topOf(qint64 id);
    virtual bool inView(qint64 id, double bottomInset = 0, double topInset = 0);
    virtual QList<qint64> visibleIds(double topInset = 0, double bottomInset = 0) const;
    // Brings the target into view, its centre at the viewport's centre; false when it could not
    // or when another reveal started meanwhile.
    virtual QCoro::Task<bool> reveal(int itemCount, int listIndex, bool instant, double bottomInset = 0,
                                     double topInset = 0);
    // Puts the row of id back at the global y top after `added` rows were added below it.
    virtual QCoro::Task<> keepAnchor(qint64 id, int added, int ticket, int itemCount, int listIndex, double top);

    void flashNow(qint64 id, bool reducedMotion);
    void stopFlash();
    const std::optional<FlashMark> &flash() const { return _flash; }

    int revealTicket() const { return _revealTicket; }

    // Marks register and unregister themselves.
    void _addMark(JumpMark *mark);
    void _removeMark(JumpMark *mark);

    // The estimated scroll offset that centres a list index; none while nothing is laid out
    // around it or it is laid out already.
    std::optional<double> _offsetOf(int listIndex) const;

signals:
    // The flash began or ended.
    void flashChanged();

protected:
    // Brings the row of id into the built range, in at most six estimated jumps, while the reveal
    // ticket stays the given one.
    QCoro::Task<bool> _build(qint64 id, int listIndex, int itemCount, int ticket);
    // The segment a lookup of id uses; plain rows have only segment 0.
    virtual int _lookupSegment(qint64) const { return 0; }
    virtual JumpItemRef _contextOfSegment(qint64 id, int) const { return ChatJump::contextOf(id); }
    JumpItemRef _markedRow(qint64 id) const;

    QPointer<JumpListView> _list;
    int _revealTicket = 0;
    // Suspended steps check this after every await: the controller may be gone by then.
    std::shared_ptr<int> _life = std::make_shared<int>(0);

private:
    std::vector<JumpMark *> _jumpMarks; // insertion order
    std::optional<FlashMark> _flash;
    int _flashSerial = 0;
    Timer _flashTimer;
};

// The jump controller of message rows: rows of long texts are found by segment, a reveal shows
// a long text from its beginning, and a correction keeps the segment it measured.
class RowJump : public ChatJump {
public:
    using PrepareRow = std::function<QCoro::Task<>(qint64 id, int segment)>;

    RowJump(JumpListView *list, PrepareRow prepareRow, std::function<bool()> hasOrigin);

    void registerSegment(qint64 id, int segment, std::weak_ptr<JumpListItem> row);
    void unregisterSegment(qint64 id, int segment, const JumpListItem *row);

    JumpItemRef contextOfSegment(qint64 id, int segment) const;
    int _visibleSegment(qint64 id) const;
    int anchorSegment(qint64 id) const;
    // Above 0 while a reveal of a long text's first segment runs.
    int firstSegmentDepth() const { return _firstSegmentDepth; }

    JumpItemRef contextOf(qint64 id) const override;
    std::optional<double> topOf(qint64 id) override;
    bool inView(qint64 id, double bottomInset = 0, double topInset = 0) override;
    QList<qint64> visibleIds(double topInset = 0, double bottomInset = 0) const override;
    QCoro::Task<bool> reveal(int itemCount, int listIndex, bool instant, double bottomInset = 0,
                             double topInset = 0) override;
    QCoro::Task<> keepAnchor(qint64 id, int added, int ticket, int itemCount, int listIndex, double top) override;

protected:
    int _lookupSegment(qint64 id) const override;
    JumpItemRef _contextOfSegment(qint64 id, int segment) const override { return contextOfSegment(id, segment); }

private:
    bool _visible(const JumpListItem &row, double topInset, double bottomInset) const;

    PrepareRow _prepareRow;
    std::function<bool()> _hasOrigin;
    // message id -> segment -> row, both in insertion order
    std::vector<std::pair<qint64, std::map<int, std::weak_ptr<JumpListItem>>>> _segmentRows;
    QHash<qint64, int> _anchorSegments;
    QHash<qint64, int> _pinnedSegments;
    int _firstSegmentDepth = 0;
};

// The fading flash of one row: 0.7 at its start, fading linearly to 0 over 1.6 s on the engine
// clock; with reduced motion it holds 0.7 until the flash ends.
class FlashHighlight {
public:
    // The row's flash: flashing when the flash's id is one of the row's messages; serial 0
    // without a flash.
    void update(bool flashing, int serial, bool reducedMotion);
    // The outline's opacity now.
    double opacity() const;
    bool animating() const;

private:
    bool _flashing = false;
    bool _reduced = false;
    std::optional<int> _lastSerial;
    std::optional<qint64> _startMs;
};

} // namespace doz
