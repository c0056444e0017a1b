#pragma once

// The folder pages of a chat section in the narrow layout: one page per viewport width side by
// side, at an offset counted in pages. The pages never move by themselves (no scrolling of their
// own, no overscroll): the section's list drags them, jumps them and runs their moves, which follow
// the shared clock so that tests drive them with the manual clock.

#include <QList>
#include <QPointer>
#include <QWidget>

#include <functional>

namespace doz {

class FolderPages : public QWidget {
    Q_OBJECT
public:
    static constexpr qint64 kMoveMs = 280;

    // make(i) answers the widget of page i, made on its first use; the view takes it in.
    FolderPages(int count, double startPage, std::function<QWidget *(int index)> make, QWidget *parent = nullptr);
    ~FolderPages() override;

    int count() const { return _count; }
    // The position in pages (2.5: halfway between the third and the fourth page).
    double page() const;
    // Pixel offset and its extent (0 … (count − 1) × width).
    double offsetPx() const { return page() * width(); }
    double maxOffsetPx() const { return double(_count - 1) * width(); }
    // Moves at once (a running move stops).
    void jumpTo(double page);
    // Moves to page over kMoveMs with an ease-out cubic curve; arrived follows when it gets there,
    // not when the move is replaced or stopped.
    void animateTo(int page);
    bool moving() const { return _timer != 0; }
    void stop();
    // The widget of page i when it was made.
    QWidget *pageWidget(int index) const;

signals:
    // The position changed (a drag, a jump or a frame of a move).
    void moved();
    // A move of animateTo reached its page.
    void arrived(int page);

protected:
    void resizeEvent(QResizeEvent *event) override;

private:
    void place();
    void finish();

    int _count;
    double _page;
    std::function<QWidget *(int)> _make;
    QList<QPointer<QWidget>> _widgets;
    // the running move
    double _from = 0;
    double _to = 0;
    qint64 _startMs = 0;
    quint64 _timer = 0; // frames of the running move
    quint64 _end = 0;   // its end
};

} // namespace doz
