#pragma once

// What the other side of a chat is doing right now: a person typing, recording or sending
// something, or a bot typing or working on the user's request with its live jobs.
//
// TypingBubble is the bubble at the newest end of the message list; TypingLabel is the one-line
// label chat headers and chat list tiles show in place of their subtitle; TypingDots are the three
// bouncing dots both use, all on one shared loop. The texts of the activities and of elapsed time
// live here too (plan views use workedFor as well).

// Qt first: moc parses the standard library's concepts only after Qt's own.
#include <QWidget>

#include "models/plan.h"

#include <QColor>
#include <QDateTime>
#include <QFont>
#include <QList>
#include <QPoint>
#include <QPointF>
#include <QString>

#include <memory>
#include <optional>

class QPainter;
class QLabel;
class QVBoxLayout;

namespace doz {

class EverySecond;
class Motion;
class PacedLoop;

// The text of an activity kind ("typing", "record_voice", "upload_photo" ...): for bots and labels,
// and for people (a sentence of its own, ending in "…").
QString typingText(const QString &kind);
QString personTypingText(const QString &kind);

// Elapsed time: "{s} giây" under a minute, "{m} phút {s} giây" under an hour, "{h} giờ {m} phút"
// from an hour (minutes and seconds after the first unit with two digits). Negative counts as 0.
QString workedFor(qint64 ms);
// "{m} phút" from one minute to just under an hour, else workedFor.
QString workedForBrief(qint64 ms);

// The one loop of every typing dot: 1200 ms a period, resting from 0.86 of it to the end.
PacedLoop &typingWave();
// The lift (0..1) of dot index at loop phase t; every dot rests once the last one has landed.
double typingDotLift(double t, int index);
// The width of three dots of the given size with their gaps.
double typingDotsWidth(double size);
// Paints the dots with their bottom-left corner at bottomLeft; still: every dot at rest.
void paintTypingDots(QPainter &painter, QPointF bottomLeft, double size, const QColor &colour, double t, bool still);

// The three dots. They beat on typingWave while shown and animations are allowed; otherwise they
// rest at 45 % opacity and keep no listener. Hidden from accessibility.
class TypingDots : public QWidget {
    Q_OBJECT
public:
    explicit TypingDots(double size, std::optional<QColor> colour = std::nullopt, QWidget *parent = nullptr);
    ~TypingDots() override;

    double dotSize() const { return _size; }
    bool listening() const { return _listener != 0; }
    // The loop phase drawn now; 0 while resting.
    double phase() const;
    void setColour(std::optional<QColor> colour);
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent *event) override;
    bool event(QEvent *event) override;

private:
    void _sync();
    double _size;
    std::optional<QColor> _colour;
    quint64 _listener = 0;
};

// The one-line label of a chat header or tile: a person's activity alone, or a bot's activity
// (or "đang làm việc") followed by the dots. One accessibility node whose name is the shown text
// ("…" added when dots are drawn); a change of it is announced.
class TypingLabel : public QWidget {
    Q_OBJECT
public:
    struct Inputs {
        QString kind;
        double fontSize = 14;
        bool working = false;
        bool person = false;
        std::optional<QColor> colour; // none: the palette's muted colour
        bool operator==(const Inputs &) const = default;
    };
    explicit TypingLabel(Inputs inputs, QWidget *parent = nullptr);

    void setInputs(Inputs inputs);
    const Inputs &inputs() const { return _inputs; }
    QString text() const;
    bool hasDots() const { return !_inputs.person; }
    TypingDots *dots() const { return _dots; }
    QString label() const;
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;

private:
    QFont _font() const;
    QColor _colour() const;
    void _place();
    Inputs _inputs;
    TypingDots *_dots = nullptr;
};

// Which step of a job's status is shown beside its title on one line of width: "" for an empty
// step; a step longer than 3 characters whole when its first 3 characters and "…" fit (the
// line's ellipsis cuts the rest); otherwise the whole step when it fits, else "".
QString _stepThatFits(const QString &title, const QFont &titleFont, const QString &step, const QFont &stepFont,
                      qreal width);

// The bubble at the newest end of a conversation while its bot types or works.
class TypingBubble : public QWidget {
    Q_OBJECT
public:
    struct Inputs {
        QString kind;
        QString status;
        std::optional<QDateTime> since;
        QList<WorkJob> jobs;
        bool running = false;
    };
    enum class Ticker { none, second, minute };
    static constexpr int kMaxWidth = 460;

    class Fading;
    class JobButton;
    class JobList;

    explicit TypingBubble(Inputs inputs, QWidget *parent = nullptr);
    ~TypingBubble() override;

