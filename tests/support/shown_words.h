#pragma once

// The words a view shows, for checks of its language: every visible label (rich text read as
// plain), button, tooltip and accessible name under a widget, and which of them still carry a
// letter only Vietnamese writes here (đ, ơ, ư, ă and the tone marks).

#include <QAbstractButton>
#include <QLabel>
#include <QString>
#include <QStringList>
#include <QTextDocumentFragment>
#include <QWidget>

namespace doz::test {

inline QStringList shownWords(const QWidget &root)
{
    QStringList out;
    const auto add = [&out](const QString &text) {
        if (!text.trimmed().isEmpty())
            out << text;
    };
    QList<const QWidget *> widgets{&root};
    for (const QWidget *child : root.findChildren<QWidget *>())
        if (child->isVisibleTo(&root))
            widgets << child;
    for (const QWidget *w : widgets) {
        if (const auto *label = qobject_cast<const QLabel *>(w))
            add(label->textFormat() == Qt::PlainText ? label->text()
                                                     : QTextDocumentFragment::fromHtml(label->text()).toPlainText());
        if (const auto *button = qobject_cast<const QAbstractButton *>(w))
            add(button->text());
        add(w->toolTip());
        add(w->accessibleName());
    }
    return out;
}

inline bool hasVietnameseLetter(const QString &text)
{
    for (const QChar c : text) {
        const char16_t u = c.unicode();
        if ((u >= 0xC0 && u <= 0x24F && u != 0xD7 && u != 0xF7) || (u >= 0x1EA0 && u <= 0x1EF9))
            return true;
    }
    return false;
}

inline QStringList vietnameseAmong(const QStringList &texts)
{
    QStringList out;
    for (const QString &text : texts)
        if (hasVietnameseLetter(text))
            out << text;
    return out;
}

} // namespace doz::test
