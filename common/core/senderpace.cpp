/*
 * Keeps one debt for each sender whose bytes wait in the queue, and counts the queue in that
 * sender's queuesBehind while the debt is marked behind. owe() sets the mark; paid(), setStopped()
 * and clear() take it off through release(), so each increment is matched by one decrement.
 */
#include "senderpace.h"

#include <algorithm>

void PaceDebts::release(Debt &debt)
{
    if (debt.behind)
        debt.pace->queuesBehind.fetch_sub(1, std::memory_order_acq_rel);
    debt.behind = false;
}

void PaceDebts::owe(const std::shared_ptr<SenderPace> &pace, qint64 bytes)
{
    auto debt =
        std::find_if(m_debts.begin(), m_debts.end(), [&](const Debt &d) { return d.pace == pace; });
    if (debt == m_debts.end())
        debt = m_debts.insert(m_debts.end(), Debt {pace, 0, false});
    debt->bytes += bytes;
    // A stopped queue still adds up bytes but marks nobody. Exactly 256 KiB is not yet behind.
    if (!m_stopped && !debt->behind && debt->bytes > SenderPace::BehindMark) {
        debt->behind = true;
        pace->queuesBehind.fetch_add(1, std::memory_order_acq_rel);
    }
}

void PaceDebts::paid(const SenderPace *pace, qint64 bytes)
{
    const auto debt = std::find_if(m_debts.begin(), m_debts.end(),
                                   [&](const Debt &d) { return d.pace.get() == pace; });
    if (debt == m_debts.end())
        return;
    debt->bytes -= bytes;
    if (debt->behind && debt->bytes <= SenderPace::ResumeMark)
        release(*debt);
    // A debt of nothing is under ResumeMark, so its mark is already off here.
    if (debt->bytes <= 0)
        m_debts.erase(debt);
}

void PaceDebts::setStopped(bool stopped)
{
    if (stopped == m_stopped)
        return;
    m_stopped = stopped;
    if (!stopped)
        return;
    for (Debt &debt : m_debts)
        release(debt);
}

bool PaceDebts::holdsBack() const
{
    return std::any_of(m_debts.begin(), m_debts.end(), [](const Debt &d) { return d.behind; });
}

void PaceDebts::clear()
{
    for (Debt &debt : m_debts)
        release(debt);
    m_debts.clear();
}
