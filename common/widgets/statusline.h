// The status line of a main window: a label whose text changes with every
// status. Assistive technology reads it as static text named by what it
// shows, through a text interface, and hears a new status as its text
// changing (a QLabel tells it as a change of name).
#pragma once

#include <QAccessibleWidget>
#include <QLabel>

class StatusLine : public QLabel
{
    Q_OBJECT

public:
    StatusLine(const QString &text, QWidget *parent);

    // Shows text, and tells assistive technology that the text changed.
    void showText(const QString &text);
};

class StatusLineAccessible : public QAccessibleWidget, public QAccessibleTextInterface
{
public:
    explicit StatusLineAccessible(StatusLine *line);

    void *interface_cast(QAccessible::InterfaceType type) override;
    QString text(QAccessible::Text t) const override;

    // A read-only text with no caret and no selection.
    void selection(int selectionIndex, int *startOffset, int *endOffset) const override;
    int selectionCount() const override { return 0; }
    void addSelection(int, int) override { }
    void removeSelection(int) override { }
    void setSelection(int, int, int) override { }
    int cursorPosition() const override { return 0; }
    void setCursorPosition(int) override { }
    QString text(int startOffset, int endOffset) const override;
    int characterCount() const override;
    QRect characterRect(int offset) const override;
    int offsetAtPoint(const QPoint &point) const override;
    void scrollToSubstring(int, int) override { }
    QString attributes(int offset, int *startOffset, int *endOffset) const override;

private:
    QString shown() const;
};
