// The Windows-1252 codec: every byte string survives decode and encode, and
// any UTF-16 text encodes to one byte per character.
#include "cp1252.h"

#include <QSet>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace {

[[noreturn]] void fail(const char *what)
{
    std::fprintf(stderr, "fuzz_cp1252: %s\n", what);
    std::abort();
}

// The characters that the code page holds: the decodings of all 256 bytes.
const QSet<char16_t> &held()
{
    static const QSet<char16_t> set = [] {
        QSet<char16_t> characters;
        QByteArray all;
        for (int b = 0; b < 256; ++b)
            all.append(char(b));
        const QString text = Cp1252::decode(all);
        for (const QChar ch : text)
            characters.insert(ch.unicode());
        if (characters.size() != 256)
            fail("two bytes decode to the same character");
        return characters;
    }();
    return set;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    // Bytes first: decode gives one character each, encode gives them back.
    const QByteArrayView bytes(reinterpret_cast<const char *>(data), qsizetype(size));
    const QString text = Cp1252::decode(bytes);
    if (text.size() != bytes.size())
        fail("decode changed the length");
    if (Cp1252::encode(text) != bytes)
        fail("bytes did not survive decode and encode");

    // The same data as UTF-16 text.
    QString any(qsizetype(size / 2), Qt::Uninitialized);
    for (qsizetype i = 0; i < any.size(); ++i)
        any[i] = QChar(char16_t(data[2 * i] | (data[2 * i + 1] << 8)));
    const QByteArray encoded = Cp1252::encode(any);
    qsizetype pairs = 0;
    for (qsizetype i = 0; i + 1 < any.size(); ++i) {
        if (any[i].isHighSurrogate() && any[i + 1].isLowSurrogate()) {
            ++pairs;
            ++i;
        }
    }
    if (encoded.size() != any.size() - pairs)
        fail("encode did not give one byte per character");
    if (Cp1252::encode(Cp1252::decode(encoded)) != encoded)
        fail("encoded bytes did not survive a round trip");
    // Each character the page holds comes back as itself; any other as '?'.
    qsizetype at = 0;
    for (qsizetype i = 0; i < any.size(); ++i, ++at) {
        const bool pair =
            i + 1 < any.size() && any[i].isHighSurrogate() && any[i + 1].isLowSurrogate();
        const char16_t ch = any[i].unicode();
        if (pair) {
            ++i;
            if (encoded[at] != '?')
                fail("a character outside the page was not replaced");
        } else if (held().contains(ch)) {
            if (Cp1252::decode(encoded.sliced(at, 1)) != QString(QChar(ch)))
                fail("a character of the page did not come back");
        } else if (encoded[at] != '?') {
            fail("a character outside the page was not replaced");
        }
    }
    return 0;
}
