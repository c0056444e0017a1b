#pragma once

// One row of the plan panel: a plan item or a job filed under no item, painted in a list. It shows
// the status badge, the title with the item's number, a detail line (status pill, a time that
// depends on the status, the note, the job link, the group pill in the done list) and, while a job
// works on the item, the step with a progress mark. The job link's tap target and the panel's
// actions are widgets kept over the row while it is on screen.

#include "models/plan.h"
#include "widgets/visible_list.h"

#include <QColor>
#include <QDateTime>
#include <QPixmap>
#include <QPointer>
#include <QRect>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

class QTimer;

namespace doz {

class AppState;
class EveryMinute;

struct PlanItemTileInputs {
    std::optional<PlanItem> item; // exactly one of item and unfiled
    std::optional<UnfiledJob> unfiled;
    std::function<QDateTime()> now;
    QString groupTitle;
    bool chip = false; // the done list: group pill, end times always dated
    bool current = false;
    std::optional<QString> step; // none: no step box
    std::function<void()> onTap;
    std::function<QWidget *(bool show)> actions; // the panel's action row
    std::function<void(bool)> onHover;
    bool hovered = false;
    AppState *appState = nullptr;
    std::function<std::optional<WorkJob>(const QString &jobId)> liveJob;
};

namespace plan_tile {
struct TileState {
    PlanStatus status = PlanStatus::pending;
    bool failed = false;
};
struct TimeText {
    QString text;
    bool ticks = false;
};
TileState _state(const PlanItemTileInputs &in);
std::optional<double> _since(const PlanItemTileInputs &in);
bool _compact(const PlanItemTileInputs &in);
std::optional<double> _fraction(const PlanItemTileInputs &in);
// "HH:MM" within a day of now (the future included) unless date, else "dd/MM HH:MM".
QString _when(const QDateTime &now, double secs, bool date = false);
TimeText _time(const PlanItemTileInputs &in, const QDateTime &now);
QString _spoken(const PlanItemTileInputs &in, const QDateTime &now);
// The job link's text around the id, from the translation split at U+0000.
std::pair<QString, QString> _linkPieces();
} // namespace plan_tile

class PlanItemTile : public VisibleRow {
public:
    explicit PlanItemTile(PlanItemTileInputs inputs);
    ~PlanItemTile() override;

    QString key() const override;
    void paint(QPainter &painter, int width) override;
    void release(QMouseEvent *event) override;
    void hoverChanged(bool inside) override;
    void focusChanged(bool focused) override;
    void placeWidgets(QWidget *viewport, const QRect &rect, bool onScreen) override;
    QString accessibleLabel() const override;
    QString accessibleKey() const override;
    bool focusable() const override { return bool(_in.onTap); }
    void activate() override;

    // New inputs for the same item or job (the panel's rebuild).
    void setInputs(PlanItemTileInputs inputs);
    const PlanItemTileInputs &inputs() const { return _in; }
    bool actionsShown() const;
    bool hover() const { return _hover; }
    bool focused() const { return _focus; }
    bool detailOpen() const { return bool(_closeJob); }
    // The time text as painted, and whether it follows the minute clock.
    const plan_tile::TimeText &timeText() const { return _timeText; }
    // The progress mark: none, the dot track, or a determinate bar.
    enum class Mark { none, dot, bar };
    Mark mark() const;
    QWidget *jobTarget() const { return _jobTarget; }
    // The job link's right-centre point, global; none while it is not laid out.
    std::optional<QPoint> linkAnchor() const;
    void _openJob();
    // The step text cross-fade: 0 (old text) to 1 (new one), over 220 ms of the engine clock.
    double stepFade() const;

protected:
    int layoutFor(int width) override;
    void activeChanged() override;

private:
    struct Piece {
        enum class Kind { chip, time, note, link, group } kind;
        QString text;
        QRect box;
    };
    void _layoutPieces(int left, int width, int &y);
    void _syncActions();
    void _paintStill(QPainter &painter, int width);
    void _paintLive(QPainter &painter);
    // What the still pixmap was painted for, beside the tile's own look.
    struct StillKey {
        int width = -1, height = -1;
        qreal dpr = 0;
        QRgb text = 0, raised = 0;
        bool light = false;
        bool operator==(const StillKey &) const = default;
    };

    PlanItemTileInputs _in;
    bool _hover = false;
    bool _focus = false;
    std::function<void()> _closeJob;
    plan_tile::TimeText _timeText;
    QList<Piece> _pieces;
    QRect _icon, _title, _number, _stepBox, _markBox, _actionsBox, _linkBox, _linkId;
    QRect _stepText;
    QPixmap _still; // all but the step text and the mark; null when the look changed
    StillKey _stillKey;
    QString _shownStep, _oldStep;
    // The step texts as elided for the step box, kept across paints and fade frames.
    struct Elided {
        QString text;
        int width = -1;
        QString shown;
    };
    Elided _shownElided, _oldElided;
    qint64 _fadeFromMs = 0;
    std::unique_ptr<QTimer> _fadeFrames;
    std::unique_ptr<EveryMinute> _minute;
    QPointer<QWidget> _jobTarget;
    QPointer<QWidget> _actions;
    QRect _placedAt;
};

} // namespace doz
