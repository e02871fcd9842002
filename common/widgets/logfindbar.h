// The find field that Ctrl+F opens over a log view: "Sök:" and a text box.
// Typing finds from the match found last; Enter and F3 go to the next match,
// Shift+Enter and Shift+F3 to the one before; Esc closes it.
#pragma once

#include <QFrame>

class QLineEdit;

class LogFindBar : public QFrame
{
    Q_OBJECT

public:
    explicit LogFindBar(QWidget *parent);

    QLineEdit *field() const { return m_field; }
    // Shows whether the text was found.
    void setFound(bool found);

signals:
    void textEdited(const QString &text);
    void nextRequested();
    void previousRequested();
    void closeRequested();

protected:
    bool eventFilter(QObject *object, QEvent *event) override;

private:
    QLineEdit *const m_field;
};
