// Who holds the server's connection slots: what it takes to hand out again
// the slots whose clients have gone, once a run has handed out every index.
//
// Every client that takes a slot gets the next join number, so that a relay
// can go to the clients that had joined when it began, and to none that took
// a slot while it went on, whatever the slot's index. Every logged line gets
// the next line number, and a slot notes the lines its last log reply held,
// so that a relay passes over a client whose log reply already has the line.
// A slot whose message is being handled is not handed out again before its
// handler has ended, so that the handler's slot stays its client's to the
// end. These rules stand with the others for handlers that yield in
// common/core/reentrancy.md.
#pragma once

#include <QtGlobal>

#include <functional>
#include <queue>
#include <vector>

class SlotBook
{
public:
    // The client of slot index has taken it.
    void joined(int index);
    // The client of slot index has gone.
    void left(int index);
    // Whether a handler of slot index's message is running.
    void setHandling(int index, bool handling);

    // Takes the lowest slot whose client has gone, whose message is not
    // being handled and that mayTake() lets go (one whose client has stopped
    // sending but still reads what was queued for it is its client's until
    // that has gone out); 0 if there is none.
    int takeLowestGone(const std::function<bool(int)> &mayTake = {});

    // Joins so far. A relay that begins now goes to the slots that have
    // joinedBy(index, joins()).
    quint64 joins() const { return m_joins; }
    bool joinedBy(int index, quint64 joins) const;

    // A line has been put into the log; returns its number. Every log reply
    // from now on holds it.
    quint64 lineLogged() { return ++m_lines; }
    // Lines logged so far: the number of the last one.
    quint64 linesLogged() const { return m_lines; }
    // Slot index has been sent the log: it holds every line logged so far.
    void logSent(int index);
    // Whether the relay of line, begun when joins() was joins, goes to slot
    // index: its client had joined by then, and has not been sent a log reply
    // that holds the line.
    bool takesLine(int index, quint64 joins, quint64 line) const;

private:
    struct Slot
    {
        quint64 joinedAt = 0;
        quint64 linesInLogReply = 0; // of the client's last log reply
        bool gone = false;
        bool handling = false;
    };
    Slot &at(int index);

    std::vector<Slot> m_slots; // by index
    std::priority_queue<int, std::vector<int>, std::greater<>> m_gone; // lowest on top
    quint64 m_joins = 0;
    quint64 m_lines = 0;
};
