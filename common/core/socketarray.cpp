/*
 * Adds socket components at the end of a vector, telling each its array and index.
 */
#include "socketarray.h"

SocketArray::SocketArray(QObject *parent) : QObject(parent)
{
    Load(0);
}

SocketArray::~SocketArray() = default;

SocketComponent &SocketArray::Load(int index)
{
    if (index != int(m_elements.size()) || index > MaxIndex)
        throw SocketException(SocketErrors::InvalidArgument);
    auto element = std::make_unique<SocketComponent>();
    element->m_array = this;
    element->m_index = qint16(index);
    // The vector holds pointers, so references returned earlier survive its growth.
    m_elements.push_back(std::move(element));
    return *m_elements.back();
}
