#pragma once

// The small marks of message rows: the delivery ticks of an own message (also drawn in the chat
// list), the outline that follows a row's flash after a jump, and the pill that stands for a bot
// or group chat's lone own "/start". None keeps state; each reads the palette in force.

// Qt first: moc parses the standard library's concepts only after Qt's own.
#include <QTextLayout>
#include <QWidget>

#include "appearance/start_colors.h"
#include "models/chat_message.h"
#include "models/chat_summary.h"
#include "messages/ui/joined_bubble.h"

#include <QColor>
#include <QString>

#include <optional>

class QPainter;

namespace doz {

class Avatar;

// Delivery ticks: a double tick once read (for a bot chat: once the bot has it), else one.
class SentTicks {
public:
    struct Inputs {
        bool read = false;
        bool saved = false;
        bool person = false;
        bool groupSeen = false; // a group whose members' reads are shown
    };

    // The accessibility label and tooltip.
    static QString labelFor(const Inputs &inputs);
    // The tick icon in box (its height is the icon size).
    static void paintTicks(QPainter &painter, const QRectF &box, bool read, const QColor &colour);
};

// The outline over a view that fades with the flash of the row around it: 2 px in teal at the
// flash's strength, nothing outside a flash.
class FlashOutline : public QWidget {
    Q_OBJECT
public:
    // Lies over target (its child), following its size.
    FlashOutline(QWidget *target, const CornerRadii &radii);
    void setRadii(const CornerRadii &radii);
    const CornerRadii &radii() const { return _radii; }

    // The strength of the nearest enclosing row flash; 0 when there is none.
    qreal strength() const;
    static qreal strengthAt(const QWidget *widget);
    // The row's flash is now strength: the outlines inside it redraw.
    static void setRowFlash(QWidget *row, qreal strength);

protected:
    void paintEvent(QPaintEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    CornerRadii _radii;
};

// The centred pill that replaces a bot or group chat's lone own "/start" message.
class StartedMark : public QWidget {
    Q_OBJECT
public:
    struct Inputs {
        std::optional<BotInfo> partner;
        ChatMessage message;
        std::optional<StartColors> colors; // none: the theme's set
    };
    static constexpr qreal kPendingOpacity = 0.6;

    explicit StartedMark(Inputs inputs, QWidget *parent = nullptr);
    void setInputs(Inputs inputs);
    const Inputs &inputs() const { return _inputs; }

    // The shown line (spans, " · " and the time) and the accessibility label.
    QString text() const;
    QString label() const;
    QString time() const;
    QWidget *pill() const { return _pill; }
    QWidget *fade() const { return _fade; }
    QWidget *textView() const { return _text; }
    // The names within the shown line, with the weight and colour they are drawn in.
    QList<QTextLayout::FormatRange> nameFormats() const;
    Avatar *avatar() const { return _avatar; }
    qreal opacity() const;

    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;
    QSize sizeHint() const override;

protected:
    void resizeEvent(QResizeEvent *event) override;

private:
    void _build();
    StartColors _colors() const;
    QRect _pillRect(int width) const;

    Inputs _inputs;
    QWidget *_fade = nullptr;
    QWidget *_pill = nullptr;
    QWidget *_text = nullptr;
    Avatar *_avatar = nullptr;
    FlashOutline *_outline = nullptr;
};

} // namespace doz
