// The input box of a main window, raising the key events of the chat windows:
// KeyDown and KeyUp with a key code (16 for either Shift key), KeyPress with
// the character code of a typed character, which a handler may set to 0 to
// swallow the key.
//
// It wraps its lines at word boundaries, as text boxes do, unless it holds a
// run of more than LongRun characters in which no line may break (a long
// paste with no space, or only no-break spaces): then it wraps anywhere.
// Word wrapping falls back to that for such a run anyway, but only after it
// has measured the whole rest of the run, once for every line it fills: a
// pasted line of 1 MB without a space took 41 s, where wrapping anywhere
// lays it out in a tenth of a second.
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
    // About 50 lines of the box: word wrapping lays out such a run in about
    // a millisecond.
    static constexpr qsizetype LongRun = 4096;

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
    void followRuns(int position, int added);

    bool m_holding = false;
    std::vector<std::unique_ptr<QKeyEvent>> m_held;
};
