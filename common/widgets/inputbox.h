// The input box of a main window, raising the key events of the chat windows:
// KeyDown and KeyUp with a key code (16 for either Shift key), KeyPress with
// the character code of a typed character, which a handler may set to 0 to
// swallow the key.
#pragma once

#include <QPlainTextEdit>

#include <memory>
#include <vector>

class QKeyEvent;

class InputBox : public QPlainTextEdit
{
    Q_OBJECT

public:
    static constexpr int KeyCodeShift = 16;
    static constexpr int CharCodeEnter = 13;

    explicit InputBox(QWidget *parent = nullptr);

    // The box's text with every line break as CR LF.
    QString text() const;

    // While held, key events wait; on release they are delivered in order
    // (common/core/reentrancy.md: the operator's keys during a relay).
    void holdKeys(bool hold);

signals:
    void KeyDownEvent(int keyCode);
    void KeyPressEvent(int &keyAscii);
    void KeyUpEvent(int keyCode);

protected:
    void keyPressEvent(QKeyEvent *event) override;
    void keyReleaseEvent(QKeyEvent *event) override;

private:
    bool m_holding = false;
    std::vector<std::unique_ptr<QKeyEvent>> m_held;
};
