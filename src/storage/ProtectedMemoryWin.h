// The platform's memory protection, found at run time: values are encrypted in place, padded to whole
// blocks, readable only by this process.
#pragma once

#include <cstdint>

#include <QByteArray>
#include <boost/shared_ptr.hpp>

#include "platform/win/WinCrypt.h"

namespace Kelvra {

class ProtectedMemoryWin {
public:
    virtual ~ProtectedMemoryWin() = default;

    // Pads to whole blocks first; false when the platform's functions are missing or fail.
    bool protectData(QByteArray& buffer);
    // The padding stays; the caller cuts the value to its saved size.
    bool unprotectData(QByteArray& buffer);

    std::uint32_t blockSize() const { return m_blockSize; }

protected:
    explicit ProtectedMemoryWin(std::uint32_t blockSize = 1)
        : m_blockSize(blockSize)
    {
    }

    virtual bool lazyInitialization() = 0;
    virtual bool protect(QByteArray& buffer) = 0;
    virtual bool unprotect(QByteArray& buffer) = 0;

private:
    const std::uint32_t m_blockSize;
};

class ProtectedMemoryWinPostXP : public ProtectedMemoryWin {
public:
    ProtectedMemoryWinPostXP()
        : ProtectedMemoryWin(CRYPTPROTECTMEMORY_BLOCK_SIZE)
    {
    }

protected:
    bool lazyInitialization() override;
    bool protect(QByteArray& buffer) override;
    bool unprotect(QByteArray& buffer) override;

private:
    CryptProtectMemoryFunction m_protectFunction = nullptr;
    CryptProtectMemoryFunction m_unprotectFunction = nullptr;
};

class ProtectedMemoryWinXP : public ProtectedMemoryWin {
public:
    ProtectedMemoryWinXP()
        : ProtectedMemoryWin(CRYPTPROTECTMEMORY_BLOCK_SIZE)
    {
    }

protected:
    bool lazyInitialization() override;
    bool protect(QByteArray& buffer) override;
    bool unprotect(QByteArray& buffer) override;

private:
    RtlEncryptMemoryFunction m_protectFunction = nullptr;
    RtlEncryptMemoryFunction m_unprotectFunction = nullptr;
};

// The variant of the running system: the older functions on XP, the newer ones elsewhere.
boost::shared_ptr<ProtectedMemoryWin> makeProtectedMemoryWin();

// A stored value: its size as saved and its protected (padded) bytes, wiped when the entry goes.
struct ProtectedEntry {
    ProtectedEntry() = default;
    ProtectedEntry(std::int32_t size, QByteArray bytes)
        : savedSize(size)
        , data(std::move(bytes))
    {
    }
    ProtectedEntry(const ProtectedEntry&) = delete;
    ProtectedEntry& operator=(const ProtectedEntry&) = delete;
    ProtectedEntry(ProtectedEntry&& other) noexcept
        : savedSize(other.savedSize)
        , data(std::move(other.data))
    {
    }
    ProtectedEntry& operator=(ProtectedEntry&& other) noexcept;
    ~ProtectedEntry();

    std::int32_t savedSize = 0;
    QByteArray data;
};

} // namespace Kelvra
