/*
 * Models the registry over two stores. The current-user store lives in a text file under the user
 * config folder; each call re-reads it, and each change rewrites it whole under a file lock. The
 * machine store is built once in memory from the CPU speed and the machine id and changes only
 * through the WinStandIn setters. Keys are found by canonical path and values by lower-cased name,
 * while each keeps the spelling it was stored with. Handles are heap RegistryKey objects counted
 * until RegCloseKey; the two roots are static objects that open and create accept as parents but
 * value calls refuse. Each call takes its fault switch before touching a store.
 */
#include "platform/win/WinRegistry.h"
#include "platform/win/WinRegistryStore.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <stdexcept>

#include "native/Util/Strings.h"
#include "platform/win/WinDamage.h"
#include "platform/win/WinFaults.h"

// A handle's state: machine picks the store, path is the key's canonical path, and access is
// checked by RegSetValueExW and RegDeleteValueW.
struct RegistryKey {
    bool machine;
    std::u16string path; // canonical: lower-case, no trailing separator
    REGSAM access;
};

namespace {

// The roots' access fields are never consulted. RegOpenKeyExW checks the access it is asked for,
// and value calls refuse roots outright.
RegistryKey currentUserRoot{false, u"", KEY_READ | KEY_WRITE};
RegistryKey localMachineRoot{true, u"", KEY_READ};
// Raised by newHandle and lowered by RegCloseKey; openRegistryHandles reads it.
std::atomic<int> openHandles{0};

using Value = WinStandIn::RegistryStoreValue;
using Key = WinStandIn::RegistryStoreKey;
using Store = WinStandIn::RegistryStore; // by canonical path

// Only ASCII letters are folded, so names differing in non-ASCII case stay distinct.
std::u16string lowered(std::u16string text)
{
    for (char16_t& c : text) {
        if (c >= u'A' && c <= u'Z')
            c = static_cast<char16_t>(c - u'A' + u'a');
    }
    return text;
}

// Trims any number of backslashes at both ends; doubled separators inside the path are kept. For
// example, "\\Software\\X\\\\" becomes "software\\x".
std::u16string canonical(const std::u16string& path)
{
    std::u16string trimmed = path;
    while (!trimmed.empty() && trimmed.back() == u'\\')
        trimmed.pop_back();
    while (!trimmed.empty() && trimmed.front() == u'\\')
        trimmed.erase(0, 1);
    return lowered(trimmed);
}

// Expects a parent that is already canonical. With parent "software", child "\\App\\" gives
// "software\\app", and an empty child gives the parent itself.
std::u16string joined(const std::u16string& parent, const std::u16string& child)
{
    const std::u16string tail = canonical(child);
    if (parent.empty())
        return tail;
    return tail.empty() ? parent : parent + u"\\" + tail;
}

// ---- The user store on disk

std::string hexOf(const std::string& bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (const unsigned char c : bytes) {
        out.push_back(digits[c >> 4]);
        out.push_back(digits[c & 15]);
    }
    // An empty byte string is written as "-", so no field is ever empty and the whitespace-split
    // fields of a line stay aligned when read back.
    return out.empty() ? "-" : out;
}

// Accepts lower case only, matching hexOf's output. A line with upper-case digits therefore counts
// as damaged.
int hexDigit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

// The bytes of text written by hexOf; throws std::invalid_argument for anything else.
std::string fromHex(const std::string& hex)
{
    std::string out;
    if (hex == "-")
        return out;
    // An odd length or empty text cannot be hexOf's output, so it throws.
    if (hex.empty() || hex.size() % 2 != 0)
        throw std::invalid_argument("not hexadecimal text");
    for (std::size_t i = 0; i < hex.size(); i += 2) {
        const int high = hexDigit(hex[i]);
        const int low = hexDigit(hex[i + 1]);
        if (high < 0 || low < 0)
            throw std::invalid_argument("not hexadecimal text");
        out.push_back(static_cast<char>(high << 4 | low));
    }
    return out;
}

std::string utf8(const std::u16string& text)
{
    return Foundation::toUtf8(text);
}

std::u16string wide(const std::string& text)
{
    return Foundation::toWide(text);
}

std::string configFolder()
{
    return WinStandIn::userConfigFolder();
}

// Holds the store's lock file for one operation.
class StoreLock {
public:
    // Creates the config folder, ignoring errors, and takes an flock on a file beside the registry
    // file: shared for readers, exclusive for writers. If the open fails, the operation runs
    // without a lock. Closing the descriptor in the destructor releases the lock.
    explicit StoreLock(bool exclusive)
    {
        ::mkdir(configFolder().c_str(), 0700);
        m_fd = ::open((WinStandIn::userRegistryFile() + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (m_fd >= 0)
            ::flock(m_fd, exclusive ? LOCK_EX : LOCK_SH);
    }
    ~StoreLock()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }

private:
    int m_fd = -1;
};

// Set when the file last read was damaged or unreadable: the next save keeps it aside rather than
// replacing it. Damage is reported once until then.
std::atomic<bool> storeFileDamaged{false};
std::atomic<bool> storeDamageReported{false};

// Only the first call reports, because the exchange keeps storeDamageReported set until the next
// save clears it.
void noteDamagedStore(const std::string& what)
{
    storeFileDamaged = true;
    if (!storeDamageReported.exchange(true))
        WinStandIn::reportDamage(WinStandIn::userRegistryFile() + ": " + what);
}

// A missing file is simply an empty store. A file that exists but cannot be opened is noted as
// damaged, so the next save keeps it aside.
Store loadUserStore()
{
    const std::string file = WinStandIn::userRegistryFile();
    std::ifstream in(file);
    if (!in) {
        struct stat info { };
        if (::stat(file.c_str(), &info) == 0)
            noteDamagedStore("the registry store cannot be read");
        return Store();
    }
    int damagedLines = 0;
    Store store = WinStandIn::parseRegistryStore(in, damagedLines);
    if (damagedLines > 0)
        noteDamagedStore("the registry store has " + std::to_string(damagedLines) + " damaged lines, skipped");
    return store;
}

// Writes the whole store to a temporary file, then renames it over the real one, so readers under
// the lock see either the old file or the new one in full. A failed write returns false and leaves
// the old file untouched.
bool saveUserStore(const Store& store)
{
    const std::string file = WinStandIn::userRegistryFile();
    const std::string temp = file + ".tmp";
    {
        std::ofstream out(temp, std::ios::trunc);
        WinStandIn::writeRegistryStore(store, out);
        out.flush();
        if (!out)
            return false;
    }
    ::chmod(temp.c_str(), 0600);
    // A file last read as damaged is set aside before the rename replaces it, and damage reporting
    // is re-armed.
    if (storeFileDamaged.exchange(false)) {
        WinStandIn::setAside(file, "the damaged registry store is replaced by its readable part");
        storeDamageReported = false;
    }
    return std::rename(temp.c_str(), file.c_str()) == 0;
}

} // namespace

namespace WinStandIn {

// Reads lines of the form "key PATH" or "value NAME TYPE DATA", with hexadecimal fields and a
// decimal TYPE. Repeated key lines for one canonical path merge, and the later spelling wins. A
// repeated value name keeps the later value.
RegistryStore parseRegistryStore(std::istream& in, int& damagedLines)
{
    RegistryStore store;
    std::string line;
    RegistryStoreKey* current = nullptr;
    damagedLines = 0;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string kind;
        fields >> kind;
        try {
            if (kind == "key") {
                // The values under a damaged key line belong to no key read so far.
                current = nullptr;
                std::string path;
                fields >> path;
                const std::u16string display = wide(fromHex(path));
                // The key is filed under its canonical path but keeps its spelling as written for
                // display and for saving.
                current = &store[canonical(display)];
                current->path = display;
            } else if (kind == "value" && !current) {
                ++damagedLines; // its key line was damaged
            } else if (kind == "value") {
                std::string name, data;
                DWORD type = REG_NONE;
                if (!(fields >> name >> type >> data))
                    throw std::invalid_argument("value line cut short");
                RegistryStoreValue value;
                value.name = wide(fromHex(name));
                value.type = type;
                const std::string bytes = fromHex(data);
                value.data.assign(bytes.begin(), bytes.end());
                current->values[lowered(value.name)] = value;
            } else if (!kind.empty()) {
                // Blank lines have an empty kind and are skipped without counting as damage.
                throw std::invalid_argument("unknown line");
            }
        } catch (...) {
            // A damaged line is skipped; the rest of the store stays readable.
            ++damagedLines;
        }
    }
    return store;
}

// Writes in map order, keys by canonical path and values by lower-cased name. A value with empty
// name, type 4 and bytes 01 00 is written as "value - 4 0100".
void writeRegistryStore(const RegistryStore& store, std::ostream& out)
{
    for (const auto& entry : store) {
        out << "key " << hexOf(utf8(entry.second.path)) << "\n";
        for (const auto& value : entry.second.values) {
            out << "value " << hexOf(utf8(value.second.name)) << " " << value.second.type << " "
                << hexOf(std::string(value.second.data.begin(), value.second.data.end())) << "\n";
        }
    }
}

RegistryStore parseRegistryStore(const std::string& text, int& damagedLines)
{
    std::istringstream in(text);
    return parseRegistryStore(in, damagedLines);
}

} // namespace WinStandIn

