#pragma once

// The small building blocks of the settings: section heading, switch row, night-window time chip,
// silence-threshold slider, the about row with its dialog, the change-password dialog, and the
// copyable account id with the region that gives it a finger-sized target inside a larger card.

#include "widgets/controls/swipe_route.h"
#include "widgets/page_kit.h"

#include <QAbstractButton>
#include <QIcon>
#include <QLabel>
#include <QPointer>
#include <QString>
#include <QTime>
#include <QWidget>

#include <functional>
#include <optional>

#include <qcoro/qcorotask.h>

class QPainter;
class QSlider;
class QSpinBox;

namespace doz {

class AppState;
class AppTextField;
class DialogRoute;
class DozButton;

// The muted "go on" mark at a row's end, centred in box.
void paintChevron(QPainter &p, const QRectF &box, const QColor &colour);

// A section's title: upper case, 12 px bold, letter spacing 0.7, muted; 20 above, 6 below.
class SectionHeading : public QLabel {
    Q_OBJECT
public:
    explicit SectionHeading(const QString &title, QWidget *parent = nullptr);
};

// The in-app 24-hour time picker (hour and minute) under a title, the pointer cursor over it.
// Completes with the picked time, or none when cancelled.
class TimePicker : public QWidget {
    Q_OBJECT
public:
    static QCoro::Task<std::optional<QTime>> pick(QWidget *context, QString title, QTime initial);
    QSpinBox *hour() const { return _hour; }
    QSpinBox *minute() const { return _minute; }

private:
    TimePicker(const QString &title, QTime initial, QWidget *parent = nullptr);
    QSpinBox *_hour;
    QSpinBox *_minute;
};

// A chip with a time of the night window ("22:00"), the label as its tooltip. A click opens the
// picker at that time; a picked time is asked for as HH:MM (changeRequested). A value that does not
// read as two numbers around ":" opens nothing.
class TimeChip : public QAbstractButton {
    Q_OBJECT
public:
    TimeChip(const QString &label, const QString &value, QWidget *parent = nullptr);

    QString value() const { return _value; }
    void setValue(const QString &value);
    QSize sizeHint() const override;

    // The two numbers of "H:MM", or none.
    static std::optional<QTime> parse(const QString &value);

signals:
    void changeRequested(const QString &value);

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    static QCoro::Task<> _pick(QPointer<TimeChip> self, QTime at);

    QString _value;
};

// "1,2 giây" in Vietnamese, "1.2 giây" otherwise: milliseconds as seconds with one decimal.
QString silenceSeconds(int ms);

// The silence threshold: 600 to 2500 ms in steps of 100 (key "set-voice-silence"). A drag shows
// its value as it goes; its end asks for the value rounded to 100 when it differs from the given
// one. The stored value arrives later through the settings (setValueMs). A keyboard step is a
// drag that ends at once.
class SilenceSlider : public QWidget {
    Q_OBJECT
public:
    static constexpr int kMin = 600;
    static constexpr int kMax = 2500;
    static constexpr int kStep = 100;

    SilenceSlider(int valueMs, QWidget *parent = nullptr);

    void setValueMs(int ms);
    int valueMs() const { return _valueMs; }
    QSlider *slider() const { return _slider; }
    QString labelText() const;

signals:
    void changeRequested(int ms);

private:
    void display(double value);
    void dragEnded(double value);

    int _valueMs;
    std::optional<double> _dragged;
    NoteText *_label;
    QSlider *_slider;
};

// The row with the account's about text (key "set-about"); a click edits it in the about dialog.
class AboutTile : public QAbstractButton {
    Q_OBJECT
public:
    explicit AboutTile(AppState &state, QWidget *parent = nullptr);

    // The dialog it opened last, while open.
    QPointer<DialogRoute> dialog;
    QString subtitle() const;
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    void _edit();
    AppState &_state;
};

// The about dialog: a field of at most 140 code points with its counter, "Huỷ" and "Lưu". The
// text is sent as typed. A refusal shows the server's text; any other failure "Không kết nối được
// máy chủ.". Escape or a click outside closes it without saving.
class AboutDialog : public QWidget {
    Q_OBJECT
public:
    static constexpr int kLimit = 140;
    using Save = std::function<QCoro::Task<>(QString)>;

    static DialogRoute *open(QWidget *context, const QString &initial, Save save);

    bool saving() const { return _saving; }
    AppTextField *field() const { return _field; }

private:
    AboutDialog(const QString &initial, Save save, QWidget *parent = nullptr);
    void refresh();
    static QCoro::Task<> _save(QPointer<AboutDialog> self);

    Save _saveAction;
    bool _saving = false;
    std::optional<QString> _error;
    AppTextField *_field;
    QLabel *_errorLabel;
    DozButton *_cancel;
    DozButton *_saveButton;
};

// The change-password dialog. It refuses direct pops: Escape, a click outside or Back run its
// close step, which asks before throwing typed texts away. Closes with true after a change.
class ChangePasswordDialog : public QWidget, public PopGuard {
    Q_OBJECT
public:
    // The change itself: AppState's changePassword unless another is given.
    using Change = std::function<QCoro::Task<>(QString current, QString next)>;

    static DialogRoute *open(QWidget *context, AppState &state, Change change = {});
    // The awaitable form: true only when the password was changed.
    static QCoro::Task<bool> run(QWidget *context, AppState &state, Change change = {});
    ~ChangePasswordDialog() override;

    bool busy() const { return _busy; }
    bool asking() const { return _asking; }

    bool canPop() const override { return false; }
    void popInvoked(bool didPop) override;

private:
    ChangePasswordDialog(AppState &state, QWidget *parent = nullptr);
    void refresh();
    void _close();
    void _leave(bool result);
    static QCoro::Task<> _save(QPointer<ChangePasswordDialog> self);
    static QCoro::Task<> _ask(QPointer<ChangePasswordDialog> self);

    AppState &_state;
    Change _change;
    QPointer<DialogRoute> _route;
    AppTextField *_current;
    AppTextField *_new;
    AppTextField *_again;
    std::optional<QString> _error;
    bool _busy = false;
    bool _asking = false;
    QLabel *_errorLabel;
    DozButton *_cancel;
    DozButton *_saveButton;
};

// "ID 42" and a copy mark (key "copy-id"); a click puts the id on the clipboard and says
// "Đã chép ID". Inside a CopyableIdHitRegion it answers presses within 44 × 44 around it.
class CopyableId : public QWidget {
    Q_OBJECT
public:
    static constexpr int kMinTarget = 44;

    explicit CopyableId(qint64 id, QWidget *parent = nullptr);
    qint64 id() const { return _id; }
    QAbstractButton *ink() const { return _ink; }

    // The target around the id: centred on it, at least 44 × 44, moved to stay inside bounds and
    // cut to them (all in the given widget's coordinates).
    QRect expandedTarget(const QWidget *in, const QRect &bounds) const;

private:
    qint64 _id;
    QAbstractButton *_ink;
};

// Holds one child (a card); a press anywhere within the enlarged target of a CopyableId inside it
// goes to the id instead of what lies under the pointer. Qt gives widgets no hit-test override, so
// an event filter on the region's widgets routes the press.
class CopyableIdHitRegion : public QWidget {
    Q_OBJECT
public:
    explicit CopyableIdHitRegion(QWidget *child, QWidget *parent = nullptr);

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void watch(QObject *object);
    CopyableId *targetAt(const QPoint &regionPos) const;

    QPointer<CopyableId> _pressed;
};

} // namespace doz
