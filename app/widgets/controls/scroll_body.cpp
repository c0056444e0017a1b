/*
 * Wraps a fresh page widget in a borderless, vertically scrolling area and hands back the page's
 * layout, so callers add rows straight to it.
 */
#include "widgets/controls/scroll_body.h"

#include <QFrame>
#include <QScrollArea>
#include <QVBoxLayout>
#include <QWidget>

namespace doz {

QVBoxLayout *addScrollingBody(QWidget *owner, QVBoxLayout *column, const QMargins &margins, int spacing)
{
    auto *scroll = new QScrollArea(owner);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidgetResizable(true);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    auto *page = new QWidget;
    auto *body = new QVBoxLayout(page);
    body->setContentsMargins(margins);
    body->setSpacing(spacing);
    // setWidget takes ownership of the page and turns its background fill on, so switching that
    // off has to come later.
    scroll->setWidget(page);
    // The screen's own background shows through.
    scroll->setAutoFillBackground(false);
    scroll->viewport()->setAutoFillBackground(false);
    page->setAutoFillBackground(false);
    column->addWidget(scroll, 1);
    return body;
}

} // namespace doz