namespace {

// ---- The machine store, seeded once

std::mutex machineMutex;

// Gives an empty string when the file is missing or empty.
std::string readFirstLine(const char* path)
{
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    return line;
}

// An existing key keeps the spelling it was first stored with, and a value of the same name, in
// any case, is replaced.
void putValue(
    Store& store, const std::u16string& path, const std::u16string& name, DWORD type, const std::vector<BYTE>& data)
{
    Key& key = store[canonical(path)];
    if (key.path.empty())
        key.path = path;
    key.values[lowered(name)] = Value{name, type, data};
}

// Encodes UTF-16 little-endian with a two-byte terminator. For example, "ab" becomes 61 00 62 00
// 00 00, six bytes.
std::vector<BYTE> stringData(const std::u16string& text)
{
    std::vector<BYTE> data;
    for (const char16_t unit : text) {
        data.push_back(static_cast<BYTE>(unit & 0xFF));
        data.push_back(static_cast<BYTE>(unit >> 8));
    }
    data.push_back(0);
    data.push_back(0);
    return data;
}

// Only the first "cpu MHz" line is used, rounded to a whole number. For example, " 2399.998" gives
// 2400, stored little-endian as 60 09 00 00. Without such a line, no speed value is stored.
void seedMachine(Store& store)
{
    std::ifstream cpuinfo("/proc/cpuinfo");
    std::string line;
    while (std::getline(cpuinfo, line)) {
        if (line.rfind("cpu MHz", 0) != 0)
            continue;
        const auto colon = line.find(':');
        if (colon == std::string::npos)
            break;
        const DWORD mhz = static_cast<DWORD>(std::lround(std::atof(line.c_str() + colon + 1)));
        putValue(store, u"HARDWARE\\DESCRIPTION\\System\\CentralProcessor\\0", u"~MHz", REG_DWORD,
            {static_cast<BYTE>(mhz), static_cast<BYTE>(mhz >> 8), static_cast<BYTE>(mhz >> 16),
                static_cast<BYTE>(mhz >> 24)});
        break;
    }
    const std::string id = readFirstLine("/etc/machine-id");
    // Only a 32-character id is used, split 8-4-4-4-12 with dashes; any other length stores no
    // value.
    if (id.size() == 32) {
        const std::string guid = id.substr(0, 8) + "-" + id.substr(8, 4) + "-" + id.substr(12, 4) + "-"
            + id.substr(16, 4) + "-" + id.substr(20);
        putValue(store, u"SOFTWARE\\Microsoft\\Cryptography", u"MachineGuid", REG_SZ, stringData(wide(guid)));
    }
    // Created empty so that the key can be opened even though it holds no values here.
    store[canonical(u"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion")].path
        = u"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion";
}

// Seeded on first use through a function-local static, which is initialised once even with several
// threads. The store is never freed, and every other access holds machineMutex.
Store& machineStore()
{
    static Store* store = [] {
        auto* seeded = new Store;
        seedMachine(*seeded);
        return seeded;
    }();
    return *store;
}

// ---- Shared helpers

bool keyExists(const Store& store, const std::u16string& path)
{
    // The empty path is the root, which always exists.
    if (path.empty())
        return true;
    if (store.count(path))
        return true;
    // A key also exists when a stored key lies below it. Paths starting with "path\\" sort
    // together, so lower_bound lands on the first of them if there is one. For example, a store
    // holding only "software\\app\\sub" makes "software\\app" exist.
    const std::u16string prefix = path + u"\\";
    const auto next = store.lower_bound(prefix);
    return next != store.end() && next->first.compare(0, prefix.size(), prefix) == 0;
}

LONG fault(const char* call)
{
    return static_cast<LONG>(WinStandIn::takeFault(call));
}

HKEY newHandle(bool machine, const std::u16string& path, REGSAM access)
{
    ++openHandles;
    return new RegistryKey{machine, path, access};
}

bool isRoot(HKEY key)
{
    return key == HKEY_CURRENT_USER || key == HKEY_LOCAL_MACHINE;
}

// The value's bytes in the form the caller asked for.
std::vector<BYTE> presented(const Value& value, bool narrow)
{
    // Narrow callers get REG_SZ text as one byte per UTF-16 unit, stopping at the first zero unit
    // and always terminated. A unit of 0x80 or above becomes '?', so "é" comes out as "?\0". Other
    // types, and wide callers, get the raw bytes.
    if (!narrow || value.type != REG_SZ)
        return value.data;
    std::vector<BYTE> text;
    for (std::size_t i = 0; i + 1 < value.data.size(); i += 2) {
        const char16_t unit = static_cast<char16_t>(value.data[i] | (value.data[i + 1] << 8));
        if (unit == 0)
            break;
        text.push_back(unit < 0x80 ? static_cast<BYTE>(unit) : '?');
    }
    text.push_back(0);
    return text;
}

// Follows the usual size protocol. With no size pointer, a data buffer gives
// ERROR_INVALID_PARAMETER. With no buffer, *size reports the bytes needed. With a buffer that is
// too small, *size gets the need and ERROR_MORE_DATA is returned. The type is written in every
// case where the value is found.
LONG queryValue(HKEY key, const std::u16string& name, LPDWORD type, LPBYTE data, LPDWORD size, bool narrow)
{
    if (!key || isRoot(key))
        return ERROR_INVALID_HANDLE;
    if (const LONG error = fault(narrow ? "RegQueryValueExA" : "RegQueryValueExW"))
        return error;
    Value found;
    bool present = false;
    // The value is copied out because the user store is a temporary, gone once the lock scope
    // ends.
    auto look = [&](const Store& store) {
        const auto k = store.find(key->path);
        if (k == store.end())
            return;
        const auto v = k->second.values.find(lowered(name));
        if (v != k->second.values.end()) {
            found = v->second;
            present = true;
        }
    };
    if (key->machine) {
        std::lock_guard<std::mutex> guard(machineMutex);
        look(machineStore());
    } else {
        // The user store is re-read from the file under a shared lock on every query, so changes
        // from other processes show up at once.
        StoreLock lock(false);
        look(loadUserStore());
    }
    if (!present)
        return ERROR_FILE_NOT_FOUND;
    const std::vector<BYTE> bytes = presented(found, narrow);
    if (type)
        *type = found.type;
    if (!size)
        return data ? ERROR_INVALID_PARAMETER : ERROR_SUCCESS;
    const DWORD needed = static_cast<DWORD>(bytes.size());
    if (data && *size < needed) {
        *size = needed;
        return ERROR_MORE_DATA;
    }
    if (data && needed)
        std::memcpy(data, bytes.data(), needed);
    *size = needed;
    return ERROR_SUCCESS;
}

} // namespace

