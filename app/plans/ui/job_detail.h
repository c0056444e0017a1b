#pragma once

// One job of a bot in an overlay above the current screen: its title, agent kind and id, how long
// it ran, how fresh its counts are, its estimate, its model and token counts with a cache bar, and
// buttons to copy the numbers and open the plan. Wide windows show it as a popover beside its
// anchor, others as a bottom sheet. A running job is followed live through the app state.

#include "models/plan.h"

#include <QDateTime>
#include <QPoint>
#include <QRect>
#include <QSize>
#include <QString>
#include <QStringList>
#include <QWidget>

#include <functional>
#include <optional>

class QScrollArea;

namespace doz {

class AppState;

struct JobDetailInputs {
    std::optional<QPoint> anchor;                 // global; none centres the popover
    std::function<std::optional<WorkJob>()> live; // the live job, for running jobs
    std::optional<JobEta> eta;
    QString fam;
    QString id;
    QString kind;                 // as sent
    AppState *appState = nullptr; // when set, `live` is read again on every change
    QString model;
    std::function<QDateTime()> now;
    std::optional<qint64> startedAt; // seconds
    QString title;
    std::optional<JobTokens> tok;
    std::optional<qint64> endedAt;
    bool finalSnapshot = false;
    std::function<void()> onOpenPlan;
};

// Opens the detail over context's window, above the current page; the answer closes it and may
// run any number of times.
std::function<void()> showJobDetail(QWidget *context, JobDetailInputs inputs);

namespace job_detail {
// The agent kind shown: "claude", "codex" or "command".
QString _kind(const QString &jobKind, const QString &fam);
QString _kindLabel(const QString &kind);
// "chạy {t}" while running, "xong HH:MM sau {t}" once ended; empty without a start.
QString _timing(const std::optional<qint64> &startedAt, const std::optional<qint64> &endedAt, qint64 nowSec);
struct Freshness {
    QString text; // empty: nothing shown
    bool accent = false;
};
Freshness _freshness(const std::optional<JobTokens> &tok, const std::optional<qint64> &endedAt, bool finalSnapshot,
                     qint64 nowSec);
struct CacheSplit {
    qint64 read = 0;
    qint64 write = 0;
    qint64 fresh = 0;
};
CacheSplit _cacheSplit(const JobTokens &tok);
// The four lines "Chép số" puts on the clipboard.
QString _copyText(const QString &id, const QString &title, const QString &model, const JobTokens &tok);
// The popover's card: 390 wide, beside the anchor, inside the overlay's 12 px margin.
QRect _position(const QSize &overlay, const std::optional<QPoint> &anchor, int contentHeight);
inline constexpr int kPopoverFrom = 900;
inline constexpr int kSheetSlideMs = 180;
inline constexpr int kSheetSlideFrom = 80; // px below its place
inline constexpr int kSheetDragClose = 70;
} // namespace job_detail

// The overlay itself; made by showJobDetail.
class JobOverlay : public QWidget {
    Q_OBJECT
public:
    JobOverlay(QWidget *window, JobDetailInputs inputs);
    ~JobOverlay() override;

    bool popover() const { return width() >= job_detail::kPopoverFrom; }
    QWidget *card() const { return _card; }
    // The merged snapshot of the live job, none until one was seen.
    const std::optional<WorkJob> &lastLive() const { return _last; }
    bool ticking() const;
    // How far below its place the sheet stands while it slides in (px).
    int slideOffset() const;
    // Whether the overlay follows the minute clock now.
    bool minuteListening() const;
    // Follows the live job and rebuilds.
    void _changed();
    void _rebuild();

signals:
    // The close button, Escape, a tap outside the card or the sheet dragged down.
    void closeAsked();

protected:
    void paintEvent(QPaintEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void _place();

    JobDetailInputs _in;
    std::optional<QPoint> _anchor; // in the overlay's coordinates
    std::optional<WorkJob> _last;
    QWidget *_card = nullptr;
    QScrollArea *_scroll = nullptr;
    QWidget *_content = nullptr;
    QWidget *_handle = nullptr;
    class EveryMinute *_minute = nullptr;
    std::optional<QPoint> _dragFrom;
    bool _dragAtTop = false;
    std::optional<qint64> _slideFromMs; // when the sheet began to slide in
};

} // namespace doz

namespace doz {

// A live job of the chat's typing bubble opened in the detail at anchor (global; none centres it),
// following the job while it stays in the chat's live list; onOpenPlan adds the plan button.
std::function<void()> showWorkJob(QWidget *context, AppState &state, qint64 chatId, const WorkJob &job,
                                  std::function<void()> onOpenPlan, std::optional<QPoint> anchor = {});

} // namespace doz
