// The conversation log view of a main window, newest entry at the top.
//
// The widget cannot hold the log's exact text (it turns CR LF and a lone CR
// into one line break), so the exact text is kept beside it and the widget
// mirrors it by inserting at its ends.
#pragma once

#include "logtext.h"

#include <QPlainTextEdit>

class LogView : public QPlainTextEdit
{
    Q_OBJECT

public:
    explicit LogView(QWidget *parent = nullptr);

    // The whole text, exactly as the log updates composed it.
    QByteArray logText() const { return m_text.toBytes(); }
    qsizetype logSize() const { return m_text.size(); }

    // The text becomes head + old text + tail. Only the log update calls it.
    void wrap(const QByteArray &head, const QByteArray &tail);

private:
    LogText m_text;
};
