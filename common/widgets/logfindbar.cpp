/*
 * Builds the find field and turns what the user does in it into signals; it searches nothing
 * itself. The owner listens to the signals, does the search and reports the outcome through
 * setFound, which colours the field. Enter and Esc are caught by an event filter on the field,
 * while F3 works through actions that belong to the bar.
 */
#include "logfindbar.h"

#include "accesskeys.h"

#include <QAction>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>

LogFindBar::LogFindBar(QWidget *parent) : QFrame(parent), m_field(new QLineEdit(this))
{
    setObjectName(QStringLiteral("FindBar"));
    setFrameStyle(QFrame::StyledPanel | QFrame::Raised);
    setAutoFillBackground(true);
    setBackgroundRole(QPalette::Window);

    auto *label = new QLabel(QStringLiteral("Sök:"), this);
    label->setBuddy(m_field);
    m_field->setObjectName(QStringLiteral("TxtSök"));
    m_field->setFixedWidth(fontMetrics().averageCharWidth() * 24);
    // Lets eventFilter see the field's keys before the field handles them.
    m_field->installEventFilter(this);
    AccessKeys::guard(m_field);

    auto *layout = new QHBoxLayout(this);
    layout->setContentsMargins(4, 2, 2, 2);
    layout->setSpacing(4);
    layout->addWidget(label);
    layout->addWidget(m_field);

    // F3 and Shift+F3 while the field is open, wherever the focus is in the window.
    auto *next = new QAction(this);
    next->setShortcuts(QKeySequence::FindNext);
    next->setShortcutContext(Qt::WindowShortcut);
    connect(next, &QAction::triggered, this, &LogFindBar::nextRequested);
    // A shortcut works only once its action has been added to a widget.
    addAction(next);
    auto *previous = new QAction(this);
    previous->setShortcuts(QKeySequence::FindPrevious);
    previous->setShortcutContext(Qt::WindowShortcut);
    connect(previous, &QAction::triggered, this, &LogFindBar::previousRequested);
    addAction(previous);

    // textEdited, unlike textChanged, stays silent when code sets the text.
    connect(m_field, &QLineEdit::textEdited, this, &LogFindBar::textEdited);
}

void LogFindBar::setFound(bool found)
{
    // Starting from the parent's palette clears an earlier tint; an empty field is never tinted.
    QPalette palette = m_field->parentWidget()->palette();
    if (!found && !m_field->text().isEmpty())
        palette.setColor(QPalette::Base, QColor(255, 214, 214));
    m_field->setPalette(palette);
}

bool LogFindBar::eventFilter(QObject *object, QEvent *event)
{
    if (object != m_field || event->type() != QEvent::KeyPress)
        return QFrame::eventFilter(object, event);
    const auto *key = static_cast<QKeyEvent *>(event);
    switch (key->key()) {
    case Qt::Key_Return:
    case Qt::Key_Enter:
        if (key->modifiers() & Qt::ShiftModifier)
            emit previousRequested();
        else
            emit nextRequested();
        // True stops the key here, so neither the field nor a dialog's default button acts on it.
        return true;
    case Qt::Key_Escape:
        emit closeRequested();
        return true;
    default:
        return QFrame::eventFilter(object, event);
    }
}
