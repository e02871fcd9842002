// Who holds the server's connection slots: what it takes to hand out again
// the slots whose clients have gone, once a run has handed out every index.
//
// Every client that takes a slot gets the next join number, so that a relay
// can go to the clients that had joined when it began, and to none that took
// a slot while it went on, whatever the slot's index. A slot whose message is
// being handled is not handed out again before its handler has ended, so
// that the handler's slot stays its client's to the end. Both rules stand
// with the others for handlers that yield in common/core/reentrancy.md.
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

    // Takes the lowest slot whose client has gone and whose message is not
    // being handled; 0 if there is none.
    int takeLowestGone();

    // Joins so far. A relay that begins now goes to the slots that have
    // joinedBy(index, joins()).
    quint64 joins() const { return m_joins; }
    bool joinedBy(int index, quint64 joins) const;

private:
    struct Slot
    {
        quint64 joinedAt = 0;
        bool gone = false;
        bool handling = false;
    };
    Slot &at(int index);

    std::vector<Slot> m_slots; // by index
    std::priority_queue<int, std::vector<int>, std::greater<>> m_gone; // lowest on top
    quint64 m_joins = 0;
};
