#pragma once

// How much of a chat's quota of remembered pins is used: one bar for the messages the bot always
// remembers and one for their characters, each against its limit, optionally with the amount a
// pending choice would add as a paler extension. Both turn rose past the limit.
//
//   auto *meter = new RememberMeter({.usedCount = 3, .usedChars = 120, .addCount = 1, .addChars = 40,
//                                    .maxCount = 10, .maxChars = 4000, .showLabels = true}, this);

#include <QString>
#include <QWidget>

class QBoxLayout;
class QLabel;

namespace doz {

// "3 / 10" without an added amount, "3 → 4 / 10" with one; numbers as groupedNumber gives them.
QString meterValue(qint64 used, qint64 added, qint64 limit);
// Digits in groups of three: "1,234,567" in English, "1.234.567" otherwise; "-" before a negative.
QString groupedNumber(qint64 value);

class RememberMeter : public QWidget {
    Q_OBJECT
public:
    // From this window width the two bars sit side by side.
    static constexpr int kSideBySideFrom = 640;

    struct Inputs {
        qint64 usedCount = 0;
        qint64 usedChars = 0;
        qint64 addCount = 0;
        qint64 addChars = 0;
        qint64 maxCount = 10;
        qint64 maxChars = 4000;
        bool showLabels = true;
    };

    // One bar with its caption line ("remember-meter-<id>"); its layers are children keyed
    // "remember-meter-<id>-add" and "remember-meter-<id>-used", present only when they show.
    class Meter : public QWidget {
    public:
        static constexpr int kBarHeight = 4;
        Meter(const QString &id, const QString &label, QWidget *parent);
        void setValues(qint64 used, qint64 add, qint64 max, bool showLabel);
        // The share of the bar that a value fills: 1 when the limit is 0 or less.
        double fraction(qint64 value) const;
        QString valueText() const;
        QWidget *bar() const { return _bar; }

    protected:
        void resizeEvent(QResizeEvent *event) override;

    private:
        void _place();
        QString _id;
        qint64 _used = 0;
        qint64 _add = 0;
        qint64 _max = 0;
        QWidget *_caption;
        QLabel *_value;
        QWidget *_bar;
        QWidget *_addLayer = nullptr;
        QWidget *_usedLayer = nullptr;
    };

    explicit RememberMeter(const Inputs &inputs, QWidget *parent = nullptr);

    void setInputs(const Inputs &inputs);
    const Inputs &inputs() const { return _inputs; }
    Meter *countMeter() const { return _count; }
    Meter *charsMeter() const { return _chars; }
    bool sideBySide() const { return _sideBySide; }

protected:
    void resizeEvent(QResizeEvent *event) override;
    void showEvent(QShowEvent *event) override;

private:
    void _arrange();

    Inputs _inputs;
    QBoxLayout *_row;
    Meter *_count;
    Meter *_chars;
    bool _sideBySide = false;
};

} // namespace doz
