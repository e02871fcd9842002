// What assistive technology reads of the log view: a read-only multi-line
// text with its whole text as shown, line by line (every line break one
// "\n", control characters as their pictures), the caret, the selection,
// and an event for every entry that arrives. Nothing here turns the whole
// log into one string, except when the whole text is asked for.
//
// Each link in sight is a child of the view with the role of a link, named
// by its address, with the action that opens it and, as a hyperlink, where
// it stands in the view's text. (Qt's AT-SPI bridge has no hypertext
// interface: a screen reader finds the links among the view's children.)
#pragma once

#include "logview.h"

#include <QAccessibleWidget>
#include <QPointer>

#include <map>

class LogViewAccessible : public QAccessibleWidget, public QAccessibleTextInterface
{
public:
    explicit LogViewAccessible(LogView *view);
    ~LogViewAccessible() override;

    // Installs the interfaces of the chat windows, once: this one for every
    // log view, the status line's, and the window role for main windows made
    // of plain widgets.
    static void install();

    void *interface_cast(QAccessible::InterfaceType type) override;
    QAccessible::State state() const override;

    // The child widgets, then the links in sight.
    int childCount() const override;
    QAccessibleInterface *child(int index) const override;
    int indexOfChild(const QAccessibleInterface *child) const override;
    QAccessibleInterface *childAt(int x, int y) const override;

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
    QAccessibleInterface *linkInterface(const LogView::LinkSpan &link) const;

    // The links' interfaces, made when asked for and kept while in sight.
    mutable std::map<std::pair<qint64, qint64>, QAccessible::Id> m_links;
};

// A link of the log view.
class LogLinkAccessible : public QAccessibleInterface,
                          public QAccessibleHyperlinkInterface,
                          public QAccessibleActionInterface
{
public:
    LogLinkAccessible(LogView *view, const LogView::LinkSpan &link);

    bool isValid() const override;
    QObject *object() const override { return nullptr; }
    QWindow *window() const override;
    QAccessibleInterface *parent() const override;
    QAccessibleInterface *child(int) const override { return nullptr; }
    int childCount() const override { return 0; }
    int indexOfChild(const QAccessibleInterface *) const override { return -1; }
    QAccessibleInterface *childAt(int, int) const override { return nullptr; }
    QString text(QAccessible::Text t) const override;
    void setText(QAccessible::Text, const QString &) override { }
    QRect rect() const override;
    QAccessible::Role role() const override { return QAccessible::Link; }
    QAccessible::State state() const override;
    void *interface_cast(QAccessible::InterfaceType type) override;

    // Where the link stands in the view's text, as character offsets.
    QString anchor() const override;
    QString anchorTarget() const override;
    int startIndex() const override;
    int endIndex() const override;

    // Opening it, as Ctrl+click does.
    QStringList actionNames() const override;
    QString localizedActionName(const QString &name) const override;
    QString localizedActionDescription(const QString &name) const override;
    void doAction(const QString &name) override;
    QStringList keyBindingsForAction(const QString &) const override { return {}; }

    const LogView::LinkSpan &link() const { return m_link; }

private:
    QPointer<LogView> m_view;
    const LogView::LinkSpan m_link;
};
