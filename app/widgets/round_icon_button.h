#pragma once

// A small round button of the bars over the app: a disc in its fill with a line icon in the middle;
// only its label is spoken. With roundHits, presses count inside the circle only.

#include "widgets/icons.h"

#include <QAbstractButton>
#include <QColor>
#include <QString>

namespace doz {

class RoundIconButton : public QAbstractButton {
public:
    RoundIconButton(const QString &key, int diameter, int iconSize, bool roundHits, QWidget *parent = nullptr);

    void set(Icon glyph, const QString &label, QColor disc, QColor icon);
    Icon glyph() const { return _glyph; }

protected:
    void paintEvent(QPaintEvent *event) override;
    bool hitButton(const QPoint &pos) const override;

private:
    int _iconSize;
    bool _roundHits;
    Icon _glyph = Icon::mic;
    QColor _disc;
    QColor _icon;
};

} // namespace doz