HKEY const HKEY_CURRENT_USER = &currentUserRoot;
HKEY const HKEY_LOCAL_MACHINE = &localMachineRoot;

// The root may be a root or any open handle, since the path is joined onto root->path. Existence
// is checked before access, so a missing machine key gives ERROR_FILE_NOT_FOUND, not
// ERROR_ACCESS_DENIED.
LONG RegOpenKeyExW(HKEY root, LPCWSTR subKey, DWORD, REGSAM access, PHKEY result)
{
    if (!result || !root)
        return ERROR_INVALID_PARAMETER;
    *result = nullptr;
    if (const LONG error = fault("RegOpenKeyExW"))
        return error;
    const std::u16string path = joined(root->path, subKey ? subKey : u"");
    bool exists;
    if (root->machine) {
        std::lock_guard<std::mutex> guard(machineMutex);
        exists = keyExists(machineStore(), path);
    } else {
        StoreLock lock(false);
        exists = keyExists(loadUserStore(), path);
    }
    if (!exists)
        return ERROR_FILE_NOT_FOUND;
    if (root->machine && (access & (KEY_SET_VALUE | KEY_CREATE_SUB_KEY)))
        return ERROR_ACCESS_DENIED;
    *result = newHandle(root->machine, path, access);
    return ERROR_SUCCESS;
}

