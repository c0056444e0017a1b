#pragma once

// The plan board of one bot chat, beside the messages, as a dialog or as a sheet: the summary, the
// unfiled jobs, one section per group of work and the list of work done a while ago. Rows are
// painted in one list and built only near the viewport. The board follows the app state live and
// the minute clock only when a count that depends on the 24-hour window changed.

#include "widgets/chat_side_panel.h"
#include "models/plan.h"
#include "plans/plan_rules.h"

#include <QDateTime>
#include <QHash>
#include <QList>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QWidget>

#include <array>
#include <functional>
#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

class QMenu;
class QToolButton;
class QVBoxLayout;

namespace doz {

class AppState;
class EveryMinute;
class MenuGuard;
struct PlanItemTileInputs;
class Timer;
class VisibleListView;
class VisibleRow;

struct PlanPanelInputs {
    AppState *appState = nullptr;
    qint64 chatId = 0;
    PanelForm form = PanelForm::side;
    std::function<QDateTime()> now;
};

class PlanPanel : public QWidget {
    Q_OBJECT
public:
    static constexpr int kDonePage = 50;
    static constexpr qint64 kHoverMs = 300;

    explicit PlanPanel(PlanPanelInputs inputs, QWidget *parent = nullptr);
    ~PlanPanel() override;

    bool _phone() const;
    // Rebuilds from the app state.
    void _changed();
    void _minuteChanged();
    // failed, done and cancelled within the day, and deployed items and done jobs older than a day.
    static std::array<int, 4> _timeCounts(const ChatPlan &plan, const QDateTime &now);
    bool _collapsed(const QString &key, const GroupSection *group, const std::optional<PlanCurrent> &current) const;
    void _setCollapsed(const QString &key, bool collapsed);
    static QStringList _visibleKeys(const PlanSections &sections);
    std::optional<WorkJob> _liveJob(const QString &jobId) const;
    const WorkJob *_liveJobAt(const QString &jobId) const; // null: not among the jobs
    std::optional<QString> _step(const QString &jobId) const;
    void _close();
    QString _botName() const;

    // The action row under a tile (none when it is not to show); tiles are "item:<id>" or
    // "job:<id>". A probe's row is made for measuring and kept by nobody but the probe.
    QWidget *_actions(bool show, bool current, const PlanItem *item, const UnfiledJob *job, bool probe = false);
    bool _isOpen(const QString &tile, bool current) const;
    void _toggle(const QString &tile, bool current);
    void _hovered(const QString &tile, bool inside);
    QCoro::Task<> _confirmThen(QString title, QString message, QString confirm, QString text);
    QCoro::Task<> _post(QString text);
    bool _hidden(const ChatPlan &plan) const;
    QCoro::Task<> _menu(QString value);
    QMenu *menuEntries() const;
    // Rows the plan view made, the kept ones and the ones made again after they scrolled away.
    int rowsBuilt() const { return _rowsBuilt; }
    // Tiles laid out only to measure them.
    int probes() const { return _probes; }

    VisibleListView *planView() const { return _list; }
    int rebuilds() const { return _rebuilds; }
    int doneShown() const { return _doneShown; }
    // The keys of the rows the plan view lists, built or not.
    QStringList rowKeys() const;

signals:
    void closeAsked();
    // "Hỏi việc này": the text to put into the composer.
    void askAsked(const QString &text);

protected:
    void keyPressEvent(QKeyEvent *event) override;
    void paintEvent(QPaintEvent *event) override;

private:
    class RowSource;
    struct RowSpec;
    void _build();
    void _buildHeader(bool withPlan);
    void _setBody(QWidget *body);
    void _fillPlanRows(const std::shared_ptr<const ChatPlan> &plan);
    std::unique_ptr<VisibleRow> _makeRow(int index);
    void _seekCurrent(int attempt);
    QToolButton *_menuButton(QWidget *parent);
    void _syncMenu();
    int _extent(int index, int width);
    bool _hasFraction(const PlanJob *job) const;
    void _rebind(VisibleRow &row, int index);
    void _takeJobs();
    std::optional<QString> _tileStep(const PlanItemTileInputs &tile) const;
    bool _refreshSteps(const std::shared_ptr<const ChatPlan> &plan);

    PlanPanelInputs _in;
    QVBoxLayout *_column = nullptr;
    QWidget *_header = nullptr;
    QWidget *_body = nullptr;
    QWidget *_footer = nullptr;
    VisibleListView *_list = nullptr;
    std::vector<RowSpec> _rows;
    std::shared_ptr<const ChatPlan> _shown;
    int _doneShown = kDonePage;
    bool _sought = false;
    QString _currentKey;
    std::optional<std::array<int, 4>> _lastCounts;
    std::unique_ptr<EveryMinute> _minute;
    int _rebuilds = 0;
    QString _bodyKind;

    std::optional<QString> _openId;
    bool _openChosen = false;
    std::optional<QString> _hoverId;
    std::optional<QString> _hoverPending;
    std::unique_ptr<Timer> _hoverTimer;
    struct KeptActions {
        QPointer<QWidget> row;
        QStringList ids;
    };
    QHash<QString, KeptActions> _actionRows;
    MenuGuard *_guard = nullptr;
    QPointer<QMenu> _menuEntries;
    // Row heights by key, measured once per look of the row (see _extent).
    struct Measured {
        size_t look = 0;
        int width = 0;
        int height = 0;
    };
    QHash<QString, Measured> _heights;
    qint64 _builtMinute = 0; // the minute of the rows as last made
    QList<WorkJob> _jobsNow;
    QHash<QString, qsizetype> _jobIndex;
    QHash<QString, int> _rowIndex;
    int _rowsBuilt = 0;
    int _probes = 0;
    // The plan the rows were made of, and the count of the board's own changes (a tap, a hover,
    // a page of the done list) they include.
    std::shared_ptr<const ChatPlan> _rowsPlan;
    int _localGen = 0;
    int _rowsGen = 0;
};

} // namespace doz
