#pragma once

// The card above the composer's field that lists two or more picked answer options, one row per
// pick with its own remove button and one button that drops them all, and ComposerRoom, which
// tells the card how much height the screen has so that the list takes at most a quarter of it.

#include <QList>
#include <QPointer>
#include <QString>
#include <QWidget>

#include <functional>

class QFont;
class QScrollArea;

namespace doz {

// Wraps a screen's scaffold. Its room is the window's height (there is no on-screen keyboard inset
// on the desktop), and inside another room no more than that one's.
class ComposerRoom : public QWidget {
    Q_OBJECT
public:
    explicit ComposerRoom(QWidget *child, QWidget *parent = nullptr);
    double room() const;
    // The room of the nearest enclosing ComposerRoom, else the window's height.
    static double of(const QWidget *widget);
};

// One picked option: the message it answers and its line ("«question» → answer" or plain).
struct ChoiceRow {
    qint64 messageId = 0;
    QString line;
};

// A row's text fitted into a width: the question gives way first, the answer keeps at least 60 %.
struct FittedChoiceLine {
    bool matched = false; // the «question» → answer form
    QString plain;        // no match: the flattened text
    QString head;         // the opening guillemet and the question, cut at whole graphemes when needed
    QString joiner;       // "» → "
    QString tail;         // the answer, flattened (drawn at most tailMax wide, with an ellipsis)
    int tailMax = 0;
};

class ComposerChoicesCard : public QWidget {
    Q_OBJECT
public:
    static constexpr int kRowHeight = 34;
    static constexpr int kWidthTableLimit = 800;

    explicit ComposerChoicesCard(QList<ChoiceRow> rows, QWidget *parent = nullptr);

    // The list's height limit for the room the card has: between 1.5 and 4 rows, a quarter of it.
    static int listLimit(double room);
    int listLimit() const { return listLimit(ComposerRoom::of(this)); }
    QScrollArea *list() const { return _list; }

    // Fits one row's text into width with the font.
    static FittedChoiceLine _line(const QString &text, const QFont &font, double width);
    // The width of the text on one line, left to right, from the shared table of at most 800.
    static double _naturalWidth(const QString &text, const QFont &font);
    static int widthTableSize();
    // Text whose runs of whitespace holding a line feed become one blank.
    static QString flattened(const QString &text);

signals:
    // A row's clear button: the pick of that message goes.
    void removeRequested(qint64 messageId);
    void clearAllRequested();

protected:
    void paintEvent(QPaintEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;
    void showEvent(QShowEvent *event) override;

private:
    void fitList();

    QScrollArea *_list = nullptr;
    QWidget *_rows = nullptr;
    QPointer<QWidget> _watchedWindow;
};

} // namespace doz
