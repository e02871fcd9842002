// Table 15: a line of a megabyte pasted into either window's input box and
// sent, and the toolkit's box as the input box was, for comparison.
#include "child.h"
#include "driver.h"
#include "suites.h"

#include <unistd.h>

namespace {

// Medians over the runs of one case, in ms; a default one, with ok still false, stands for a
// failed case.
struct Paste
{
    bool ok = false;
    double pasteMs = 0;
    double keyMs = 0;
    double sentMs = 0;
};

// The median of runs pastes, each in a window of its own.
Paste paste(const std::string &window, const std::string &kind, long characters, bool plain,
            int runs)
{
    const std::string program = g_options.bin + "/pratlin-bench-paste";
    std::vector<double> pasted, keyed, sent;
    for (int r = 0; r < runs; ++r) {
        std::vector<std::string> argv {program, window, kind, std::to_string(characters)};
        if (plain)
            argv.push_back("plain");
        Child child;
        // Stays false when the child does not start, since waitFor is then never called.
        bool ok = false;
        std::string line;
        if (child.start(argv, g_cpus.server, {"QT_QPA_PLATFORM=offscreen"}, errorLog()))
            line = child.waitFor("paste ", 300000, ok);
        // One failed run discards those already measured, so a median never stands on fewer runs
        // than the table's note names.
        if (!ok || field(line, "ok") != 1)
            return {};
        pasted.push_back(field(line, "paste_ms"));
        keyed.push_back(field(line, "key_ms"));
        sent.push_back(field(line, "sent_ms"));
    }
    // Each median is taken by itself, so the three figures may come from different runs.
    return {true, median(pasted), median(keyed), median(sent)};
}

} // namespace

void runPaste()
{
    // Tested before the table is made, so without the program nothing is emitted at all.
    if (access((g_options.bin + "/pratlin-bench-paste").c_str(), X_OK) != 0) {
        progress("paste: no paste benchmark program");
        return;
    }
    const int runs = g_options.quick ? 1 : 3;
    constexpr long Megabyte = 1048576;
    Table t("15. A line pasted into the input box and sent",
            {"window", "the line", "characters", "paste (ms)", "one key more (ms)",
             "Enter until sent (ms)", "paste and send (≤ 1000 ms)"});
    struct Case
    {
        const char *window;
        const char *kind;
        const char *label;
        long characters;
        bool plain;
    };
    // The toolkit's box gets shorter lines because its paste time grows with the square of the
    // length: from 100,000 to 300,000 characters, three times the line, it should take about nine
    // times as long.
    const Case cases[] = {
        {"klient", "unbroken", "no place to break", Megabyte, false},
        {"server", "unbroken", "no place to break", Megabyte, false},
        {"klient", "words", "words", Megabyte, false},
        {"klient", "lines", "lines of 80", Megabyte, false},
        {"klient", "unbroken", "no place to break, the toolkit's box", 100000, true},
        {"klient", "unbroken", "no place to break, the toolkit's box", 300000, true},
    };
    for (const Case &c : cases) {
        // The string that thousands() returns lives until the whole call has ended, so the pointer
        // into it is still good while format reads it.
        progress(format("paste: %s, %s, %s characters", c.window, c.label,
                        thousands(double(c.characters)).c_str()));
        const Paste p = paste(c.window, c.kind, c.characters, c.plain, runs);
        std::vector<std::string> row {c.window, c.label, thousands(double(c.characters))};
        if (!p.ok) {
            // Three cells are in the row already and each branch adds four, to fill the table's
            // seven columns.
            row.insert(row.end(), {"failed", "—", "—", "—"});
        } else if (c.plain) {
            row.insert(row.end(), {milliseconds(p.pasteMs), "—", "—", "—"});
        } else {
            // The one key more is shown but does not count towards the limit. The sum is compared
            // unrounded: 620 and 380 make 1000 and are met, 620 and 380.2 are missed.
            const double total = p.pasteMs + p.sentMs;
            row.insert(row.end(),
                       {milliseconds(p.pasteMs), milliseconds(p.keyMs), milliseconds(p.sentMs),
                        milliseconds(total) + (total <= 1000 ? " met" : " MISSED")});
        }
        t.row(row);
    }
    t.note(format(
        "The real window (offscreen) on the server's cores: the text goes on the clipboard, Ctrl+V "
        "goes to the input box as a key event, and the paste counts until the window has handled "
        "everything it set off and painted itself; then one letter typed at the end of it (and "
        "taken back), then Enter, timed until a raw peer on a thread of its own has read the "
        "whole line (the client's server, or a client of the server's). \"No place to break\": "
        "capitals and Swedish letters joined by no-break spaces; \"words\": the same joined by "
        "spaces; \"lines of 80\": the same words with a line break every 80 characters. The "
        "toolkit's box is a QPlainTextEdit with its own word wrapping in the input box's place, as "
        "the input box was: it measures the rest of an unbroken run for every row it fills, so "
        "its paste grows with the square of the line (a megabyte took 41 s). Median of %d.",
        runs));
    emit(t);
}
