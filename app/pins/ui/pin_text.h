#pragma once

// Wrapped plain text of the pin views in a colour of the palette in force, at most a number of
// lines with an ellipsis on the last, and an optional line height. The colour is read when it
// paints, so a theme switch repaints it; the role may change (muted while a box is locked).

#include "widgets/controls/buttons.h"

#include <QFont>
#include <QString>
#include <QStringList>
#include <QWidget>

class QLabel;

namespace doz {

// The pin views' font: base at a pixel size and weight.
QFont pinFont(const QFont &base, double pixels, int weight = QFont::Normal);
// The lines of text wrapped to width in font, at most maxLines (0: no limit) with the last one cut
// with "…" when the text is longer; for the views that paint the text themselves.
QStringList pinTextLines(const QString &text, const QFont &font, int width, int maxLines);
// A line icon of the bubbles at a size, transparent for the mouse.
QLabel *pinIcon(const QString &name, const QColor &colour, int size, QWidget *parent);

class PinText : public QWidget {
    Q_OBJECT
public:
    // maxLines 0: no limit.
    PinText(const QString &text, int maxLines, QWidget *parent = nullptr);

    QString text() const { return _text; }
    void setText(const QString &text);
    void setRole(PaletteRole role);
    PaletteRole role() const { return _role; }
    void setLineHeight(double factor);
    // The text as shown: its lines, the last one cut with "…" when the text is longer.
    QStringList shownLines(int width) const;

    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent *event) override;
    void changeEvent(QEvent *event) override;

private:
    double _lineStep() const;

    QString _text;
    int _maxLines;
    PaletteRole _role = &DozPalette::text;
    double _lineHeight = 0; // 0: the font's own
};

} // namespace doz
