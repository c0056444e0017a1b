#pragma once

#include "appearance/doz_palette.h"

#include <QPushButton>
#include <QCheckBox>
#include <QIcon>
#include <QRadioButton>

#include <functional>
#include <memory>

class QKeyEvent;
class QLabel;
class QPainter;

namespace doz {

class PacedLoopBuilder;

// ---------------------------------------------------------------------------------------------
// The small controls every screen shares. Each one reads its colours from the palette of its
// subtree when it paints, so a theme switch repaints it in the new colours without a rebuild;
// each one draws a focus ring while it holds the keyboard focus, and Return, Enter and Space
// activate it alike.
//
//   auto *link = new DozButton(DozButton::Kind::text, doz::tr("Điều khoản sử dụng"), this);
//   link->setInk(&DozPalette::tealText);
//   auto *ok = new DozButton(DozButton::Kind::filled, doz::tr("Xoá"), this);
//   ok->setFill(&DozPalette::danger);
// ---------------------------------------------------------------------------------------------

// A colour of the palette, named by its field.
using PaletteRole = QRgb DozPalette::*;

// The keyboard-focus ring: 2 px in the palette's teal, around the outline given.
void paintFocusRing(QPainter &painter, const QRectF &outline, double radius, const DozPalette &palette);
// The ring inside a filled surface (a filled or gradient button), where teal would not show.
void paintInnerFocusRing(QPainter &painter, const QRectF &outline, double radius, const DozPalette &palette);

// Return and Enter, as Space does, press a focused button (repeats ignored).
bool isActivationKey(const QKeyEvent *event);

// The contrast ratio of two opaque colours (1 to 21).
double contrastRatio(const QColor &a, const QColor &b);

// Sets a label's text colour from the palette now and again at every theme switch; a later call
// changes the role.
void followPaletteRole(QLabel *label, PaletteRole role);

class DozButton : public QPushButton {
    Q_OBJECT
public:
    enum class Kind {
        text,   // a link or quiet action: coloured words, underlined on hover
        filled, // a rounded pill filled with a palette colour, its words in `onTeal`
        icon,   // a round 44 px button with one line icon in the ink colour
    };
    static constexpr int kRingRoom = 3; // room kept around the shape for the focus ring

    DozButton(Kind kind, const QString &text, QWidget *parent = nullptr);
    ~DozButton() override;

    Kind kind() const { return _kind; }
    void setInk(PaletteRole role);
    void setFill(PaletteRole role);
    void setPixelSize(int pixels);
    // An icon button's picture, made in the colour it is drawn in.
    void setIconMaker(std::function<QIcon(const QColor &)> maker);
    // A filled button shows a small turning ring instead of its words and ignores presses.
    void setBusy(bool busy);
    bool busy() const { return _busy; }

    // The words' colour: the ink role, or, on a fill where it would read at less than 4.5:1,
    // white or near-black, whichever reads better.
    QColor inkColour() const;
    QColor fillColour() const;

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;
    void keyReleaseEvent(QKeyEvent *event) override;
    void showEvent(QShowEvent *event) override;
    void hideEvent(QHideEvent *event) override;
    bool hitButton(const QPoint &pos) const override;

private:
    Kind _kind;
    PaletteRole _ink;
    PaletteRole _fill = &DozPalette::brand;
    std::function<QIcon(const QColor &)> _iconMaker;
    bool _busy = false;
    std::unique_ptr<PacedLoopBuilder> _spin;
};

// A tick box with its words in the palette's colours; a click on the words flips it too.
class TickBox : public QCheckBox {
    Q_OBJECT
public:
    explicit TickBox(const QString &text, QWidget *parent = nullptr);
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    bool hitButton(const QPoint &pos) const override;
    void paintEvent(QPaintEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;

private:
    static constexpr int kBox = 18;
    static constexpr int kGap = 10;
};

// One choice of a group, a round mark in front of its words, in the palette's colours.
class RadioRow : public QRadioButton {
    Q_OBJECT
public:
    explicit RadioRow(const QString &text, QWidget *parent = nullptr);
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    bool hitButton(const QPoint &pos) const override;
    void paintEvent(QPaintEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;

private:
    static constexpr int kMark = 18;
    static constexpr int kGap = 10;
};

} // namespace doz
