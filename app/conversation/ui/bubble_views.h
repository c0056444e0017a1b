#pragma once

// The small views a bubble draws itself: the frame with its shadow, outline and flash, the
// forwarded-from line, gone-file boxes, file rows, and the marks of the meta row.

// Qt first: moc parses the standard library's concepts only after Qt's own.
#include <QWidget>

#include "files/incoming_file.h"
#include "models/chat_file.h"
#include "conversation/ui/joined_bubble.h"

#include <QColor>
#include <QImage>
#include <QPointer>
#include <QString>
#include <QWidget>

#include <functional>
#include <optional>

class QPainter;

namespace doz {

class FlashOutline;

// The shadow of a bubble as a pre-blurred nine-patch (1 px down, blur 2), made once per shape.
QImage bubbleShadowPatch(const CornerRadii &radii, QColor colour);

// The bubble's background and the column it holds; paints the fill (plain, or joined for
// segments), the light theme's shadow and, over the content, the outline and the flash.
class BubbleFrame : public QWidget {
    Q_OBJECT
public:
    struct Look {
        QColor fill;
        CornerRadii radii;
        bool segment = false;
        bool firstPiece = true;
        bool lastPiece = true;
        std::optional<QColor> shadow;  // single bubbles of the light theme
        std::optional<QColor> outline; // others' bubbles of the light theme
        QColor flashColour;
        bool operator==(const Look &) const = default;
    };
    explicit BubbleFrame(QWidget *parent = nullptr);
    void setLook(const Look &look);
    const Look &look() const { return _look; }
    // The outline that follows the row's flash, over the content.
    FlashOutline *flashOutline() const { return _flashOutline; }
    // Keeps the outline and flash over the column's children.
    void raiseOverlay();
    // The shadow, painted by the row under the frame (frameRect in the painter's coordinates).
    void paintShadow(QPainter &painter, const QRect &frameRect) const;
    // The shadow reaches this far outside the frame.
    static constexpr int kShadowReach = 4;

protected:
    void paintEvent(QPaintEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;

private:
    class Overlay;
    Look _look;
    Overlay *_overlay;
    FlashOutline *_flashOutline;
};

// An arrow and "Chuyển tiếp từ {name}" on one line, cut with an ellipsis.
class ForwardLine : public QWidget {
    Q_OBJECT
public:
    ForwardLine(const QString &text, QColor colour, QWidget *parent = nullptr);
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    QString _text;
    QColor _colour;
};

// The box of a file the server deleted; takes taps and does nothing with them.
class GoneFileBox : public QWidget {
    Q_OBJECT
public:
    GoneFileBox(const ChatFile &file, QColor text, QColor fill, QWidget *parent = nullptr);
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;

private:
    QString _text;
    QColor _colour;
    QColor _fill;
};

// A file of the message: its download ring, its name (two lines at most) and its size line.
class FileRow : public QWidget {
    Q_OBJECT
public:
    struct Look {
        QColor text;
        QColor fill;
        QColor ring;
    };
    // onOpen: null for a file still being sent (it has no id yet). mark: the download mark that
    // takes the ring's place (the row owns it); null: the row draws the ring from progress.
    FileRow(const ChatFile &file, std::optional<double> progress, const Look &look, std::function<void()> onOpen,
            QWidget *parent = nullptr, QWidget *mark = nullptr);
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;
    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;
    QString sizeLine() const { return _sizeLine; }

protected:
    void paintEvent(QPaintEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;

private:
    QString _name;
    QString _sizeLine;
    QWidget *_mark = nullptr;
    std::optional<double> _progress;
    Look _look;
    std::function<void()> _onOpen;
    bool _pressed = false;
};

// A small drawn mark of the meta row: the clock of a pending row, the error mark of a failed one.
class MetaMark : public QWidget {
    Q_OBJECT
public:
    enum class Shape { clock, error };
    MetaMark(Shape shape, QColor colour, QWidget *parent = nullptr);
    QSize sizeHint() const override { return {12, 12}; }

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    Shape _shape;
    QColor _colour;
};

} // namespace doz
