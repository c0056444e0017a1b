#pragma once

// The painted rows of the home search results besides the chat tiles and the message hits: the
// section headers, the directory's bots, people and public groups, the directory's spinner, the
// notes, and a row that paints a small widget (the Saved chat's result) without showing it.
//
// Each row answers its stable key through key() ("found-helper", "found-person-lan",
// "found-group-team", "search-dir-busy", "search-saved" …), by which tests find it in the list.

#include "widgets/visible_list.h"

#include <QPointer>
#include <QString>
#include <QWidget>

#include <functional>
#include <memory>

namespace doz {

// A section title in capitals: 11.5 px, weight 700, letter spacing 0.6, muted.
class SearchHeaderRow : public VisibleRow {
public:
    explicit SearchHeaderRow(QString title);
    QString key() const override { return QStringLiteral("search-header-") + _title; }
    const QString &title() const { return _title; }
    void paint(QPainter &painter, int width) override;

protected:
    int layoutFor(int width) override;

private:
    QString _title;
};

// A centred, muted note with 28 px around it and line height 1.5.
class SearchNoteRow : public VisibleRow {
public:
    explicit SearchNoteRow(QString text, QString key = QStringLiteral("search-note"));
    QString key() const override { return _key; }
    const QString &text() const { return _text; }
    void paint(QPainter &painter, int width) override;

protected:
    int layoutFor(int width) override;

private:
    QString _text;
    QString _key;
};

// The directory's answer is on its way: a 20 × 20 spinner, stroke 2, with 20 px around it. It
// turns only while the row is on screen.
class SearchSpinnerRow : public VisibleRow {
public:
    static constexpr int kSize = 20;
    static constexpr int kPad = 20;

    SearchSpinnerRow();
    ~SearchSpinnerRow() override;
    QString key() const override { return QStringLiteral("search-dir-busy"); }
    bool turning() const { return _listener != 0; }
    void paint(QPainter &painter, int width) override;

protected:
    int layoutFor(int width) override;
    void activeChanged() override;

private:
    quint64 _listener = 0;
};

// One bot, person or public group the directory found.
class FoundRow : public VisibleRow {
public:
    struct Spec {
        QString key;
        qint64 id = 0; // the avatar's colour and book key
        QString title;
        QString subtitle; // in the accent colour
        QString avatarKey;
        bool group = false; // group avatar of 40, else 44
        std::function<void()> onTap;
    };
    static constexpr int kHeight = 64;

    explicit FoundRow(Spec spec);
    QString key() const override { return _spec.key; }
    const Spec &spec() const { return _spec; }
    void paint(QPainter &painter, int width) override;
    void release(QMouseEvent *event) override;
    bool focusable() const override { return true; }
    void activate() override;

protected:
    int layoutFor(int width) override;

private:
    Spec _spec;
};

// A small widget painted as a row: the widget itself never shows (it stays a hidden child of the
// list, where findChild reaches it); a tap on the row runs onTap.
class WidgetRow : public VisibleRow {
public:
    WidgetRow(QWidget *widget, QString key, std::function<void()> onTap);
    ~WidgetRow() override;
    QString key() const override { return _key; }
    QWidget *widget() const { return _widget; }
    void paint(QPainter &painter, int width) override;
    void release(QMouseEvent *event) override;
    bool focusable() const override { return true; }
    void activate() override;

protected:
    int layoutFor(int width) override;

private:
    QPointer<QWidget> _widget;
    QString _key;
    std::function<void()> _onTap;
};

} // namespace doz
