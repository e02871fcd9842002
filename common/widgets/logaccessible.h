// What assistive technology reads of the log view: a read-only multi-line
// text with its whole text as shown, line by line (every line break one
// "\n", control characters as their pictures), the caret, the selection,
// and an event for every entry that arrives. Nothing here turns the whole
// log into one string, except when the whole text is asked for.
#pragma once

#include <QAccessibleWidget>

class LogView;

class LogViewAccessible : public QAccessibleWidget, public QAccessibleTextInterface
{
public:
    explicit LogViewAccessible(LogView *view);

    // Installs the interfaces of the chat windows, once: this one for every
    // log view, the status line's, and the window role for main windows made
    // of plain widgets.
    static void install();

    void *interface_cast(QAccessible::InterfaceType type) override;
    QAccessible::State state() const override;

    void selection(int selectionIndex, int *startOffset, int *endOffset) const override;
    int selectionCount() const override;
    void addSelection(int startOffset, int endOffset) override;
    void removeSelection(int selectionIndex) override;
    void setSelection(int selectionIndex, int startOffset, int endOffset) override;
    int cursorPosition() const override;
    void setCursorPosition(int position) override;
    QString text(QAccessible::Text t) const override;
    QString text(int startOffset, int endOffset) const override;
    QString textBeforeOffset(int offset, QAccessible::TextBoundaryType boundaryType,
                             int *startOffset, int *endOffset) const override;
    QString textAfterOffset(int offset, QAccessible::TextBoundaryType boundaryType,
                            int *startOffset, int *endOffset) const override;
    QString textAtOffset(int offset, QAccessible::TextBoundaryType boundaryType, int *startOffset,
                         int *endOffset) const override;
    int characterCount() const override;
    QRect characterRect(int offset) const override;
    int offsetAtPoint(const QPoint &point) const override;
    void scrollToSubstring(int startIndex, int endIndex) override;
    QString attributes(int offset, int *startOffset, int *endOffset) const override;

private:
    LogView *view() const;
    // The unit of the given kind that holds offset, as [start, end).
    std::pair<qint64, qint64> unitAround(qint64 offset, QAccessible::TextBoundaryType type) const;
    QString unitText(std::pair<qint64, qint64> unit, int *startOffset, int *endOffset) const;
};