    void setInputs(Inputs inputs);
    const Inputs &inputs() const { return _inputs; }
    bool workMode() const;
    QString headline() const;
    QString label() const;
    Ticker ticker() const { return _ticker; }
    Fading *statusText() const { return _status; }
    JobList *jobList() const { return _jobList; }
    TypingDots *dots() const { return _dots; }
    // Where a job detail opened from this bubble stands: the bubble's right edge, at the height of
    // the last pointer press on it (global); none before any press.
    std::optional<QPoint> jobAnchor() const { return _jobAnchor; }

    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;
    QSize sizeHint() const override;

signals:
    // A tapped job, with the bubble's jobAnchor().
    void jobTapped(const WorkJob &job, std::optional<QPoint> anchor);

protected:
    void paintEvent(QPaintEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;

private:
    void _notePress(const QPointF &global);
    void _bubble();
    void _clockFor();
    QDateTime _now() const;
    QString _shownStatus() const { return _inputs.running ? _inputs.status : QString(); }

    Inputs _inputs;
    Ticker _ticker = Ticker::none;
    std::unique_ptr<EverySecond> _clock;
    QVBoxLayout *_column = nullptr;
    TypingDots *_dots = nullptr;
    QWidget *_head = nullptr;
    QLabel *_headline = nullptr;
    Fading *_status = nullptr;
    JobList *_jobList = nullptr;
    QString _announced;
    std::optional<QPoint> _jobAnchor;
};

// A text of at most maxLines lines cut with an ellipsis that cross-fades (220 ms) when its content
// changes. With a lead the one line reads lead, " · " and the part of the text that fits.
class TypingBubble::Fading : public QWidget {
    Q_OBJECT
public:
    static constexpr qint64 kFadeMs = 220;
    Fading(int maxLines, const QFont &font, qreal lineHeight, QWidget *parent = nullptr);
    ~Fading() override;

    // key: what the content is known by besides its text (only with a lead).
    void setContent(const QString &text, const QString &lead = QString(), const QFont &leadFont = QFont(),
                    const QString &key = QString());
    void setMaxLines(int lines);
    void setColour(const QColor &colour);
    QString text() const { return _now.text; }
    QString lead() const { return _now.lead; }
    int maxLines() const { return _maxLines; }
    bool fading() const;
    // The text as drawn on one line of the given width (lead mode), for tests and accessibility.
    QString shownLine(qreal width) const;
    // How many lines the text takes at the width (at most maxLines).
    int linesAt(qreal width) const;

    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    struct Content {
        QString text;
        QString lead;
        QFont leadFont;
        QString key;
        bool operator==(const Content &) const = default;
    };
    int _lines(const Content &content, qreal width) const;
    void _paint(QPainter &painter, const Content &content, qreal opacity) const;

    int _maxLines;
    QFont _font;
    qreal _lineHeight;
    QColor _colour;
    Content _now;
    Content _before;
    Motion *_fade;
};

// One job of the list: hover and press show a tint behind it; a tap tells the list. One
// accessibility button ("job-hit-" + index) with the job's label.
class TypingBubble::JobButton : public QWidget {
    Q_OBJECT
public:
    JobButton(int index, QWidget *parent = nullptr);
    int index() const { return _index; }
    bool hovered() const { return _hovered; }
    bool pressed() const { return _pressed; }
    QWidget *highlight() const { return _highlight; }

signals:
    void tapped();

protected:
    void enterEvent(QEnterEvent *event) override;
    void leaveEvent(QEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;

private:
    void _tint();
    int _index;
    bool _hovered = false;
    bool _pressed = false;
    QWidget *_highlight;
};

// The bot's live jobs: full rows below 6 jobs under "Làm độc lập", compact one-line rows from 6.
class TypingBubble::JobList : public QWidget {
    Q_OBJECT
public:
    static constexpr int kCompactFrom = 6;
    explicit JobList(QWidget *parent = nullptr);

    // formatter: the running time of a job; statusAbove: a status line stands over the list.
    void setJobs(const QList<WorkJob> &jobs, const QDateTime &now, bool statusAbove, bool running);
    bool compact() const { return _compact; }
    QString header() const;
    int count() const { return int(_jobs.size()); }
    JobButton *button(int index) const;
    // The status text of a full row, or the one-line text of a compact row.
    Fading *fadingOf(int index) const;
    // The time shown on a row ("" when the job has no start).
    QString timeOf(int index) const;
    // A job's accessibility label: title, running time, status.
    QString labelOf(int index) const;

signals:
    void jobTapped(const WorkJob &job);

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    struct Row;
    void _rebuild();
    QList<WorkJob> _jobs;
    bool _compact = false;
    bool _statusAbove = false;
    QLabel *_header = nullptr;
    QVBoxLayout *_rows = nullptr;
    QList<std::shared_ptr<Row>> _made;
};

} // namespace doz
