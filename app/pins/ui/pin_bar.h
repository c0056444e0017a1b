#pragma once

// The strip under the conversation header: a bot chat's plan row, then the chat's pinned messages
// one at a time. It renders what the app state holds (the chat's pin snapshot with its failed and
// hidden marks, the chat's plan) and asks for nothing itself but the error row's retry. A click on
// the pin jumps to it and moves the bar on to the next pin; the list button opens all pins.
//
//   auto *bar = new PinBar(state, chatId);
//   connect(bar, &PinBar::jumpRequested, this, &Screen::jumpTo);

#include "models/chat_message.h"
#include "pins/pins.h"
#include "models/plan.h"

#include <QDateTime>
#include <QPointer>
#include <QString>
#include <QWidget>

#include <memory>
#include <optional>

class QLabel;

namespace doz {

class AppState;
class Motion;
class PacedLoop;
class PacedLoopBuilder;
class Timer;

class PinBar;
class PinVoiceLabels;

// What the bar uses of the plans: by default the state's plans and the plan rules, with no plan row
// drawn; the conversation hands the bar the plans' own, and tests their stand-ins.
class PinBarPlans {
public:
    // The time-dependent counts of a plan's summary: failed, done and cancelled within 24 h.
    struct Counts {
        int failed = 0;
        int done24 = 0;
        int cancelled24 = 0;
        bool operator==(const Counts &) const = default;
    };
    struct RowInputs {
        ChatPlan plan;
        QString status; // the live status of the current job, "" when none
        bool wide = false;
        bool doneStrip = false;
        int minHeight = 54;
        // The bar the row sits in: a tap on the row calls its openPlan().
        PinBar *bar = nullptr;
    };

    virtual ~PinBarPlans() = default;
    virtual std::optional<ChatPlan> plan(AppState &state, qint64 chatId) const;
    // When the user last hid the plan row, seconds since the epoch (0: never).
    virtual double hiddenAt(AppState &state, qint64 chatId) const;
    // When the plan last stopped needing its row.
    virtual std::optional<QDateTime> emptiedAt(AppState &state, qint64 chatId) const;
    virtual bool needsRow(const ChatPlan &plan, const QDateTime &now) const;
    virtual bool shownAfter(const ChatPlan &plan, double hiddenAt) const;
    virtual bool shown(AppState &state, qint64 chatId, const QDateTime &now) const;
    virtual Counts summary(const ChatPlan &plan, const QDateTime &now) const;
    // The first non-empty status of the chat's live jobs that run the plan's current job.
    virtual QString status(AppState &state, qint64 chatId, const ChatPlan &plan) const;
    // The plan row ("pinbar-plan"); none draws nothing.
    virtual QWidget *row(const RowInputs &inputs) const;

    // The plan state's own answers, for a bar handed none.
    static const PinBarPlans &plain();
};

// One segment of the position indicator ("pin-seg-<i>"): teal when lit, else the line colour.
class PinSegment : public QWidget {
    Q_OBJECT
public:
    explicit PinSegment(QWidget *parent = nullptr);
    ~PinSegment() override;
    bool lit() const { return _lit; }
    void setLit(bool lit);
    QColor colour() const;

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    bool _lit = false;
    Motion *_motion;
};

// The column of up to four segments left of the pin: the shown pin stays inside a window of four.
class PinIndicator : public QWidget {
    Q_OBJECT
public:
    static constexpr int kWidth = 3;
    static constexpr int kHeight = 38;
    explicit PinIndicator(QWidget *parent = nullptr);
    void setState(int count, int position);
    // The pin number (from 0) of the first segment.
    int first() const { return _first; }
    QList<PinSegment *> segments() const { return _segments; }

protected:
    void resizeEvent(QResizeEvent *event) override;

private:
    void _place();
    QList<PinSegment *> _segments;
    int _first = 0;
};

// The preview line: a new (generation, message) key fades the new text in over the old one.
class PinPreview : public QWidget {
    Q_OBJECT
public:
    explicit PinPreview(QWidget *parent = nullptr);
    void setText(const QString &text, const QString &key);
    QString text() const { return _text; }
    bool fading() const;
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    QString _text;
    QString _old;
    QString _key;
    Motion *_fade;
};

// The shown pin: indicator, "TIN GHIM #k", the remembered mark, the preview, and the list button.
class PinRow : public QWidget {
    Q_OBJECT
public:
    static constexpr int kMinHeight = 54;
    explicit PinRow(const PinVoiceLabels &labels, QWidget *parent = nullptr);

    struct Content {
        PinSnapshot snapshot;
        int position = 0; // already bounded to the entries
        int generation = 0;
        std::optional<ChatMessage> held; // the shown entry's message when the chat's window holds it
    };
    void setContent(Content content);
    QString title() const;
    QString preview() const;
    QString accessibleLabel() const;
    PinIndicator *indicator() const { return _indicator; }

