// Error numbers and texts of the socket component, in the Windows Sockets
// numbering that its callers test.
#pragma once

#include <QString>
#include <QtGlobal>

#include <stdexcept>

namespace SocketErrors {

inline constexpr qint16 Interrupted = 10004;
inline constexpr qint16 AccessDenied = 10013;
inline constexpr qint16 InvalidArgument = 10022;
inline constexpr qint16 TooManyOpenSockets = 10024;
inline constexpr qint16 DestinationRequired = 10039;
inline constexpr qint16 AddressInUse = 10048;
inline constexpr qint16 AddressNotAvailable = 10049;
inline constexpr qint16 NetworkDown = 10050;
inline constexpr qint16 NetworkUnreachable = 10051;
inline constexpr qint16 ConnectionAborted = 10053;
inline constexpr qint16 ConnectionReset = 10054;
inline constexpr qint16 NoBufferSpace = 10055;
inline constexpr qint16 NotConnected = 10057;
inline constexpr qint16 TimedOut = 10060;
inline constexpr qint16 ConnectionRefused = 10061;
inline constexpr qint16 HostUnreachable = 10065;
inline constexpr qint16 HostNotFound = 11001;

// Numbers of failures raised by calls and property sets (not events).
inline constexpr int InvalidPropertyValue = 380;
inline constexpr int WrongState = 40020;

// The Windows Sockets number for an errno value of the system.
qint16 fromErrno(int error);

// A short Swedish description of a number, for the user.
QString description(int number);

} // namespace SocketErrors

// Thrown by a call or property set of Socket that cannot be carried out.
class SocketException : public std::runtime_error
{
public:
    explicit SocketException(int number);
    int number() const { return m_number; }

private:
    int m_number;
};
