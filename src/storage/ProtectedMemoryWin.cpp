/*
 * Encrypts and decrypts byte arrays in place with the platform's memory protection, whose
 * functions are looked up at run time. The base's protectData and unprotectData resolve the
 * functions through the variant's lazyInitialization, then call its protect or unprotect.
 * protectData first pads the value to whole blocks. makeProtectedMemoryWin picks the crypt32
 * variant or the Advapi32 one, and ProtectedEntry wipes its bytes whenever they are replaced or
 * destroyed.
 */
#include "storage/ProtectedMemoryWin.h"

#include <boost/make_shared.hpp>

#include "native/Util/Logging.h"
#include "native/Util/WindowsVersionUtil.h"
#include "platform/win/WinUser.h"
#include "storage/SecureStorage.h"

namespace Kelvra {

bool ProtectedMemoryWin::protectData(QByteArray& buffer)
{
    if (!lazyInitialization())
        return false;
    const auto size = static_cast<std::uint32_t>(buffer.size());
    // With blocks of 16, a 5-byte value gives slop 5 and padding 11, appending bytes 0–4, 0–4 and
    // 0 for 16 bytes in all. An empty value has slop 0 and gets no padding.
    const std::uint32_t slop = size % m_blockSize;
    KELVRA_LOG(Logging::TRACE, "ProtectedMemoryWin", "")
        << "ProtectedValue size: " << size << ", slopBytes size: " << slop;
    if (slop != 0) {
        // Padding repeats the value's own bytes (never read back); a value shorter than its padding
        // is repeated as often as needed.
        const std::uint32_t padding = m_blockSize - slop;
        buffer.reserve(static_cast<int>(size + padding));
        for (std::uint32_t index = 0; index < padding; ++index)
            buffer.append(buffer.at(static_cast<int>(index % size)));
    }
    if (protect(buffer))
        return true;
    KELVRA_LOG(Logging::ERROR, "ProtectedMemoryWin", "winProtectDataFailed");
    return false;
}

bool ProtectedMemoryWin::unprotectData(QByteArray& buffer)
{
    if (!lazyInitialization())
        return false;
    if (unprotect(buffer))
        return true;
    KELVRA_LOG(Logging::ERROR, "ProtectedMemoryWin", "winUnprotectDataFailed");
    return false;
}

namespace {

// The record names the initialisation that looked for the function.
template <typename Function>
bool findFunction(HMODULE module, const char* name, const QString& caller, const char* protectedMemoryWinCategory,
                  const char* missingEvent, Function& function)
{
    // A null export is logged at INFO with the last system error, and the function returns false.
    function = reinterpret_cast<Function>(GetProcAddress(module, name));
    if (!function)
        KELVRA_LOG_IN(caller, Logging::INFO, protectedMemoryWinCategory, missingEvent).field("error", static_cast<uint>(GetLastError()));
    return function != nullptr;
}

} // namespace

bool ProtectedMemoryWinPostXP::lazyInitialization()
{
    const char* protectedMemoryWinCategory = "ProtectedMemoryWinPostXP";
    // Both pointers set means an earlier call succeeded. Otherwise the library is loaded and the
    // lookup repeated on every call.
    if (m_protectFunction && m_unprotectFunction)
        return true;
    HMODULE module = LoadLibraryW(u"crypt32");
    if (!module) {
        KELVRA_LOG(Logging::INFO, protectedMemoryWinCategory, "noCrypt32Lib").field("error", static_cast<uint>(GetLastError()));
        return false;
    }
    const QString caller = KELVRA_FUNCTION;
    // Unprotect is looked up first, and protect only if unprotect was found. A missing protect
    // clears the found unprotect, so both pointers end up set together or both null.
    if (findFunction(module, "CryptUnprotectMemory", caller, protectedMemoryWinCategory, "noCryptUnprotectMemory", m_unprotectFunction)
        && !findFunction(module, "CryptProtectMemory", caller, protectedMemoryWinCategory, "noCryptProtectMemory", m_protectFunction))
        m_unprotectFunction = nullptr;
    return m_protectFunction && m_unprotectFunction;
}

bool ProtectedMemoryWinPostXP::protect(QByteArray& buffer)
{
    if (!lazyInitialization())
        return false;
    // detach gives the array its own storage, so in-place encryption cannot change another
    // QByteArray that shares the bytes.
    buffer.detach();
    if (m_protectFunction(buffer.data(), static_cast<DWORD>(buffer.size()), CRYPTPROTECTMEMORY_SAME_PROCESS))
        return true;
    KELVRA_LOG(Logging::ERROR, "ProtectedMemoryWinPostXP", "cryptProtectMemoryFailed")
        .field("code", static_cast<uint>(GetLastError()));
    return false;
}

bool ProtectedMemoryWinPostXP::unprotect(QByteArray& buffer)
{
    if (!lazyInitialization())
        return false;
    buffer.detach();
    if (m_unprotectFunction(buffer.data(), static_cast<DWORD>(buffer.size()), CRYPTPROTECTMEMORY_SAME_PROCESS))
        return true;
    KELVRA_LOG(Logging::ERROR, "ProtectedMemoryWinPostXP", "cryptUnprotectMemoryFailed")
        .field("code", static_cast<uint>(GetLastError()));
    return false;
}

bool ProtectedMemoryWinXP::lazyInitialization()
{
    const char* protectedMemoryWinCategory = "ProtectedMemoryWinXP";
    if (m_protectFunction && m_unprotectFunction)
        return true;
    HMODULE module = LoadLibraryW(u"Advapi32");
    if (!module) {
        KELVRA_LOG(Logging::INFO, protectedMemoryWinCategory, "noAdvapi32Lib").field("error", static_cast<uint>(GetLastError()));
        return false;
    }
    const QString caller = KELVRA_FUNCTION;
    // The same lookup in the other order: protect first, and a missing unprotect clears it.
    if (findFunction(module, "SystemFunction040", caller, protectedMemoryWinCategory, "noRtlEncryptMemory", m_protectFunction)
        && !findFunction(module, "SystemFunction041", caller, protectedMemoryWinCategory, "noRtlDecryptMemory", m_unprotectFunction))
        m_protectFunction = nullptr;
    return m_protectFunction && m_unprotectFunction;
}

bool ProtectedMemoryWinXP::protect(QByteArray& buffer)
{
    if (!lazyInitialization())
        return false;
    buffer.detach();
    const NTSTATUS status = m_protectFunction(buffer.data(), static_cast<ULONG>(buffer.size()), 0);
    // NTSTATUS values of zero or above mean success.
    if (status >= 0)
        return true;
    KELVRA_LOG(Logging::ERROR, "ProtectedMemoryWinXP", "winXPEncryptMemFailed").field("code", static_cast<int>(status));
    return false;
}

bool ProtectedMemoryWinXP::unprotect(QByteArray& buffer)
{
    if (!lazyInitialization())
        return false;
    buffer.detach();
    const NTSTATUS status = m_unprotectFunction(buffer.data(), static_cast<ULONG>(buffer.size()), 0);
    if (status >= 0)
        return true;
    KELVRA_LOG(Logging::ERROR, "ProtectedMemoryWinXP", "winXPDecryptMemFailed").field("code", static_cast<int>(status));
    return false;
}

boost::shared_ptr<ProtectedMemoryWin> makeProtectedMemoryWin()
{
    // Only an exact match with XP gets the older variant.
    if (WindowsVersionUtil::getCurrentWindowsVersion() == WindowsVersionUtil::WindowsXP)
        return boost::make_shared<ProtectedMemoryWinXP>();
    return boost::make_shared<ProtectedMemoryWinPostXP>();
}

ProtectedEntry& ProtectedEntry::operator=(ProtectedEntry&& other) noexcept
{
    // The self-check stops a self-move from wiping the data it would keep. Otherwise the old bytes
    // are wiped before the other entry's bytes are taken.
    if (this != &other) {
        Util::secureRelease(data);
        savedSize = other.savedSize;
        data = std::move(other.data);
    }
    return *this;
}

ProtectedEntry::~ProtectedEntry()
{
    Util::secureRelease(data);
}

} // namespace Kelvra