// Only a user key that does not yet exist is written, as a single entry; its parents then exist
// through keyExists' prefix rule. A key that already exists, even one implied only by a key below
// it, causes no save.
LONG RegCreateKeyExW(
    HKEY root, LPCWSTR subKey, DWORD, LPWSTR, DWORD, REGSAM access, LPVOID, PHKEY result, LPDWORD disposition)
{
    if (!result || !root)
        return ERROR_INVALID_PARAMETER;
    *result = nullptr;
    if (const LONG error = fault("RegCreateKeyExW"))
        return error;
    if (root->machine)
        return ERROR_ACCESS_DENIED;
    const std::u16string display = subKey ? subKey : u"";
    const std::u16string path = joined(root->path, display);
    StoreLock lock(true);
    Store store = loadUserStore();
    const bool existed = keyExists(store, path);
    if (!existed) {
        // The new entry's path field is set to the canonical path, so a created key is saved in
        // lower case.
        Key& key = store[path];
        key.path = path;
        if (!saveUserStore(store))
            return ERROR_ACCESS_DENIED;
    }
    if (disposition)
        *disposition = existed ? 2 : 1; // REG_OPENED_EXISTING_KEY : REG_CREATED_NEW_KEY
    *result = newHandle(false, path, access);
    return ERROR_SUCCESS;
}

