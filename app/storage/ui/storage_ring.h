#pragma once

// The storage screen's two figures: the ring of stored bytes by category, whose arcs open the
// files of their category, and the quota bar that turns amber and then rose as the account fills.

#include "storage/storage_api.h"

#include <QColor>
#include <QList>
#include <QString>
#include <QWidget>

#include <functional>
#include <optional>

namespace doz {

class Motion;
struct DozPalette;

struct StorageArc {
    QString key;
    double start = 0; // radians, growing clockwise on screen from the +x axis
    double sweep = 0; // radians, never negative
    bool operator==(const StorageArc &) const = default;
};

// The arcs of the categories that hold bytes, in order, filling the circle from just after the
// top, with a 2° gap between arcs when there are at least two.
QList<StorageArc> storageArcs(const QList<StorageCategory> &categories);

// The colour of a category (unknown keys take the colours of "other").
QColor storageCategoryColor(const QString &key, bool light);
// The bar's fill for a percentage: teal below 90, amber to below 100, rose from 100.
QColor storageQuotaColor(double pct, const DozPalette &palette);

// 156 × 156; the arcs grow in over 300 ms when it first appears, and the centre figure runs from
// the value shown to a new one over 300 ms.
class StorageRing : public QWidget {
    Q_OBJECT
public:
    static constexpr int kSize = 156;
    static constexpr double kRadius = 70;
    static constexpr double kStroke = 14;
    static constexpr double kInner = 55; // taps nearer the centre than this fall in the hole
    static constexpr double kOuter = 78;
    static constexpr qint64 kRunMs = 300;

    explicit StorageRing(QWidget *parent = nullptr);

    void setCategories(const QList<StorageCategory> &categories);
    void setUsed(qint64 used);
    void setCentreColor(const QColor &color);
    // Draws the whole ring scaled into a square of that edge (the compact overview's 112 px).
    void setDiameter(int pixels);

    const QList<StorageArc> &arcs() const { return _arcs; }
    double progress() const;
    // The figure in the centre as shown now.
    QString centreText() const;
    // The key of the arc under a point of the square, none in the hole, the corners or a gap.
    std::optional<QString> keyAt(const QPointF &point) const;

    QSize sizeHint() const override { return size(); }

signals:
    // A tap landed on the arc of that key.
    void arcTapped(const QString &key);

protected:
    void paintEvent(QPaintEvent *event) override;
    void showEvent(QShowEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;

private:
    QList<StorageArc> _arcs;
    QColor _centreColor;
    Motion *_growth;
    Motion *_figure;
    double _from = 0;
    double _to = 0;
    bool _hasUsed = false;
    bool _grown = false;
    double _scale = 1.0;
};

// The used-against-quota line with the free space and a bar (key "storage-quota-bar").
class StorageQuotaBar : public QWidget {
    Q_OBJECT
public:
    explicit StorageQuotaBar(QWidget *parent = nullptr);

    void setSummary(const StorageSummary &summary);
    // Stacked: the two texts one above the other; else on one line.
    void setStacked(bool stacked);

    // The texts as plain text and the colour they take from the percentage.
    QString usedText() const;
    QString freeText() const;
    QColor quotaText() const;
    // How much of the bar is filled (0…1) and in which colour.
    double fill() const;
    QColor barColor() const;

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;

private:
    struct Run {
        QString text;
        bool bold = false;
    };
    QList<Run> freeRuns() const;
    QFont font(int size, bool bold) const;
    double textsHeight() const;
    void place();

    StorageSummary _summary;
    bool _stacked = false;
    QWidget *_bar;
};

} // namespace doz
