#pragma once

#include "appearance/theme_controller.h"
#include "widgets/page_kit.h"

#include <QAbstractButton>
#include <QWidget>

#include <functional>

namespace doz {

class AppearanceTile;

// The settings part that picks dark, light or "system": three tiles, each with a miniature chat
// in its palette, and a note below. Tapping a tile that is not selected sends chosen.
class AppearanceSection : public QWidget {
    Q_OBJECT
public:
    explicit AppearanceSection(AppTheme current, QWidget *parent = nullptr);

    AppTheme current() const { return _current; }
    // The settings screen passes the choice in force whenever the controller notifies.
    void setCurrent(AppTheme current);
    AppearanceTile *tile(AppTheme theme) const;

    static QString label(AppTheme theme);

signals:
    void chosen(AppTheme theme);

private:
    AppTheme _current;
    QList<AppearanceTile *> _tiles;
    NoteText *_note;
};

// One tile: the framed box with the thumbnail and the label, and the check badge when selected.
class AppearanceTile : public QAbstractButton {
    Q_OBJECT
public:
    AppearanceTile(AppTheme theme, QWidget *parent = nullptr);

    AppTheme theme() const { return _theme; }
    bool selected() const { return _selected; }
    void setSelected(bool selected);

    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

    // The label laid out in at most two lines, the last cut with an ellipsis.
    QStringList labelLines(int width) const;

protected:
    void paintEvent(QPaintEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;
    void nextCheckState() override {} // the selection follows the choice in force, not the click

private:
    QRect boxRect() const;
    QRect labelArea() const;
    void placeBadge();

    AppTheme _theme;
    bool _selected = false;
    QWidget *_box;
    QWidget *_badge = nullptr;
};

// Paints the miniature chat of a tile's thumbnail (system: dark left half, light right half).
void paintAppearanceThumbnail(QPainter &painter, const QRectF &rect, AppTheme theme);

} // namespace doz
