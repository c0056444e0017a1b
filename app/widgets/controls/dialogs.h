#pragma once

#include <QColor>
#include <QPointer>
#include <QString>
#include <QWidget>

#include <functional>
#include <optional>

#include <qcoro/qcorotask.h>

class QGraphicsOpacityEffect;
class QLabel;
class QPainter;

namespace doz {

class ValueSignal;

class Motion;
class Timer;

// ---------------------------------------------------------------------------------------------
// Top notices: one small card at a time for the whole application, sliding down at the top of
// a window and leaving by itself. A new notice replaces the shown one at once (never queues).
//
//   toast(this, doz::tr("Đã chép"), ToastKind::success);
//   toast(this, doz::tr("Không gửi được"), ToastKind::refusal, ToastAction{doz::tr("Thử lại"), [=] { retry(); }});
//   undoToast(this, doz::tr("Đã xoá"), [=] { restore(); });
//
// Every caller names what its text says, so a refusal never wears the success check.
// ---------------------------------------------------------------------------------------------

class TopNoticeView;

enum class ToastKind {
    success, // something was done: a check in a circle, teal
    refusal, // refused or failed: an error sign, rose
    notice,  // neither (busy, in progress, for information): an "i" in a circle, muted
};

// The mark a notice wears, by kind.
enum class NoticeGlyph { check, error, info };
struct NoticeLook {
    NoticeGlyph glyph;
    QColor colour;
};
NoticeLook noticeLook(ToastKind kind, const QWidget *widget);

struct ToastAction {
    QString label;
    std::function<void()> callback;
};

struct TopNoticeOptions {
    std::optional<QString> action;  // label of the action button; none: no button
    std::function<void()> onAction; // runs once, after the notice was removed
    qint64 shownForMs = 2600;       // how long it stays after it came in
    ToastKind kind = ToastKind::notice;
};

class TopNotice {
public:
    static constexpr qint64 kDefaultShownForMs = 2600;
    static constexpr qint64 kMotionMs = 260;
    using Options = TopNoticeOptions;

    // Shows on the window of context; nothing happens when there is no such window.
    static void show(QWidget *context, const QString &message, const Options &options = {});
    // Shows on the given overlay (a top-level window widget). Flows that outlive the screen that
    // started them keep the overlay and call this; an overlay that has gone does nothing.
    static void showOn(QWidget *overlay, const QString &message, const Options &options = {});
    // Removes the current notice at once, without its leaving motion.
    static void clear();
    // The notice on screen, or null.
    static TopNoticeView *current();
};

void toast(QWidget *context, const QString &message, ToastKind kind, std::optional<ToastAction> action = std::nullopt);
// Stays 5 seconds, with the action "Hoàn tác"; a notice of what was just done.
void undoToast(QWidget *context, const QString &message, std::function<void()> onUndo);

// Puts text on the system clipboard as plain text. Shows nothing; callers show their own notice.
void copyText(const QString &text);

// The card of a notice (object name "top-notice"; its action button "top-notice-action").
// Made only through TopNotice.
class TopNoticeView : public QWidget {
    Q_OBJECT
public:
    ~TopNoticeView() override;
    // Motion value after its curve: 0 fully out, 1 fully in.
    double curvedValue() const;
    bool isLeaving() const { return _leaving; }
    QString message() const;
    ToastKind kind() const { return _kind; }
    bool warning() const { return _kind == ToastKind::refusal; }
    // The card's outline within this widget (the rest is room for the shadow).
    QRect cardRect() const;

