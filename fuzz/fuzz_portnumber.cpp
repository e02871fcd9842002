// The client's reading of the port the user typed: never a crash, toInt32
// agrees with isNumber, and its value is the number rounded, within 32 bits.
#include "klient/portnumber.h"

#include <clocale>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <optional>
#include <string>

namespace {

[[noreturn]] void fail(const char *what, const QString &text)
{
    std::fprintf(stderr, "fuzz_portnumber: %s for \"%s\"\n", what, qPrintable(text));
    std::abort();
}

bool blank(char16_t c)
{
    return c == u' ' || c == u'\t' || c == u'\n' || c == u'\v' || c == u'\f' || c == u'\r';
}

// The number as a user types one, read by hand: blanks, a sign, ASCII
// digits with an optional fraction after '.' or ','. Gives the text in the
// C library's own form, or nothing.
std::optional<std::string> readByHand(const QString &text)
{
    qsizetype begin = 0;
    qsizetype end = text.size();
    while (begin < end && blank(text[begin].unicode()))
        ++begin;
    while (end > begin && blank(text[end - 1].unicode()))
        --end;
    std::string normal;
    qsizetype i = begin;
    if (i < end && (text[i] == u'+' || text[i] == u'-'))
        normal += char(text[i++].unicode());
    qsizetype whole = 0;
    qsizetype fraction = 0;
    bool point = false;
    normal += '0';
    for (; i < end; ++i) {
        const char16_t c = text[i].unicode();
        if (c >= u'0' && c <= u'9') {
            normal += char(c);
            ++(point ? fraction : whole);
        } else if ((c == u'.' || c == u',') && !point) {
            point = true;
            normal += '.';
        } else {
            return std::nullopt;
        }
    }
    if (whole == 0 && fraction == 0)
        return std::nullopt;
    return normal;
}

void check(const QString &text)
{
    const bool number = PortNumber::isNumber(text);
    const std::optional<std::string> byHand = readByHand(text);
    if (number != byHand.has_value())
        fail("isNumber disagrees with the rules", text);

    std::optional<double> rounded;
    if (byHand) {
        const double value = std::strtod(byHand->c_str(), nullptr);
        rounded = std::nearbyint(value);
    }
    try {
        const qint32 port = PortNumber::toInt32(text);
        if (!number)
            fail("a value for what is no number", text);
        if (double(port) != *rounded)
            fail("a value that is not the number rounded", text);
    } catch (const std::invalid_argument &) {
        if (number)
            fail("a number refused as no number", text);
    } catch (const std::out_of_range &) {
        if (!number)
            fail("out of range for what is no number", text);
        if (*rounded >= double(std::numeric_limits<qint32>::min())
            && *rounded <= double(std::numeric_limits<qint32>::max()))
            fail("out of range for a number within 32 bits", text);
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    // strtod reads '.' as the point only in the C locale.
    std::setlocale(LC_ALL, "C");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    check(QString::fromUtf8(reinterpret_cast<const char *>(data), qsizetype(size)));
    check(QString::fromLatin1(reinterpret_cast<const char *>(data), qsizetype(size)));
    QString utf16(qsizetype(size / 2), Qt::Uninitialized);
    for (qsizetype i = 0; i < utf16.size(); ++i)
        utf16[i] = QChar(char16_t(data[2 * i] | (data[2 * i + 1] << 8)));
    check(utf16);
    return 0;
}
