#include "everypass.h"

#include <QCoreApplication>
#include <QEvent>

namespace {

const QEvent::Type Pass = QEvent::Type(QEvent::User + 271);

} // namespace

EveryPass::EveryPass(std::function<void()> probe) : m_probe(std::move(probe))
{
    QCoreApplication::postEvent(this, new QEvent(Pass));
}

bool EveryPass::event(QEvent *event)
{
    if (event->type() != Pass)
        return QObject::event(event);
    m_probe();
    QCoreApplication::postEvent(this, new QEvent(Pass));
    return true;
}
