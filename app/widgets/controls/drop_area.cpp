/*
 * Turns files dragged in from the desktop into a list of file records for whoever listens to the
 * drop signal. The drag events drive one hover flag, which alone decides whether the dimming
 * overlay shows. Entering with URLs sets it; leaving or dropping clears it. On a drop, each local
 * URL is checked and read from disk, and the survivors go out together in a single signal.
 */
#include "widgets/controls/drop_area.h"

#include "appearance/doz_palette.h"
#include "l10n/l10n.h"
#include "widgets/palette_follower.h"

#include <QDragEnterEvent>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QLabel>
#include <QMimeData>
#include <QMimeDatabase>
#include <QPainter>
#include <QVBoxLayout>

namespace doz {

std::optional<DroppedFile> DroppedFile::fromPath(const QString &path)
{
    QFileInfo info(path);
    // Directories, missing paths and unreadable files all end here, so a returned record had
    // passed these checks when it was read.
    if (path.isEmpty() || !info.exists() || !info.isFile() || !info.isReadable() || info.size() < 0)
        return std::nullopt;
    DroppedFile file;
    file.path = info.absoluteFilePath();
    file.name = info.fileName();
    file.size = info.size();
    const QDateTime modified = info.lastModified();
    // A time of exactly 0 ms since the epoch counts as unknown, so lastModified stays empty
    // instead of showing 1970.
    if (modified.isValid() && modified.toMSecsSinceEpoch() != 0)
        file.lastModified = modified;
    // MatchExtension goes by the file name alone; the content isn't opened, so a large file costs
    // no read here.
    file.mime = QMimeDatabase().mimeTypeForFile(info, QMimeDatabase::MatchExtension).name();
    return file;
}

namespace {

class DropOverlay : public QWidget {
public:
    explicit DropOverlay(QWidget *parent) : QWidget(parent)
    {
        setObjectName("drop-overlay");
        setAttribute(Qt::WA_TransparentForMouseEvents);
    }

protected:
    void paintEvent(QPaintEvent *) override { QPainter(this).fillRect(rect(), QColor::fromRgba(0xAA0B1020)); }
};

} // namespace

DropArea::DropArea(QWidget *child, QWidget *parent) : QWidget(parent), _child(child)
{
    setAcceptDrops(true);
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    if (_child)
        layout->addWidget(_child);

    // The overlay is a plain child outside the layout, so its geometry has to be set by hand in
    // setHovering() and resizeEvent().
    _overlay = new DropOverlay(this);
    auto *centre = new QHBoxLayout(_overlay);
    centre->setAlignment(Qt::AlignCenter);
    _label = new QLabel(doz::tr("Thả tệp vào đây để gửi"), _overlay);
    _label->setObjectName("drop-label");
    _label->setAttribute(Qt::WA_TransparentForMouseEvents);
    followPalette(_label, [label = _label] {
        const DozPalette &palette = DozPalette::of(label);
        // HexArgb keeps the alpha of the palette colours, which the default name() format would
        // drop.
        label->setStyleSheet(QStringLiteral("QLabel { background: %1; border: 1px solid %2; border-radius: 16px; "
                                            "padding: 14px 22px; color: %3; font-size: 16px; font-weight: 700; }")
                                 .arg(QColor::fromRgba(palette.panel).name(QColor::HexArgb),
                                      QColor::fromRgba(palette.line).name(QColor::HexArgb),
                                      QColor::fromRgba(palette.text).name(QColor::HexArgb)));
    });
    centre->addWidget(_label);
    _overlay->hide();
}

void DropArea::setHovering(bool hovering)
{
    if (_hovering == hovering)
        return;
    _hovering = hovering;
    _overlay->setGeometry(rect());
    _overlay->setVisible(hovering);
    // Raised so that it covers the child, which shares the same area.
    if (hovering)
        _overlay->raise();
}

void DropArea::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    _overlay->setGeometry(rect());
}

void DropArea::dragEnterEvent(QDragEnterEvent *event)
{
    if (!event->mimeData() || !event->mimeData()->hasUrls()) {
        event->ignore();
        return;
    }
    event->acceptProposedAction();
    setHovering(true);
}

void DropArea::dragMoveEvent(QDragMoveEvent *event)
{
    event->acceptProposedAction();
}

void DropArea::dragLeaveEvent(QDragLeaveEvent *event)
{
    event->accept();
    setHovering(false);
}

void DropArea::dropEvent(QDropEvent *event)
{
    // Qt sends no drag-leave after a drop, so without this the overlay would stay up.
    setHovering(false);
    if (!event->mimeData())
        return;
    event->acceptProposedAction();
    QList<DroppedFile> files;
    for (const QUrl &url : event->mimeData()->urls()) {
        // dragEnterEvent() accepts any URL, so web links can get this far and are dropped from the
        // list here.
        if (!url.isLocalFile())
            continue;
        if (auto file = DroppedFile::fromPath(url.toLocalFile()))
            files.append(*file);
    }
    if (!files.isEmpty())
        emit filesDropped(files);
}

} // namespace doz
