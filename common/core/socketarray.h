// The server's array of socket components, addressed by a 16-bit index.
// Element 0 exists from the start; elements are added one after the highest
// and never removed. Events of the elements arrive here with their index.
#pragma once

#include "socketcomponent.h"

#include <QObject>

#include <memory>
#include <vector>

class SocketArray : public QObject, private SocketEventSink
{
    Q_OBJECT

public:
    static constexpr int MaxIndex = 32767;

    explicit SocketArray(QObject *parent = nullptr);
    ~SocketArray() override;

    // The highest index in use.
    qint16 UBound() const { return qint16(m_elements.size() - 1); }

    SocketComponent &operator[](qint16 index) const { return *m_elements.at(std::size_t(index)); }

    // Creates the element at index, which must be UBound() + 1 and at most
    // MaxIndex; throws SocketException otherwise. The new element is closed
    // and its Tag empty.
    SocketComponent &Load(int index);

signals:
    void ConnectionRequestEvent(qint16 index, qint32 requestId);
    void ConnectEvent(qint16 index);
    void DataArrivalEvent(qint16 index, qint32 bytesTotal);
    void CloseEvent(qint16 index);
    void ErrorEvent(qint16 index, qint16 number, const QString &description);

private:
    void raiseConnectionRequest(qint16 index, qint32 requestId) override;
    void raiseConnect(qint16 index) override;
    void raiseDataArrival(qint16 index, qint32 bytesTotal) override;
    void raiseClose(qint16 index) override;
    void raiseError(qint16 index, qint16 number, const QString &description) override;

    std::vector<std::unique_ptr<SocketComponent>> m_elements;
};