LONG RegQueryValueExW(HKEY key, LPCWSTR name, LPDWORD, LPDWORD type, LPBYTE data, LPDWORD size)
{
    return queryValue(key, name ? name : u"", type, data, size, false);
}

// The narrow name is converted from UTF-8 and matched like a wide one; only REG_SZ data is
// narrowed on the way out.
LONG RegQueryValueExA(HKEY key, const char* name, LPDWORD, LPDWORD type, LPBYTE data, LPDWORD size)
{
    return queryValue(key, wide(name ? name : ""), type, data, size, true);
}

LONG RegSetValueExW(HKEY key, LPCWSTR name, DWORD, DWORD type, const BYTE* data, DWORD size)
{
    if (!key || isRoot(key))
        return ERROR_INVALID_HANDLE;
    if (const LONG error = fault("RegSetValueExW"))
        return error;
    if (key->machine || !(key->access & KEY_SET_VALUE))
        return ERROR_ACCESS_DENIED;
    StoreLock lock(true);
    Store store = loadUserStore();
    Key& target = store[key->path];
    if (target.path.empty())
        target.path = key->path;
    const std::u16string valueName = name ? name : u"";
    // A null data pointer stores no bytes, whatever the size. The key entry is made here if the
    // handle's key only existed through a key below it.
    target.values[lowered(valueName)] = Value{valueName, type, std::vector<BYTE>(data, data + (data ? size : 0))};
    return saveUserStore(store) ? ERROR_SUCCESS : ERROR_ACCESS_DENIED;
}

LONG RegDeleteValueW(HKEY key, LPCWSTR name)
{
    if (!key || isRoot(key))
        return ERROR_INVALID_HANDLE;
    if (const LONG error = fault("RegDeleteValueW"))
        return error;
    if (key->machine || !(key->access & KEY_SET_VALUE))
        return ERROR_ACCESS_DENIED;
    StoreLock lock(true);
    Store store = loadUserStore();
    const auto k = store.find(key->path);
    // A missing key or value returns ERROR_FILE_NOT_FOUND without rewriting the file.
    if (k == store.end() || k->second.values.erase(lowered(name ? name : u"")) == 0)
        return ERROR_FILE_NOT_FOUND;
    return saveUserStore(store) ? ERROR_SUCCESS : ERROR_ACCESS_DENIED;
}

LONG RegCloseKey(HKEY key)
{
    if (!key || isRoot(key))
        return ERROR_INVALID_HANDLE;
    // Even when an armed fault is returned, the handle is freed and no longer counted.
    const LONG error = fault("RegCloseKey");
    --openHandles;
    delete key;
    return error;
}

namespace WinStandIn {

int openRegistryHandles()
{
    return openHandles.load();
}

void setMachineValue(
    const std::u16string& keyPath, const std::u16string& name, DWORD type, const std::vector<BYTE>& data)
{
    // machineStore seeds the store first if this is its first use, so seeded values can be
    // overwritten here.
    std::lock_guard<std::mutex> guard(machineMutex);
    putValue(machineStore(), keyPath, name, type, data);
}

void removeMachineValue(const std::u16string& keyPath, const std::u16string& name)
{
    // Only the value is removed; the key entry stays, so the key still opens.
    std::lock_guard<std::mutex> guard(machineMutex);
    const auto k = machineStore().find(canonical(keyPath));
    if (k != machineStore().end())
        k->second.values.erase(lowered(name));
}

std::string userRegistryFile()
{
    return configFolder() + "/registry";
}

} // namespace WinStandIn

namespace WinStandIn {

// Uses XDG_CONFIG_HOME when it is set and non-empty. Otherwise it uses HOME's .config folder, or a
// folder relative to the working directory when HOME is unset.
std::string userConfigFolder()
{
    if (const char* config = std::getenv("XDG_CONFIG_HOME"); config && *config)
        return std::string(config) + "/Orvane";
    const char* home = std::getenv("HOME");
    return std::string(home ? home : ".") + "/.config/Orvane";
}

} // namespace WinStandIn
