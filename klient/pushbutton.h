// A push button that Enter presses while it has the focus, as the desktop's
// own buttons do. That makes it no default button: Enter elsewhere in its
// window still does not press it.
#pragma once

#include <QPushButton>

namespace klient {

class PushButton : public QPushButton
{
    Q_OBJECT

public:
    using QPushButton::QPushButton;

protected:
    void keyPressEvent(QKeyEvent *event) override;
};

} // namespace klient
