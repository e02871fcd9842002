/*
 * Keeps one event of its own type circulating through Qt's queue, each delivery running the probe
 * once.
 */
#include "everypass.h"

#include <QCoreApplication>
#include <QEvent>

namespace {

QEvent::Type passEvent()
{
    static const auto type = QEvent::Type(QEvent::registerEventType());
    return type;
}

} // namespace

EveryPass::EveryPass(std::function<void()> probe) : m_probe(std::move(probe))
{
    QCoreApplication::postEvent(this, new QEvent(passEvent()));
}

bool EveryPass::event(QEvent *event)
{
    if (event->type() != passEvent())
        return QObject::event(event);
    m_probe();
    // Posted after the probe returns, so an event loop inside the probe cannot re-enter it.
    QCoreApplication::postEvent(this, new QEvent(passEvent()));
    return true;
}
