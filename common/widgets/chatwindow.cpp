#include "chatwindow.h"

#include "desktopnotifier.h"
#include "notificationtext.h"
#include "twips.h"
#include "windowfont.h"

#include <QGuiApplication>

ChatWindow::ChatWindow(const Layout &layout, LogText *log, QWidget *parent)
    : QWidget(parent)
    , TxtLog(new LogView(this, log))
    , TxtText(new InputBox(this))
    , LblStatus(new StatusLine(QStringLiteral("Status: Vilar"), this))
    , m_prompt(new QLabel(QStringLiteral("Skriv text och tryck enter:"), this))
{
    setFont(windowFont());
    TxtLog->setObjectName(QStringLiteral("TxtLog"));
    TxtText->setObjectName(QStringLiteral("TxtText"));
    LblStatus->setObjectName(QStringLiteral("LblStatus"));
    m_prompt->setObjectName(QLatin1String(layout.promptName));
    m_prompt->setBuddy(TxtText); // the prompt names the input box, for a screen reader too
    TxtLog->setTypingTarget(TxtText);

    // Controls keep their places when the window is resized.
    Twips::resizeClientArea(this, 7785, layout.clientHeight);
    Twips::place(TxtLog, 120, 120, 7575, 2535);
    Twips::place(TxtText, 120, 3000, 7575, 1095);
    // Labels size themselves to their text.
    Twips::move(m_prompt, 120, 2760);
    Twips::move(LblStatus, 120, 4200);
    m_prompt->adjustSize();
    LblStatus->adjustSize();

    connect(TxtText, &InputBox::KeyDownEvent, this, &ChatWindow::TxtText_KeyDown);
    connect(TxtText, &InputBox::KeyPressEvent, this, &ChatWindow::TxtText_KeyPress);
    connect(TxtText, &InputBox::KeyUpEvent, this, &ChatWindow::TxtText_KeyUp);
}

void ChatWindow::Status(const QString &Text)
{
    // The label sizes itself to its text; measuring is dear and the texts are few.
    const QString caption = QStringLiteral("Status: ") + Text;
    LblStatus->showText(caption);
    auto size = m_statusSizes.constFind(caption);
    if (size == m_statusSizes.cend())
        size = m_statusSizes.insert(caption, LblStatus->sizeHint());
    LblStatus->resize(*size);
}

void ChatWindow::enableNotifications(const QString &program)
{
    if (m_notifier)
        return;
    m_notifier = new DesktopNotifier(program, this);
    connect(m_notifier, &DesktopNotifier::activated, this, &ChatWindow::bringToFront);
    // Back in the program, the user sees what the notification told.
    connect(qGuiApp, &QGuiApplication::applicationStateChanged, m_notifier,
            [notifier = m_notifier](Qt::ApplicationState state) {
                if (state == Qt::ApplicationActive)
                    notifier->withdraw();
            });
}

void ChatWindow::tellOfEntry(QByteArrayView entry)
{
    // The program counts as in use while any of its windows, a dialog too,
    // is active: the toolkit keeps it so while the focus passes from a
    // closing dialog to the main window, where the window itself is active
    // a moment later.
    if (!m_notifier || entry.isEmpty()
        || QGuiApplication::applicationState() == Qt::ApplicationActive)
        return;
    m_notifier->show(windowTitle(), NotificationText::bodyOf(entry));
}

void ChatWindow::bringToFront()
{
    setWindowState(windowState() & ~Qt::WindowMinimized);
    show();
    raise();
    activateWindow();
}

void ChatWindow::TxtText_KeyDown(int keyCode)
{
    if (keyCode == InputBox::KeyCodeShift)
        ShiftDown = true;
}

void ChatWindow::TxtText_KeyUp(int keyCode)
{
    if (keyCode == InputBox::KeyCodeShift)
        ShiftDown = false;
}

void ChatWindow::TxtText_KeyPress(int &keyAscii)
{
    if (keyAscii == InputBox::CharCodeEnter && !ShiftDown)
        SendAction(keyAscii);
}
