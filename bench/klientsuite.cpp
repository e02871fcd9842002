// The client window: relay frames before and after a large log reply.
#include "child.h"
#include "driver.h"
#include "suites.h"

#include <unistd.h>

// Every run leaves one row, but just the runs that report ok=1 add a ratio, so a failed run shows
// in the table without pulling the median.
void runKlient()
{
    const std::string program = g_options.bin + "/pratlin-bench-klient";
    if (access(program.c_str(), X_OK) != 0) {
        progress("client: no client benchmark program (is klient/ there?)");
        return;
    }
    const int frames = g_options.quick ? 200 : 1000;
    const int runs = g_options.quick ? 1 : 3;
    Table k("5. Client: relay frames before and after a 10 MB log reply",
            {"run", "before (CPU µs/frame)", "after (CPU µs/frame)", "after ÷ before (≤ 1.5)",
             "the log reply"});
    std::vector<double> ratios;
    for (int r = 1; r <= runs; ++r) {
        progress(
            format("client: a klient window, frames before and after a 10 MB log reply (%d of %d)",
                   r, runs));
        // Declared inside the loop so that each run has a Child of its own.
        Child child;
        bool ok = false;
        std::string line;
        // If the start fails, ok keeps its false and line stays empty, so one check below covers
        // both a failed start and a missing answer.
        if (child.start(
                {program, std::to_string(frames), "10000000", std::to_string(g_cpus.sender)},
                g_cpus.server, {"QT_QPA_PLATFORM=offscreen"}, errorLog()))
            line = child.waitFor("klient ", 300000, ok);
        if (!ok || field(line, "ok") != 1) {
            k.row({std::to_string(r), "failed", "—", "—", "—"});
            continue;
        }
        const double before = field(line, "before_cpu_us");
        const double after = field(line, "after_cpu_us");
        // The ratio is taken within one run, so a machine state that slows both halves alike
        // cancels out: 0.9 to 1.08 ms and 1.5 to 1.8 ms both give 1.2.
        ratios.push_back(after / before);
        k.row({std::to_string(r),
               format("%.1f (best 100: %.1f)", before, field(line, "before_best_us")),
               format("%.1f (best 100: %.1f)", after, field(line, "after_best_us")),
               ratioText(after / before),
               format("%.1f ms, %d reads", field(line, "reply_ms"),
                      int(field(line, "reply_reads")))});
    }
    // With every run failed there is nothing to take a median of, and the table goes out with its
    // failed rows alone.
    if (!ratios.empty()) {
        const double m = median(ratios);
        k.row({"median", "", "", judged(m, m <= 1.5), ""});
    }
    k.note(format(
        "The real klient window (klient::FrmMain, offscreen) connected to a fake server on another "
        "core, which sends each of %d relay frames once the window has handled it and gone idle "
        "(its repaint done), then the log reply (entries of the real form, newest first), then %d "
        "frames again. CPU time: the window process less the fake server's thread. The same "
        "frames cost 0.9 or 1.5 ms from one run to the next on this machine (the same paints, the "
        "same profile), so the run is made %d times and the median ratio is judged.",
        frames, frames, runs));
    emit(k);
}
