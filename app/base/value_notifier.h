#pragma once

// Values that tell their listeners when they change, which the state and the features below it
// hand to the views.

// Qt first: moc reads this header.
#include <QObject>

#include <utility>

namespace doz {

// A value that tells its listeners when it changes (the reconnecting flag, counters, ...).
class ValueSignal : public QObject {
    Q_OBJECT
signals:
    void changed();
};

template<typename T>
class ValueNotifier : public ValueSignal {
public:
    explicit ValueNotifier(T value = T{}) : _value(std::move(value)) {}
    const T &value() const { return _value; }
    // Tells the listeners only when the value differs.
    void setValue(T value)
    {
        if (value == _value)
            return;
        _value = std::move(value);
        emit changed();
    }

private:
    T _value;
};

} // namespace doz
