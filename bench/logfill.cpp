/*
 * Makes repeatable Cp1252 names and texts for log entries from the index alone, so the same index
 * gives the same entry in every run.
 */
#include "logfill.h"

#include "cp1252.h"

#include <QString>

namespace LogFill {

namespace {

const char *const kNames[] = {"Anna", "Björn", "Cecilia", "Dan", "Eva", "Fredrik", "Göran", "Åsa"};

const char16_t kWords[] = u"hej på dig vi ses på mötet i morgon klockan nio och tar med kaffe till "
                          u"alla som kommer från kontoret på övervåningen";

} // namespace

QByteArray name(int i)
{
    return Cp1252::encode(
        QString(QString::fromUtf8(kNames[unsigned(i) % 8]) + QString::number(i % 97)));
}

QByteArray text(int i)
{
    // 50 to 100 characters, starting at a different place in the words.
    const QString words = QString::fromUtf16(kWords);
    // The top eight bits of the product scatter neighbouring indexes: i = 1 gives 158, 158 % 51 =
    // 5, so 55 characters.
    const int length = 50 + int((unsigned(i) * 2654435761u) >> 24) % 51;
    const int start = int(unsigned(i) * 7u % unsigned(words.size()));
    QString line;
    while (line.size() < length)
        line += words.mid(start) + u' ' + words;
    line.truncate(length);
    return Cp1252::encode(line);
}

} // namespace LogFill
