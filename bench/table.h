// Tables of figures, printed as Markdown so that a run's output can be
// pasted into a README as it is.
#pragma once

#include <string>
#include <vector>

class Table
{
public:
    Table(std::string title, std::vector<std::string> header)
        : m_title(std::move(title)), m_header(std::move(header))
    { }

    void row(std::vector<std::string> cells) { m_rows.push_back(std::move(cells)); }
    void note(std::string text) { m_notes.push_back(std::move(text)); }
    std::string text() const;

private:
    std::string m_title;
    std::vector<std::string> m_header;
    std::vector<std::vector<std::string>> m_rows;
    std::vector<std::string> m_notes;
};

// printf into a std::string.
std::string format(const char *pattern, ...) __attribute__((format(printf, 1, 2)));