    void leave();

signals:
    // The action button (only when the notice has an action).
    void actionTriggered();
    // The leaving motion ended.
    void done();

protected:
    void paintEvent(QPaintEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    friend class TopNotice;
    TopNoticeView(QWidget *overlay, const QString &message, const TopNoticeOptions &options);
    void place();
    void actionPressed();

    ToastKind _kind;
    bool _leaving = false;
    bool _hasAction;
    Motion *_motion;
    std::unique_ptr<Timer> _stay;
    class QLabel *_label;
    class QGraphicsOpacityEffect *_opacity;
    QPointF _pressPos;
    qint64 _pressMs = 0;
    bool _pressed = false;
};

// ---------------------------------------------------------------------------------------------
// The look every in-app dialog shares: its card is the palette's `panel` with corners of 18 and a
// 1 px `line` border; the window under it is dimmed with the palette's scrim. Both are painted
// from the palette in force, so a theme switch with a dialog open repaints them.
// ---------------------------------------------------------------------------------------------
class DialogCard : public QWidget {
    Q_OBJECT
public:
    static constexpr double kRadius = 18.0;
    explicit DialogCard(QWidget *parent = nullptr);

protected:
    void paintEvent(QPaintEvent *event) override;
};

void paintScrim(QPainter &painter, const QRect &area, const QWidget *widget);

// ---------------------------------------------------------------------------------------------
// In-app confirmation: a modal card over the window (not a window of its own). It answers true
// only when the user confirmed: the "confirm-ok" button, or Enter / numpad Enter while the dialog
// itself holds the focus (no Control, Shift, Alt or Meta; repeats ignored; only with
// enterConfirms). "confirm-cancel", Escape, a click outside the card, dismiss() or the window
// going away answer false. The answer is given once.
//
//   bool sure = co_await confirmInApp(this, title, message, doz::tr("Xoá"), {.danger = true});
// ---------------------------------------------------------------------------------------------

struct ConfirmOptions {
    std::optional<QString> cancel; // label of the cancel button; "Huỷ" when none
    bool danger = false;           // confirm button in the palette's danger colour instead of brand
    bool enterConfirms = true;
    std::optional<QString> confirmKey; // the confirm button's object name; "confirm-ok" when none
};

class ConfirmDialog : public QWidget {
    Q_OBJECT
public:
    ~ConfirmDialog() override;

    // Opens the dialog over the window of context; it sends answered once. Without a window there
    // is no dialog (null), which counts as no.
    static ConfirmDialog *open(QWidget *context, const QString &title, const QString &message,
                               const QString &confirmLabel, const ConfirmOptions &options);

    // Closes without an answer (a back request): the result is false.
    Q_INVOKABLE void dismiss();
    bool hasAnswered() const { return _done; }
    // The card (everything else of this widget is the dimmed outside).
    QWidget *card() const { return _card; }

signals:
    // Once: the answer, or false when the dialog went away without one.
    void answered(bool confirmed);

protected:
    void keyPressEvent(QKeyEvent *event) override;
    void keyReleaseEvent(QKeyEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void paintEvent(QPaintEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;
    // Tab stays on the dialog's two buttons: nothing under a modal dialog takes the focus.
    bool focusNextPrevChild(bool next) override;

private:
    ConfirmDialog(QWidget *window, const QString &title, const QString &message, const QString &confirmLabel,
                  const ConfirmOptions &options);
    void answer(bool confirmed);
    void finish(bool confirmed);
    void place();

    static constexpr int kMessageWidth = 420;

    ConfirmOptions _options;
    int _textWidth = 0;
    bool _done = false;
    bool _closed = false;
    QWidget *_card;
    QPointer<QWidget> _previousFocus;
};

// The awaitable form; completes with the answer (false in every case but a confirmation).
QCoro::Task<bool> confirmInApp(QWidget *context, QString title, QString message, QString confirmLabel,
                               ConfirmOptions options = {});

// Popups (in-app dialogs) stacked over the windows, newest last. The root's back handling asks
// popupOnTop() so that Escape reaches a dialog's own dismissal instead of popping a page.
bool popupOnTop();
QWidget *topPopup();
void pushPopup(QWidget *popup);
void removePopup(QWidget *popup);
// Tells when a popup came or went.
ValueSignal &popupsChanged();

} // namespace doz
