#pragma once

// What the bot views share: their fonts (scaled with the text setting), their small line icons and
// a text block laid out with QTextLayout that can stop after a number of lines.

#include <QColor>
#include <QFont>
#include <QRectF>
#include <QString>
#include <QWidget>

class QPainter;

namespace doz {

// The base font at pixels (times the text scale, rounded) and weight.
QFont botFont(const QFont &base, double pixels, int weight = QFont::Normal);

// Paints one of the bots' icons ("lock", "arrow-forward", "check-circle", "warning", "block",
// "error", "sparkles", "terminal", "bolt", "rocket", "diamond", "hub", "memory", "history-off",
// "update", "refresh", "edit", "key", "delete", "more", "plus", "close", "chat", "camera", "at",
// "tag", "copy") into box; an unknown name paints nothing.
void paintBotIcon(QPainter &painter, const QString &name, const QRectF &box, const QColor &colour);

// A small painted icon.
class BotIconView : public QWidget {
    Q_OBJECT
public:
    BotIconView(QString name, QColor colour, int size, QWidget *parent = nullptr);
    void setIcon(QString name, QColor colour);
    const QString &name() const { return _name; }
    QColor colour() const { return _colour; }

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    QString _name;
    QColor _colour;
};

// Plain text in lines at the widget's width: at most maxLines of them (0: every line), the last
// one cut with an ellipsis when more would follow. The line height is lineHeight times the font's.
class LinesText : public QWidget {
    Q_OBJECT
public:
    LinesText(QString text, QFont font, QColor colour, Qt::Alignment alignment, double lineHeight = 1.0,
              int maxLines = 0, QWidget *parent = nullptr);

    const QString &text() const { return _text; }
    void setMaxLines(int maxLines);
    int maxLines() const { return _maxLines; }
    void setColour(QColor colour);
    // The lines the whole text takes at width.
    int lineCount(int width) const;
    // The lines shown at the current width.
    int shownLines() const;
    // The text needs more lines than it may show at the current width.
    bool cut() const { return _maxLines > 0 && lineCount(width()) > _maxLines; }

    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    double lineStep() const;

    QString _text;
    QColor _colour;
    Qt::Alignment _alignment;
    double _lineHeight;
    int _maxLines;
};

} // namespace doz
