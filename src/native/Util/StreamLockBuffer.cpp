/*
 * Implements both stream interfaces over one deque guarded by one mutex, so each call is atomic
 * with respect to the others. close stops only writes; read keeps draining what was written before
 * it.
 */
#include "native/Util/StreamLockBuffer.h"

#include <algorithm>

namespace Kelvra {

int StreamLockBuffer::write(const char* data, int length, int* written)
{
    QMutexLocker guard(&m_mutex);
    *written = 0;
    // A closed buffer returns 1, with written left at 0.
    if (m_closed)
        return 1;
    // Null data or a non-positive length takes nothing, yet still returns 0.
    if (data && length > 0) {
        m_bytes.insert(m_bytes.end(), data, data + length);
        *written = length;
    }
    return 0;
}

void StreamLockBuffer::close()
{
    QMutexLocker guard(&m_mutex);
    m_closed = true;
}

bool StreamLockBuffer::isClosed()
{
    QMutexLocker guard(&m_mutex);
    return m_closed;
}

int StreamLockBuffer::read(std::vector<char>& out, unsigned maxBytes, int* count)
{
    QMutexLocker guard(&m_mutex);
    *count = 0;
    const std::size_t taken = std::min<std::size_t>(maxBytes, m_bytes.size());
    if (taken == 0)
        return 0;
    // out is replaced, not appended to. For example, reading 3 of 5 waiting bytes leaves 2 for the
    // next read.
    out.assign(m_bytes.begin(), m_bytes.begin() + static_cast<std::ptrdiff_t>(taken));
    m_bytes.erase(m_bytes.begin(), m_bytes.begin() + static_cast<std::ptrdiff_t>(taken));
    *count = static_cast<int>(taken);
    return 0;
}

void StreamLockBuffer::clear()
{
    QMutexLocker guard(&m_mutex);
    m_bytes.clear();
}

void StreamLockBuffer::reset()
{
    QMutexLocker guard(&m_mutex);
    m_bytes.clear();
    m_closed = false;
}

std::size_t StreamLockBuffer::size()
{
    QMutexLocker guard(&m_mutex);
    return m_bytes.size();
}

} // namespace Kelvra
