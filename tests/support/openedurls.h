// Stands for the desktop's browser in a suite's own process: while it
// lives, what the program asks the desktop to open (QDesktopServices) is
// recorded here instead, whatever the scheme.
#pragma once

#include <QObject>
#include <QStringList>
#include <QUrl>

class OpenedUrls : public QObject
{
    Q_OBJECT

public:
    OpenedUrls();
    ~OpenedUrls() override;

    // Every URL asked for, encoded.
    QStringList urls;

public slots:
    void open(const QUrl &url);
};
