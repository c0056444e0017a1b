#pragma once

#include <QList>
#include <QPointer>
#include <QWidget>

class QMouseEvent;
class QPainterPath;

namespace doz {

class CompactTapTarget;

// ---------------------------------------------------------------------------------------------
// Small buttons (card close buttons, player and call bar buttons, plan tile buttons) drawn
// smaller than a comfortable pointer target. Inside a CompactTapTargets region each button
// wrapped in a CompactTapTarget takes presses within a square of at least 48 px centred on it,
// without any change to its layout or look.
//
//   auto *close = new CompactTapTarget(new IconButton(...));
//   auto *region = new CompactTapTargets(card);   // somewhere above it
//
// A press that lands in the region is looked at before its children get it: among the targets
// whose square (shifted, never cut, to fit inside the region) holds the point, the one whose
// centre is nearest wins (the first registered on a tie), and it receives the press and the rest
// of the gesture as if pressed at its nearest inner point. A target gains nothing where it is
// hidden, disabled or pointer-transparent through an ancestor, outside the viewport of a scroll
// area it sits in, or outside an ancestor's mask or declared clip shape (setClipShape).
// ---------------------------------------------------------------------------------------------
class CompactTapTargets : public QWidget {
    Q_OBJECT
public:
    static constexpr int kMinSide = 48;

    // With followersFirst, a press on content that follows a tile (a popup anchored to it,
    // marked with setFollower) goes to that content even inside a target's square.
    explicit CompactTapTargets(QWidget *child, bool followersFirst = false, QWidget *parent = nullptr);
    ~CompactTapTargets() override;

    bool followersFirst() const { return _followersFirst; }
    void setFollowersFirst(bool on) { _followersFirst = on; }
    QWidget *child() const { return _child; }
    // In the order they registered.
    QList<CompactTapTarget *> targets() const;

    // The target that takes a press at point (region coordinates), or null when the press goes
    // the ordinary way.
    CompactTapTarget *targetAt(QPointF point) const;

    // A widget that clips its content to shape (its own coordinates): a rounded card, a round
    // avatar. Widened hits beyond the shape are refused. An empty path removes the declaration.
    static void setClipShape(QWidget *widget, const QPainterPath &shape);
    // Content laid out to follow another widget (a popup anchored to a tile).
    static void setFollower(QWidget *widget, bool follower = true);

private:
    friend class CompactTapTarget;
    friend class CompactTapFilter;
    void add(CompactTapTarget *target);
    void remove(CompactTapTarget *target);
    bool allowed(const CompactTapTarget *target, QPointF point) const;
    bool onFollower(QWidget *receiver) const;

    QWidget *_child;
    bool _followersFirst;
    QList<QPointer<CompactTapTarget>> _targets;
};

// Marks its child as a compact tap target of the nearest region above it. It registers while
// shown and leaves its region when hidden or moved elsewhere; it lays out and paints as its child.
class CompactTapTarget : public QWidget {
    Q_OBJECT
public:
    explicit CompactTapTarget(QWidget *child, QWidget *parent = nullptr);
    ~CompactTapTarget() override;

    QWidget *child() const { return _child; }
    CompactTapTargets *region() const { return _region; }
    int minSide() const { return CompactTapTargets::kMinSide; }

protected:
    void showEvent(QShowEvent *event) override;
    void hideEvent(QHideEvent *event) override;
    bool event(QEvent *event) override;

private:
    friend class CompactTapTargets;
    void attach();
    void detach();

    QWidget *_child;
    QPointer<CompactTapTargets> _region;
};

} // namespace doz
