// Runs a probe at every pass of the event loop, the passes that a handler's
// yields make included, for the suites that watch a relay or a shutdown
// loop step by step.
//
// A zero-interval QTimer does not do this: once it has fired, Qt's GLib
// event dispatcher runs timers again only in a pass that has nothing else to
// do, so a pass with sockets to serve passes it over. A posted event is
// delivered in every pass, nested ones too; the probe posts the next one.
// While it lives, the event loop therefore never waits: keep it for the
// stretch it watches.
#pragma once

#include <QObject>

#include <functional>

class EveryPass : public QObject
{
public:
    explicit EveryPass(std::function<void()> probe);

protected:
    bool event(QEvent *event) override;

private:
    std::function<void()> m_probe;
};