    // The preview of an entry, from the held message when there is one.
    static QString previewOf(const PinEntry &entry, const std::optional<ChatMessage> &held,
                             const PinVoiceLabels &labels);

signals:
    void tapped();
    void allPinsRequested();

private:
    const PinVoiceLabels &_labels;
    Content _content;
    QWidget *_area;
    PinIndicator *_indicator;
    QLabel *_title;
    QWidget *_remember;
    PinPreview *_preview;
    QWidget *_all;
};

// A rounded block crossed by a light band on the shared sweep; stopped, it rests at phase 0.
class PinShimmer : public QWidget {
    Q_OBJECT
public:
    PinShimmer(double radius, QWidget *parent = nullptr);
    ~PinShimmer() override;
    void setStopped(bool stopped);
    bool stopped() const { return _stopped; }
    double phase() const;
    // The one loop every moving block follows: 1300 ms, still in the first and last tenth.
    static PacedLoop &sweep();

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    double _radius;
    bool _stopped = false;
    std::unique_ptr<PacedLoopBuilder> _builder;
};

// The placeholder while the chat's pins are not known ("pinbar-skeleton"); its blocks stop moving
// 10 s after it first shows.
class PinSkeleton : public QWidget {
    Q_OBJECT
public:
    static constexpr int kHeight = 54;
    static constexpr qint64 kShimmerMs = 10'000;
    explicit PinSkeleton(QWidget *parent = nullptr);
    ~PinSkeleton() override;
    QList<PinShimmer *> blocks() const { return {_dot, _line1, _line2}; }

protected:
    void showEvent(QShowEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;

private:
    PinShimmer *_dot;
    PinShimmer *_line1;
    PinShimmer *_line2;
    std::unique_ptr<Timer> _stop;
};

// "Không tải được tin ghim và kế hoạch." with "Thử lại" ("pinbar-error", "pinbar-retry").
class PinErrorRow : public QWidget {
    Q_OBJECT
public:
    static constexpr int kHeight = 46;
    explicit PinErrorRow(QWidget *parent = nullptr);

signals:
    void retryRequested();

protected:
    void paintEvent(QPaintEvent *event) override;
};

class PinBar : public QWidget {
    Q_OBJECT
public:
    static constexpr qint64 kSlowMs = 300;
    static constexpr qint64 kStripMs = 5000;
    static constexpr qint64 kSizeMs = 200;
    static constexpr int kWide = 600;

    // plans: the plan row's rules and view (none: the plan state's own, no row drawn); labels: the
    // voice messages' labels (none: no voice labels). Both outlive the bar.
    PinBar(AppState &state, qint64 chatId, const PinBarPlans *plans = nullptr, const PinVoiceLabels *labels = nullptr,
           QWidget *parent = nullptr);
    ~PinBar() override;

    qint64 chatId() const { return _chatId; }
    // Another chat: the first pin again, and nothing for 300 ms while its pins are unknown.
    void setChatId(qint64 chatId);

    int index() const { return _index; }
    int generation() const { return _generation; }
    bool slow() const { return _slow; }
    // The height the size animation is heading for (0: the bar shows nothing).
    int targetHeight() const { return _target; }
    PinRow *pinRow() const;
    PinSkeleton *skeleton() const;
    PinErrorRow *errorRow() const;
    QWidget *planRow() const { return _planRow; }
    bool doneStrip() const { return _strip; }
    // The pin row's click.
    void tap();
    // The plan row's tap.
    void openPlan();
    AppState &state() const { return _state; }

    QSize sizeHint() const override;

signals:
    // The pin to scroll to.
    void jumpRequested(qint64 messageId);
    void allPinsRequested();
    void planRequested();

protected:
    void paintEvent(QPaintEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;

private:
    enum class Part { none, error, skeleton, pins };
    void _stateChanged();
    void _startSlow();
    void _build();
    bool _buildStrip(const ChatPlan &plan, const QDateTime &now);
    void _minuteTick();
    void _setPart(Part part);
    void _resize();
    QDateTime _now() const;
    std::optional<PinSnapshot> _snapshot() const;

    AppState &_state;
    qint64 _chatId;
    const PinBarPlans &_plans;
    const PinVoiceLabels &_labels;
    int _index = 0;
    int _generation = 0;
    std::optional<QString> _heldEtag;
    bool _slow = false;
    std::unique_ptr<Timer> _slowTimer;
    std::unique_ptr<Timer> _stripTimer;
    std::optional<QDateTime> _stripFor;
    std::optional<QDateTime> _stripDone;
    std::optional<PinBarPlans::Counts> _lastCounts;
    bool _strip = false;
    quint64 _minuteListener = 0;

    QWidget *_column;
    QPointer<QWidget> _planRow;
    QString _planKey;
    std::optional<ChatPlan> _shownPlan;
    Part _part = Part::none;
    QPointer<QWidget> _partWidget;
    int _target = 0;
    int _from = 0;
    Motion *_size;
};

} // namespace doz
