/*
 * Numbers the joins and keeps for each slot its join number and the last line its log reply
 * covered, from which takesLine() tells whether a line is still due to it. Slots that are left
 * queue for reuse, and the gone flag decides whether a queued entry still counts.
 */
#include "slotbook.h"

SlotBook::Slot &SlotBook::at(int index)
{
    if (std::size_t(index) >= m_slots.size())
        m_slots.resize(std::size_t(index) + 1);
    return m_slots[std::size_t(index)];
}

void SlotBook::joined(int index)
{
    Slot &slot = at(index);
    slot.joinedAt = ++m_joins;
    slot.linesInLogReply = 0;
    slot.gone = false;
}

void SlotBook::left(int index)
{
    Slot &slot = at(index);
    if (slot.gone)
        return;
    slot.gone = true;
    m_gone.push(index);
}

void SlotBook::setHandling(int index, bool handling)
{
    at(index).handling = handling;
}

int SlotBook::takeLowestGone(const std::function<bool(int)> &mayTake)
{
    // Slots being handled, or still sending, wait their turn: handlers nest
    // only a few deep, and a slot that still sends counts against what its
    // client may hold (ChatServer::SlotSendQueueLimit) until it is done.
    std::vector<int> waiting;
    int found = 0;
    while (!m_gone.empty() && found == 0) {
        const int index = m_gone.top();
        m_gone.pop();
        const Slot &slot = m_slots[std::size_t(index)];
        // The slot was joined again since it was queued, so the entry is stale and dropped.
        if (!slot.gone)
            continue;
        if (slot.handling || (mayTake && !mayTake(index)))
            waiting.push_back(index);
        else
            found = index;
    }
    // Put back only after the loop, which would otherwise draw the same index again without end.
    for (const int index : waiting)
        m_gone.push(index);
    if (found != 0)
        m_slots[std::size_t(found)].gone = false;
    return found;
}

bool SlotBook::joinedBy(int index, quint64 joins) const
{
    // A slot with join number 5 is not covered by joins of 4.
    return std::size_t(index) < m_slots.size() && m_slots[std::size_t(index)].joinedAt != 0
        && m_slots[std::size_t(index)].joinedAt <= joins;
}

void SlotBook::logSent(int index)
{
    at(index).linesInLogReply = m_lines;
}

bool SlotBook::takesLine(int index, quint64 joins, quint64 line) const
{
    return joinedBy(index, joins) && m_slots[std::size_t(index)].linesInLogReply < line;
}
