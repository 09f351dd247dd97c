/*
 * Reads, writes, tests for and deletes one value under a key of HKEY_CURRENT_USER per call,
 * through the wide Win32 registry functions. Each public function logs its call at INFO and opens
 * or creates the key with only the access it needs. It then hands the handle to OpenKey, so the
 * key is closed on every return after that point. Any failing status is logged under one category
 * with the value name, and the function answers empty or false. Success is logged at TRACE, except
 * for a delete, which is logged at INFO.
 */
#include "native/Util/WindowsRegistry.h"

#include <vector>

#include "native/Util/Logging.h"
#include "platform/win/WinRegistry.h"

namespace Kelvra {
namespace WindowsRegistry {

// Joined from three literals into one path below a hive, with the trailing backslash kept as part
// of the value.
const QString programKey = QStringLiteral("SOFTWARE\\Orvane\\") + QStringLiteral("Orvane Music") + QStringLiteral("\\");

namespace {

const char* const windowsRegistryCategory = "WindowsRegistryAccess";

// The registry calls take null-terminated UTF-16. Most call sites use c_str() of this temporary
// within a single call expression, while readRegistryValue keeps a named copy for both of its
// queries.
std::u16string wide(const QString& text)
{
    return text.toStdU16String();
}

// Runs from OpenKey's destructor, so a failed close reaches no caller; it is only logged with its
// status.
void closeRegistryKey(HKEY key)
{
    const LONG status = RegCloseKey(key);
    if (status != ERROR_SUCCESS)
        KELVRA_LOG(Logging::ERROR, windowsRegistryCategory, "registryKeyCloseFailed").field("status", static_cast<int>(status));
}

// Closes the key on every path out of an operation.
class OpenKey {
public:
    // Takes over a handle that is already open and closes it when the scope ends.
    explicit OpenKey(HKEY key)
        : m_key(key)
    {
    }
    ~OpenKey()
    {
        // A null handle is skipped, so RegCloseKey is never given one.
        if (m_key)
            closeRegistryKey(m_key);
    }
    HKEY get() const { return m_key; }

private:
    HKEY m_key;
};

// Logs the value name, not the key path, with the Win32 status as an int, under the function name
// the caller passes.
void logFailure(const QString& function, const char* event, const QString& valueKey, LONG status)
{
    KELVRA_LOG_IN(function, Logging::ERROR, windowsRegistryCategory, event)
        .field("key", valueKey)
        .field("status", static_cast<int>(status));
}

void logInvalidHandle(const QString& function, const char* event, const QString& valueKey)
{
    KELVRA_LOG_IN(function, Logging::ERROR, windowsRegistryCategory, event).field("key", valueKey);
}

} // namespace

// Two-pass read. The first query passes no buffer and gets only the value's size in bytes. The
// second fills a buffer of that size. For example, a 16-byte value yields size 16, then 16 bytes
// are copied into the result.
QByteArray readRegistryValue(const QString& regKey, const QString& valueKey)
{
    KELVRA_LOG(Logging::INFO, windowsRegistryCategory, "readRegistryValue").field("regKey", regKey).field("valueKey", valueKey);
    HKEY handle = nullptr;
    const LONG openStatus = RegOpenKeyExW(HKEY_CURRENT_USER, wide(regKey).c_str(), 0, KEY_READ, &handle);
    if (openStatus != ERROR_SUCCESS) {
        logFailure(KELVRA_FUNCTION, "openRegistryKeyForReadFailed", valueKey, openStatus);
        return {};
    }
    // The open reported success, but a null handle is still refused before it reaches OpenKey and
    // the queries.
    if (!handle) {
        logInvalidHandle(KELVRA_FUNCTION, "invalidReadRegistryKeyHandle", valueKey);
        return {};
    }
    const OpenKey key(handle);
    const std::u16string name = wide(valueKey);
    DWORD size = 0;
    // With a null data pointer, RegQueryValueExW writes only the value's size in bytes into size;
    // the value type is not asked for.
    LONG status = RegQueryValueExW(key.get(), name.c_str(), nullptr, nullptr, nullptr, &size);
    if (status != ERROR_SUCCESS) {
        logFailure(KELVRA_FUNCTION, "readRegistryKeyQueryFailed", valueKey, status);
        return {};
    }
    // A zero-length value is logged as an error and answered like a missing one, so callers cannot
    // tell the two apart.
    if (size == 0) {
        KELVRA_LOG(Logging::ERROR, windowsRegistryCategory, "readRegistryKeyInvalidSize")
            .field("key", valueKey)
            .field("status", 0)
            .field("size", 0);
        return {};
    }
    std::vector<BYTE> buffer(size);
    // size goes in as the buffer size and comes back as the bytes written. If the value grew
    // between the two queries, this call fails and the read answers empty.
    status = RegQueryValueExW(key.get(), name.c_str(), nullptr, nullptr, buffer.data(), &size);
    if (status != ERROR_SUCCESS) {
        KELVRA_LOG(Logging::ERROR, windowsRegistryCategory, "readRegistryKeyReadFailed")
            .field("key", valueKey)
            .field("status", static_cast<int>(status))
            .field("size", static_cast<uint>(size));
        return {};
    }
    KELVRA_LOG(Logging::TRACE, windowsRegistryCategory, "")
        << "readRegistryKeySuccessful, key: " << valueKey << ", status: " << 0 << ", size: " << size;
    // The stored bytes are returned as they are, whatever the value's registry type; the length is
    // the size the second query reported.
    return QByteArray(reinterpret_cast<const char*>(buffer.data()), static_cast<int>(size));
}

bool writeRegistryValue(const QString& regKey, const QString& valueKey, const QByteArray& value)
{
    // The values written here include protected credentials: the log gets their length, never their bytes.
    KELVRA_LOG(Logging::INFO, windowsRegistryCategory, "writeRegistryValue")
        .field("regKey", regKey)
        .field("valueKey", valueKey)
        .field("valueLength", value.size());
    HKEY handle = nullptr;
    // Opens the key or creates it non-volatile, so it persists after a restart; only write access
    // is asked for.
    const LONG openStatus = RegCreateKeyExW(HKEY_CURRENT_USER, wide(regKey).c_str(), 0, nullptr,
        REG_OPTION_NON_VOLATILE, KEY_WRITE, nullptr, &handle, nullptr);
    if (openStatus != ERROR_SUCCESS) {
        logFailure(KELVRA_FUNCTION, "openRegistryKeyForWriteFailed", valueKey, openStatus);
        return false;
    }
    if (!handle) {
        logInvalidHandle(KELVRA_FUNCTION, "invalidWriteRegistryKeyHandle", valueKey);
        return false;
    }
    const OpenKey key(handle);
    // An empty QByteArray stores a zero-length binary value, which readRegistryValue later reports
    // as a failure through its size check.
    const LONG status = RegSetValueExW(key.get(), wide(valueKey).c_str(), 0, REG_BINARY,
        reinterpret_cast<const BYTE*>(value.constData()), static_cast<DWORD>(value.size()));
    if (status != ERROR_SUCCESS) {
        logFailure(KELVRA_FUNCTION, "writeRegistryKeyFailed", valueKey, status);
        return false;
    }
    KELVRA_LOG(Logging::TRACE, windowsRegistryCategory, "") << "writeRegistryKeySuccessful, key: " << valueKey << ", status: " << 0;
    return true;
}

// Opens the key with query access only. A size-only query then succeeds for any existing value, an
// empty one included. A missing key or a missing value both answer false.
bool hasRegistryValue(const QString& regKey, const QString& valueKey)
{
    KELVRA_LOG(Logging::INFO, windowsRegistryCategory, "hasRegistryValue").field("regKey", regKey).field("valueKey", valueKey);
    HKEY handle = nullptr;
    const LONG openStatus = RegOpenKeyExW(HKEY_CURRENT_USER, wide(regKey).c_str(), 0, KEY_QUERY_VALUE, &handle);
    if (openStatus != ERROR_SUCCESS) {
        logFailure(KELVRA_FUNCTION, "openRegistryKeyForDoesExistFailed", valueKey, openStatus);
        return false;
    }
    if (!handle) {
        logInvalidHandle(KELVRA_FUNCTION, "invalidDoesExistRegistryKeyHandle", valueKey);
        return false;
    }
    const OpenKey key(handle);
    DWORD size = 0;
    const LONG status = RegQueryValueExW(key.get(), wide(valueKey).c_str(), nullptr, nullptr, nullptr, &size);
    if (status != ERROR_SUCCESS) {
        logFailure(KELVRA_FUNCTION, "doesRegistryKeyExistQueryFailed", valueKey, status);
        return false;
    }
    KELVRA_LOG(Logging::TRACE, windowsRegistryCategory, "")
        << "readRegistryKeySuccessful, key: " << valueKey << ", status: " << 0 << ", size: " << size;
    return true;
}

// Opens the key with KEY_SET_VALUE, the access RegDeleteValueW needs. Only the value is removed
// and the key stays. Deleting a value that does not exist fails, with its status logged.
bool deleteRegistryValue(const QString& regKey, const QString& valueKey)
{
    KELVRA_LOG(Logging::INFO, windowsRegistryCategory, "deleteRegistryValue").field("regKey", regKey).field("valueKey", valueKey);
    HKEY handle = nullptr;
    const LONG openStatus = RegOpenKeyExW(HKEY_CURRENT_USER, wide(regKey).c_str(), 0, KEY_SET_VALUE, &handle);
    if (openStatus != ERROR_SUCCESS) {
        logFailure(KELVRA_FUNCTION, "openRegistryKeyForDeleteFailed", valueKey, openStatus);
        return false;
    }
    if (!handle) {
        logInvalidHandle(KELVRA_FUNCTION, "invalidDeleteRegistryKeyHandle", valueKey);
        return false;
    }
    const OpenKey key(handle);
    const LONG status = RegDeleteValueW(key.get(), wide(valueKey).c_str());
    if (status != ERROR_SUCCESS) {
        logFailure(KELVRA_FUNCTION, "deleteRegistryKeyFailed", valueKey, status);
        return false;
    }
    KELVRA_LOG(Logging::INFO, windowsRegistryCategory, "deleteRegistryKeySuccessful").field("key", valueKey).field("status", 0);
    return true;
}

} // namespace WindowsRegistry
} // namespace Kelvra
