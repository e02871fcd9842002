/*
 * Lays out a table's header, rows and notes as Markdown, and formats printf-style strings. The
 * layout takes two passes: the first finds the widest cell of each column, the second pads every
 * cell to it. The header sets the column count, so extra cells are dropped and missing ones left
 * blank.
 */
#include "table.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>

namespace {

// Columns line up in a terminal; multi-byte characters count once.
std::size_t width(const std::string &s)
{
    std::size_t n = 0;
    for (const unsigned char c : s)
        n += (c & 0xC0) != 0x80;
    return n;
}

} // namespace

std::string Table::text() const
{
    std::vector<std::size_t> widths(m_header.size(), 0);
    auto measure = [&](const std::vector<std::string> &cells) {
        for (std::size_t i = 0; i < cells.size() && i < widths.size(); ++i)
            widths[i] = std::max(widths[i], width(cells[i]));
    };
    measure(m_header);
    for (const auto &r : m_rows)
        measure(r);
    auto line = [&](const std::vector<std::string> &cells) {
        std::string out = "|";
        for (std::size_t i = 0; i < widths.size(); ++i) {
            const std::string cell = i < cells.size() ? cells[i] : "";
            // Each cell was measured above, so this subtraction cannot wrap below zero.
            out += " " + cell + std::string(widths[i] - width(cell), ' ') + " |";
        }
        return out + "\n";
    };
    std::string out = "### " + m_title + "\n\n" + line(m_header) + "|";
    for (const std::size_t w : widths)
        out += std::string(w + 2, '-') + "|";
    out += "\n";
    for (const auto &r : m_rows)
        out += line(r);
    for (const auto &n : m_notes)
        out += "\n" + n + "\n";
    return out + "\n";
}

std::string format(const char *pattern, ...)
{
    va_list args;
    va_start(args, pattern);
    // The measuring call uses up args, so the writing call needs its own copy.
    va_list again;
    va_copy(again, args);
    const int length = std::vsnprintf(nullptr, 0, pattern, args);
    va_end(args);
    // A formatting error gives a negative length, clamped here to an empty string.
    std::string text(std::size_t(std::max(length, 0)), '\0');
    std::vsnprintf(text.data(), text.size() + 1, pattern, again);
    va_end(again);
    return text;
}
