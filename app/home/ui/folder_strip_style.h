#pragma once

// The small pieces the folder strip, the rail and the folder screens draw with: the strip's colour
// set (one for light themes, one for the others), a folder's unread pill and a folder's icon.

#include "api/api_endpoints.h"

#include <QColor>
#include <QRgb>
#include <QWidget>

#include <optional>

class QPainter;

namespace doz {

struct FolderStripColors {
    QRgb background;    // the strip
    QRgb thumb;         // the thumb and a lifted tab
    QRgb thumbEdge;     // the thumb's edge
    QRgb activeText;    // a label on the thumb
    QRgb inactiveText;  // labels elsewhere, the chevron
    QRgb pill;          // an unread pill
    QRgb pillText;      // its number
    QRgb mutedPill;     // a muted pill's ring and number
    QRgb moreDot;       // the dot on the all-folders button
    QRgb scrim;         // behind a tab's menu
    QRgb liftedEdge;    // the border of a lifted tab
    QRgb sheetSelected; // the current row of the folder sheet

    static const FolderStripColors &light();
    static const FolderStripColors &dark();
    // The set of the palette in force for the widget: light for a light palette, dark otherwise.
    static const FolderStripColors &of(const QWidget *widget);
    // Every colour blended channel by channel (t = 0: this set, 1: other).
    FolderStripColors lerp(const FolderStripColors &other, double t) const;
    bool operator==(const FolderStripColors &) const = default;
};

// A folder's unread pill (18 px high times the text scale, at least as wide as high, the number
// 11 px bold, "99+" from 100). Nothing shows for a count below 1. Filled when not muted, a ring
// when muted. Accessibility reads "{n} tin chưa đọc".
class FolderCount : public QWidget {
    Q_OBJECT
public:
    FolderCount(qint64 count, bool muted, QWidget *parent = nullptr);

    qint64 count() const { return _count; }
    bool muted() const { return _muted; }
    QString label() const;
    void set(qint64 count, bool muted);

    // The pill's size for a count at the text scale in force (empty below 1).
    static QSize pillSize(qint64 count);
    // Draws the pill with its top-left corner at topLeft.
    static void paint(QPainter &painter, QPointF topLeft, qint64 count, bool muted, const FolderStripColors &colors);

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    qint64 _count;
    bool _muted;
};

// A folder's icon: its emoji as text of the given size, else a folder glyph two pixels larger in
// the given colour (the palette's muted colour when none).
class FolderIconView : public QWidget {
    Q_OBJECT
public:
    FolderIconView(const ChatFolder &folder, std::optional<QColor> colour, double size, QWidget *parent = nullptr);

    QString emoji() const { return _emoji; }
    // The glyph's edge; 0 while the emoji shows.
    double glyphSize() const { return _emoji.isEmpty() ? _size + 2 : 0; }

    static void paint(QPainter &painter, const QRectF &box, const QString &emoji, double size, const QColor &colour);

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    QString _emoji;
    std::optional<QColor> _colour;
    double _size;
};

QWidget *folderIcon(const ChatFolder &folder, std::optional<QColor> colour = std::nullopt, double size = 24,
                    QWidget *parent = nullptr);

} // namespace doz
