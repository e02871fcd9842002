#include "ownlines.h"

void OwnLines::sent(QByteArray frame)
{
    if (frame.isEmpty())
        return;
    m_awaited.push_back(std::move(frame));
    if (m_awaited.size() > MaxAwaited) {
        m_awaited.pop_front();
        m_partial = 0;
    }
}

void OwnLines::clear()
{
    m_awaited.clear();
    m_partial = 0;
}

OwnLines::Match OwnLines::match(QByteArrayView received, std::size_t index, qsizetype partial) const
{
    Match result {0, index, partial};
    for (; result.index < m_awaited.size(); ++result.index, result.partial = 0) {
        const QByteArrayView rest = QByteArrayView(m_awaited[result.index]).sliced(result.partial);
        const QByteArrayView left = received.sliced(result.taken);
        if (left.size() < rest.size()) {
            // What arrived ends inside this frame, or is none of it.
            if (!left.isEmpty() && rest.startsWith(left)) {
                result.partial += left.size();
                result.taken = received.size();
            }
            return result;
        }
        if (!left.startsWith(rest))
            return result;
        result.taken += rest.size();
    }
    return result;
}

qsizetype OwnLines::ownPrefix(QByteArrayView received)
{
    if (received.isEmpty())
        return 0;
    // The frame that came in part goes on; else the first awaited frame that
    // what arrived begins with: those before it went by unseen.
    Match found;
    if (m_partial > 0)
        found = match(received, 0, m_partial);
    for (std::size_t index = m_partial > 0 ? 1 : 0; found.taken == 0 && index < m_awaited.size();
         ++index)
        found = match(received, index, 0);
    if (found.taken == 0)
        return 0;
    m_awaited.erase(m_awaited.begin(), m_awaited.begin() + std::ptrdiff_t(found.index));
    m_partial = found.partial;
    return found.taken;
}
