/*
 * Registers one object as the handler of a fixed list of schemes for its lifetime, so that
 * QDesktopServices calls open(), which appends each fully encoded address to a list.
 */
#include "openedurls.h"

#include <QDesktopServices>

namespace {

// Every scheme a received text could name.
const char *const Schemes[] = {"http", "https", "file", "javascript", "ftp", "mailto", "data"};

} // namespace

OpenedUrls::OpenedUrls()
{
    for (const char *scheme : Schemes)
        QDesktopServices::setUrlHandler(QLatin1String(scheme), this, "open");
}

OpenedUrls::~OpenedUrls()
{
    for (const char *scheme : Schemes)
        QDesktopServices::unsetUrlHandler(QLatin1String(scheme));
}

void OpenedUrls::open(const QUrl &url)
{
    urls.append(url.toString(QUrl::FullyEncoded));
}
