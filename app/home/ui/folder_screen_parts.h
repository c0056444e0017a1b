#pragma once

// Pieces the folder screens share: the upper-case caption over a group of rows, and one piece of
// a grouped card (rounded top when first, rounded bottom and a bottom border when last).

#include <QString>
#include <QWidget>

#include <functional>

class QLabel;

namespace doz {

class SectionLabel : public QWidget {
    Q_OBJECT
public:
    SectionLabel(const QString &caption, const QString &trailing = {}, QWidget *parent = nullptr);
    QLabel *caption() const { return _caption; }
    QLabel *trailing() const { return _trailing; }

private:
    QLabel *_caption;
    QLabel *_trailing;
};

class CardPiece : public QWidget {
    Q_OBJECT
public:
    static constexpr double kRadius = 14.0;

    CardPiece(bool first, bool last, QWidget *parent = nullptr);
    bool first() const { return _first; }
    bool last() const { return _last; }

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    bool _first;
    bool _last;
};

// A round icon button of the folder screens' headers (close, save, remove).
class HeaderButton : public QWidget {
    Q_OBJECT
public:
    enum class Glyph { close, check, remove, back };
    HeaderButton(Glyph glyph, const QString &tooltip, QWidget *parent = nullptr);
    void setActive(bool active); // drawn in teal when active and enabled

signals:
    // A click or Enter and Space while enabled.
    void clicked();

protected:
    void paintEvent(QPaintEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;

private:
    Glyph _glyph;
    bool _active = false;
    bool _pressed = false;
};

// The header's back button of a screen that shows as a page or, from the dialog width, as a dialog:
// a back arrow on a page, a close cross in a dialog; either closes the screen's own route. `back`
// (a placeholder or the button placed before) is replaced in its layout when the glyph changes;
// returns the button in place.
QWidget *placePanelBack(QWidget *screen, QWidget *back, bool inPanel, const QString &key);

} // namespace doz
