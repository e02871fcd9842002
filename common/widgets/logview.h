// The conversation log view of a main window, newest entry at the top.
//
// It draws straight from the log's exact text: only the lines in sight are
// laid out, so a log of a week costs its bytes and a small line index, and
// putting an entry in front costs the entry, not the log.
#pragma once

#include "logtext.h"

#include <QAbstractScrollArea>
#include <QHash>
#include <QStaticText>

#include <vector>

class LogView : public QAbstractScrollArea
{
    Q_OBJECT

public:
    // What is drawn of one line at most; the rest of a longer line is left out.
    static constexpr qsizetype MaxShownLineBytes = 4096;

    explicit LogView(QWidget *parent = nullptr);

    // The whole text, exactly as the log updates composed it.
    QByteArray logText() const { return m_text.toBytes(); }
    // The same, in pieces shared with the log, for sending.
    std::vector<SharedBytes> logPieces() const { return m_text.pieces(); }
    qsizetype logSize() const { return m_text.size(); }

    // The text becomes head + old text + tail. Only the log update calls it.
    void wrap(const QByteArrayView head, const QByteArrayView tail);

    // The text as lines, the way the view shows them.
    qsizetype lineCount() const { return m_text.lineCount(); }
    QString lineText(qsizetype index) const;
    // All lines, joined by "\n".
    QString plainText() const;

    // Selection is by whole lines; Ctrl+C copies it, Ctrl+A selects all.
    void selectAll();
    QString selectedText() const;

protected:
    void paintEvent(QPaintEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void mouseMoveEvent(QMouseEvent *event) override;
    bool eventFilter(QObject *object, QEvent *event) override;
    void scrollContentsBy(int dx, int dy) override;

private:
    void updateScrollRange();
    QString linesText(qsizetype first, qsizetype last) const;
    qsizetype lineAt(int y) const;
    QString shownText(qsizetype index) const;
    struct Shown;
    const Shown &laidOut(qsizetype line);
    int rowHeight(const Shown &shown) const;

    LogText m_text;
    qsizetype m_anchor = -1; // selected lines: from m_anchor to m_current
    qsizetype m_current = -1;
    // Where the last paint put each line in sight, for the mouse.
    struct Row
    {
        qsizetype line;
        int bottom;
    };
    std::vector<Row> m_rows;
    // A line laid out for drawing.
    struct Shown
    {
        QStaticText text;
        qsizetype length;
    };

    // The lines in sight, laid out, by where they begin in the log.
    QHash<qint64, Shown> m_shown;
    int m_shownWidth = -1;
    // Whether the whole log fits in sight, as the last paint from the top found.
    bool m_fits = true;
    // Lines put in front since the last frame, above what is drawn; -1 when
    // all is to be drawn again.
    qsizetype m_linesAboveDrawn = 0;
    bool m_rangeDue = false; // the bar's range waits for the next frame
};
