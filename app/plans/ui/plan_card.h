#pragma once

// The live card of a bot message that points to the chat's current plan: a label with the counts
// of open work, the segment bar, up to four item rows and a "more" line with the link that opens
// the plan board. The card keeps what it built and builds again only for another plan object, a
// new minute or another language.

#include "models/plan.h"
#include "plans/plan_rules.h"

#include <QDateTime>
#include <QList>
#include <QString>
#include <QWidget>

#include <memory>

namespace doz {

class AppState;

struct PlanCardLine {
    PlanStatus status = PlanStatus::pending;
    QString title;
    QString groupTitle;
    bool failed = false;
    qint64 groupId = -1;
};

struct PlanCardView {
    QString label;
    QList<PlanBarSegment> bar;
    QList<PlanCardLine> lines;
    QString more;
};

PlanCardView planCardView(const ChatPlan &plan, const QDateTime &now);

class PlanCard : public QWidget {
    Q_OBJECT
public:
    static constexpr int kMaxWidth = 396;
    // fallback (may be null) shows while the card does not apply; the card owns it.
    PlanCard(AppState &state, qint64 chatId, QString planId, QWidget *fallback, QWidget *parent = nullptr);
    // Reads the chat's plan again; shows the card or the fallback.
    void refresh();
    bool showsCard() const { return _view != nullptr; }
    int builds() const { return _builds; }
    const PlanCardView *view() const { return _view.get(); }

signals:
    // A left click on the card's open button.
    void openAsked();

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void _buildCard();

    AppState &_state;
    qint64 _chatId;
    QString _planId;
    QWidget *_fallback = nullptr;
    QWidget *_card = nullptr;
    std::shared_ptr<const ChatPlan> _plan;
    qint64 _minute = 0;
    QString _lang;
    std::unique_ptr<PlanCardView> _view;
    int _builds = 0;
};

} // namespace doz
