#pragma once

// The row of buttons under a plan tile: every button but "Hỏi việc này" sends the bot a chat
// message that asks it to change its plan; the board itself never edits a plan.

#include "models/plan.h"

#include <QAbstractButton>
#include <QList>
#include <QString>
#include <QStringList>
#include <QWidget>

#include <functional>

namespace doz {

enum class ActKind { ask, danger, first };

// One action button: 32 px high, rounded, in the colours of its kind; an icon on the desktop.
class ActButton : public QAbstractButton {
    Q_OBJECT
public:
    ActButton(const QString &id, const QString &label, ActKind kind, bool icon, QWidget *parent = nullptr);
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;
    ActKind kind() const { return _kind; }

protected:
    void paintEvent(QPaintEvent *event) override;
    void enterEvent(QEnterEvent *event) override;
    void leaveEvent(QEvent *event) override;

private:
    QString _id;
    ActKind _kind;
    bool _icon;
    bool _hover = false;
};

// The buttons of one tile: on the phone one line shared 100 to each and 125 to the last, on the
// desktop wrapped at their own widths.
class PlanActionRow : public QWidget {
    Q_OBJECT
public:
    struct Action {
        QString id; // "first", "cancel", "stop", "ask"
        QString label;
        ActKind kind;
        std::function<void()> run;
    };
    PlanActionRow(bool phone, const QString &tileId, const QList<Action> &actions, QWidget *parent = nullptr);
    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;
    QSize sizeHint() const override;
    QList<ActButton *> buttons() const { return _buttons; }

    // With the tile's own 6 px above its action box, 10 px above the buttons.
    static constexpr int kTop = 4;
    static constexpr int kGap = 6;

protected:
    void resizeEvent(QResizeEvent *event) override;

private:
    // Lays the buttons out for a width (placing them when place is set) and answers the height.
    int _flow(int width, bool place) const;

    bool _phone;
    QList<ActButton *> _buttons;
};

// The ids of the actions offered for an item or an unfiled job, in row order.
QStringList planActionIds(const PlanItem *item, const UnfiledJob *job);

} // namespace doz
