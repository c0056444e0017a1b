#pragma once

#include <QList>
#include <QPointer>
#include <QVariant>
#include <QWidget>

#include <functional>

#include <qcoro/qcorotask.h>

namespace doz {

class LocalHistoryEntry;
class PopGuard;

// A screen that keeps its dialogs to its own area (a call screen docked beside the pages) marks the
// widget they cover; dialogs opened from inside it cover and centre on it instead of the window.
void markDialogScope(QWidget *widget);
// The nearest marked ancestor of context (context included), else its window; null without one.
QWidget *dialogScopeOf(const QWidget *context);

// ---------------------------------------------------------------------------------------------
// An in-app modal dialog that behaves as a route of its own: the window under it is dimmed, and
// Escape, a click outside its content, the mouse's back button or dismiss() ask it to pop. A pop
// request first removes the newest local history entry (a pane inside the dialog closes), then
// asks the pop guards (a guard may refuse and act instead), and only then closes the dialog.
//
//   auto *route = new DialogRoute(window, content, [](QSize area) { return centred(area); });
//   QVariant result = co_await route->result();
// ---------------------------------------------------------------------------------------------
class DialogRoute : public QWidget {
    Q_OBJECT
public:
    // Where the content goes for the size of the window (in window coordinates).
    using Placement = std::function<QRect(const QSize &window)>;

    // Opens at once over the dialog scope of context (content becomes its child).
    DialogRoute(QWidget *context, QWidget *content, Placement placement);
    ~DialogRoute() override;

    QWidget *content() const { return _content; }
    bool isOpen() const { return !_closed; }

    // The open dialog route that holds widget, or null.
    static DialogRoute *of(const QWidget *widget);

    void addLocalHistoryEntry(LocalHistoryEntry *entry);
    // Removes without running the entry's callback.
    void removeLocalHistoryEntry(LocalHistoryEntry *entry);
    bool hasLocalHistory() const { return !_history.isEmpty(); }
    void addPopGuard(PopGuard *guard);
    void removePopGuard(PopGuard *guard);

    // A pop request (Escape, a click outside, Back): answers whether it was handled.
    bool maybePop();
    Q_INVOKABLE void dismiss() { maybePop(); }
    // Closes unconditionally with the result (the guards are told the pop went through).
    void pop(const QVariant &result = {});

    // Whether the window under it is dimmed (on at first); a dialog over a dialog leaves it off so the
    // window is not dimmed twice.
    void setScrim(bool shown);

    // Places the content again (after its wanted size changed).
    void relayout();

    // Completes with the result once the dialog has closed (an invalid value for a plain
    // dismissal, or when the window went away). Await it at most once.
    QCoro::Task<QVariant> result();

signals:
    void finished(const QVariant &result);

protected:
    void keyPressEvent(QKeyEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void paintEvent(QPaintEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;
    // Tab stays inside the dialog: nothing under a modal dialog takes the focus.
    bool focusNextPrevChild(bool next) override;

private:
    void finish(const QVariant &result);

    QPointer<QWidget> _content;
    Placement _placement;
    bool _closed = false;
    bool _scrim = true;
    QVariant _result;
    QList<LocalHistoryEntry *> _history;
    QList<PopGuard *> _guards;
    QPointer<QWidget> _previousFocus;
    std::function<void(QVariant)> _give;
};

} // namespace doz
