/*
 * Grows an array of sockets one by one and, as their event sink, turns each call from an element
 * into a signal with its index.
 */
#include "socketarray.h"

SocketArray::SocketArray(QObject *parent) : QObject(parent)
{
    Load(0);
}

SocketArray::~SocketArray() = default;

SocketComponent &SocketArray::Load(int index)
{
    // With elements 0 to 2 loaded only 3 passes; the upper bound keeps the qint16 cast below
    // lossless.
    if (index != int(m_elements.size()) || index > MaxIndex)
        throw SocketException(SocketErrors::InvalidArgument);
    auto element = std::make_unique<SocketComponent>();
    element->setEventSink(this, qint16(index));
    // Growth moves only the pointers, so references returned earlier stay valid.
    m_elements.push_back(std::move(element));
    return *m_elements.back();
}

void SocketArray::raiseConnectionRequest(qint16 index, qint32 requestId)
{
    emit ConnectionRequestEvent(index, requestId);
}

void SocketArray::raiseConnect(qint16 index)
{
    emit ConnectEvent(index);
}

void SocketArray::raiseDataArrival(qint16 index, qint32 bytesTotal)
{
    emit DataArrivalEvent(index, bytesTotal);
}

void SocketArray::raiseClose(qint16 index)
{
    emit CloseEvent(index);
}

void SocketArray::raiseError(qint16 index, qint16 number, const QString &description)
{
    emit ErrorEvent(index, number, description);
}
