/*
 * Turns system errors into the numbers the socket component reports, and those numbers into
 * Swedish text for the user. A failed call's errno goes through the first mapping, and its result
 * can go through the second: ECONNREFUSED becomes ConnectionRefused, then "Anslutningen nekades".
 * The exception takes such a number directly and builds its message from the same table. Nothing
 * here keeps state between calls.
 */
#include "socketerror.h"

#include <cerrno>

namespace SocketErrors {

// Several errno values may share one number, so the mapping cannot be reversed. Pass errno as
// saved right after the failing call, since later calls may overwrite it.
qint16 fromErrno(int error)
{
    switch (error) {
    case EINTR:
        return Interrupted;
    case EACCES:
    case EPERM:
        return AccessDenied;
    case EMFILE:
    case ENFILE:
        return TooManyOpenSockets;
    case EADDRINUSE:
        return AddressInUse;
    case EADDRNOTAVAIL:
        return AddressNotAvailable;
    case ENETDOWN:
        return NetworkDown;
    case ENETUNREACH:
        return NetworkUnreachable;
    case ECONNABORTED:
        return ConnectionAborted;
    case ECONNRESET:
    // EPIPE comes from writing to a connection already broken, so it counts as a reset like
    // ECONNRESET.
    case EPIPE:
        return ConnectionReset;
    case ENOBUFS:
    case ENOMEM:
        return NoBufferSpace;
    case ENOTCONN:
        return NotConnected;
    case ETIMEDOUT:
        return TimedOut;
    case ECONNREFUSED:
        return ConnectionRefused;
    case EHOSTUNREACH:
    case EHOSTDOWN:
        return HostUnreachable;
    // Also catches EINVAL and 0, so a result of InvalidArgument does not prove that an error
    // occurred.
    default:
        return InvalidArgument;
    }
}

// Covers numbers fromErrno never returns, such as HostNotFound and WrongState. A number without a
// case gets the general text below.
QString description(int number)
{
    switch (number) {
    case Interrupted:
        return QStringLiteral("Anropet avbröts");
    case AccessDenied:
        return QStringLiteral("Åtkomst nekad");
    case InvalidArgument:
        return QStringLiteral("Ogiltigt argument");
    case TooManyOpenSockets:
        return QStringLiteral("För många öppna anslutningar");
    case DestinationRequired:
        return QStringLiteral("Ingen fjärrvärd angiven");
    case AddressInUse:
        return QStringLiteral("Adressen används redan");
    case AddressNotAvailable:
        return QStringLiteral("Adressen är inte tillgänglig");
    case NetworkDown:
        return QStringLiteral("Nätverket är nere");
    case NetworkUnreachable:
        return QStringLiteral("Nätverket kan inte nås");
    case ConnectionAborted:
        return QStringLiteral("Anslutningen avbröts");
    case ConnectionReset:
        return QStringLiteral("Anslutningen återställdes av fjärrdatorn");
    case NoBufferSpace:
        return QStringLiteral("Slut på buffertutrymme");
    case NotConnected:
        return QStringLiteral("Inte ansluten");
    case TimedOut:
        return QStringLiteral("Tidsgränsen för anslutningen överskreds");
    case ConnectionRefused:
        return QStringLiteral("Anslutningen nekades");
    case HostUnreachable:
        return QStringLiteral("Ingen väg till värddatorn");
    case HostNotFound:
        return QStringLiteral("Värddatorn hittades inte");
    case InvalidPropertyValue:
        return QStringLiteral("Ogiltigt egenskapsvärde");
    case WrongState:
        return QStringLiteral("Otillåten åtgärd i nuvarande läge");
    default:
        return QStringLiteral("Okänt fel");
    }
}

} // namespace SocketErrors

// The base is initialised before m_number, so the text is built from the parameter; what() returns
// it as UTF-8.
SocketException::SocketException(int number)
    : std::runtime_error(SocketErrors::description(number).toStdString()), m_number(number)
{ }
