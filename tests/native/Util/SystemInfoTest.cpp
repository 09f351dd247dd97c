/*
 * Tests the Windows system-information queries and the device id built from them, driving the
 * platform calls through WinStandIn, which seeds registry values, the BIOS serial and other
 * machine facts and makes named calls fail once or always. Every log write goes through
 * CaptureLogger into a shared Capture, which parses each line back into level, category, event,
 * fields and message so tests can check the records a failure produces. A table of failure cases
 * arms faults for each row, makes one query, and compares both the fallback result and the exact
 * sequence of structured records. Device-id tests recompute the expected SHA-1 digest from the
 * same properties and the digest suffix, check that the id is computed once per process even under
 * concurrent first calls, and fork children to compare ids of differently seeded machines.
 */
#include "native/Util/SystemInfo.h"

#include <gtest/gtest.h>

#include <QByteArray>
#include <QCryptographicHash>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "native/Util/DeviceIdDigest.h"
#include "native/Util/Logging.h"
#include "platform/win/WinFaults.h"
#include "platform/win/WinFile.h"
#include "platform/win/WinRegistry.h"
#include "platform/win/WinSystemInfo.h"
#include "support/LogCapture.h"

namespace {

using TestSupport::asFieldValue;

namespace SystemInfo = Orvane::SystemInfo;

// Category that every SystemInfo line carries; structured() and plain() filter on it by default,
// so lines of other categories never reach the checks.
const std::string systemInfoCategory = "SystemInfoWin";

// ---- Log capture

// One written line, parsed back into its parts.
struct Entry {
    // Set only when the line matched the structured pattern; a line matching neither pattern keeps
    // false and empty parts, with only line filled.
    bool structured = false;
    std::string level;  // the letter ("E") of a structured line, the name ("INFO") of a plain one
    // For plain lines this is the word after "in", which the plain pattern takes as the category.
    std::string category;
    // Event name of a structured record, the token after the category; empty for plain lines.
    std::string event;
    std::map<std::string, std::string> fields;  // structured lines only, values as escaped
    std::string function;                       // structured: escaped; plain: as written
    // Text after the "Comment In Log:" marker for structured lines, or after " :" for plain ones.
    std::string message;
    // Whole raw line, kept for SCOPED_TRACE output and for searching raw property values anywhere
    // in the log.
    std::string line;
};

Entry parseLine(const std::string& line)
{
    // A structured line is a twelve-digit timestamp split by a colon, a word beginning with
    // Kelvra, a level letter D, I, W or E, then category, event and the rest, separated by " : ".
    static const std::regex structured(R"(^\d{6}:\d{6} Kelvra\S+ : ([DIWE]) (\S+) : (\S+) : (.*)$)");
    // A plain line names the level in full and the category after "in"; the line number, the
    // function and the message are each optional, so a line with no message still matches and
    // leaves message empty.
    static const std::regex plain(
        R"(^\d{6}:\d{6} +\S+ (TRACE|DEBUG|INFO|WARNING|ERROR) in (\S*)(?: line \d+)?(?:, function (\S+))? :(?: (.*))?$)");
    Entry entry;
    entry.line = line;
    std::smatch match;
    if (std::regex_match(line, match, structured)) {
        entry.structured = true;
        entry.level = match[1];
        entry.category = match[2];
        entry.event = match[3];
        std::string rest = match[4];
        // A rest that begins with the line number or the comment marker has no field list; any
        // other rest starts with pairs up to the first " : ".
        if (rest.compare(0, 5, "line ") != 0 && rest.compare(0, 15, "Comment In Log:") != 0) {
            const auto end = rest.find(" : ");
            const std::string list = rest.substr(0, end);
            // With no " : " after the list the whole rest was fields, so nothing is left for the
            // message.
            rest = end == std::string::npos ? std::string() : rest.substr(end + 3);
            // Walks the " , "-separated pairs; the last pair runs to the end of the list.
            for (std::size_t start = 0;;) {
                const auto comma = list.find(" , ", start);
                const std::string pair = list.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
                const auto equals = pair.find(" = ");
                // A pair without " = " is dropped, so a malformed piece adds no field; a repeated
                // key keeps its last value.
                if (equals != std::string::npos)
                    entry.fields[pair.substr(0, equals)] = pair.substr(equals + 3);
                if (comma == std::string::npos)
                    break;
                // Skips the three characters of the " , " separator.
                start = comma + 3;
            }
        }
        // Removes only a leading "line N, ", so a later "line" inside the message text stays.
        static const std::regex lineNumber(R"(^line \d+, )");
        rest = std::regex_replace(rest, lineNumber, "", std::regex_constants::format_first_only);
        // The marker includes five trailing spaces and must match exactly, or the message stays
        // empty.
        const std::string comment = "Comment In Log:     ";
        if (rest.compare(0, comment.size(), comment) == 0)
            entry.message = rest.substr(comment.size());
        // The function of a structured record comes from its function field, so it stays in the
        // escaped form that tests compare with asFieldValue.
        const auto function = entry.fields.find("function");
        if (function != entry.fields.end())
            entry.function = function->second;
    } else if (std::regex_match(line, match, plain)) {
        // Capture groups are level name, category, function and message; an optional group that
        // did not take part gives an empty string.
        entry.level = match[1];
        entry.category = match[2];
        entry.function = match[3];
        entry.message = match[4];
    }
    return entry;
}

// What the sink saw. A trigger arms a fault the moment a given record is written, which reaches the
// second of two calls of the same name (the retry in the 64-bit registry view).
class Capture {
public:
    // Splits one write into lines and parses each before taking the mutex, so the lock covers only
    // the append and the trigger scan; empty lines, such as the one after a trailing newline, are
    // skipped.
    void add(const std::string& text)
    {
        std::vector<Entry> added;
        for (std::size_t start = 0; start < text.size();) {
            auto end = text.find('\n', start);
            if (end == std::string::npos)
                end = text.size();
            if (end > start)
                added.push_back(parseLine(text.substr(start, end - start)));
            // For "a\nb\n" the loop parses a and b, then start passes the size, so no empty entry
            // is made.
            start = end + 1;
        }
        // Actions are collected here and run after the lock is released, so an action that itself
        // wrote to the log would not relock the non-recursive mutex.
        std::vector<std::function<void()>> fired;
        {
            std::lock_guard<std::mutex> guard(m_mutex);
            for (const Entry& entry : added) {
                m_entries.push_back(entry);
                // Each trigger whose event matches fires and is erased, so it acts once; several
                // triggers on one event all fire, in the order they were armed.
                for (auto trigger = m_triggers.begin(); trigger != m_triggers.end();) {
                    if (trigger->first == entry.event) {
                        fired.push_back(trigger->second);
                        // erase returns the following element, so the loop neither skips nor
                        // rereads one.
                        trigger = m_triggers.erase(trigger);
                    } else {
                        ++trigger;
                    }
                }
            }
        }
        for (const auto& action : fired)
            action();
    }

    // Returns a copy made under the lock, so callers can iterate while other threads keep logging.
    std::vector<Entry> entries() const
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        return m_entries;
    }

    // Structured records of one category, in the order written.
    std::vector<Entry> structured(const std::string& inCategory = systemInfoCategory) const
    {
        std::vector<Entry> found;
        for (const Entry& entry : entries()) {
            if (entry.structured && entry.category == inCategory)
                found.push_back(entry);
        }
        return found;
    }

    // Plain lines of one category; the device-id messages are checked through this.
    std::vector<Entry> plain(const std::string& inCategory = systemInfoCategory) const
    {
        std::vector<Entry> found;
        for (const Entry& entry : entries()) {
            if (!entry.structured && entry.category == inCategory)
                found.push_back(entry);
        }
        return found;
    }

    // Drops the seen lines but keeps armed triggers, so a test can empty the log right before the
    // call it wants to inspect.
    void clear()
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        m_entries.clear();
    }

    // Arms WinStandIn::failNext(call, error) to run when a record with the given event is written,
    // so a fault hits a later call of that name instead of the first one.
    void armOn(const std::string& event, const std::string& call, std::uint32_t error)
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        m_triggers.emplace_back(event, [call, error] { WinStandIn::failNext(call, error); });
    }

private:
    // Mutable so the const readers can lock it; add can run on several threads at once, as in the
    // concurrent device-id test.
    mutable std::mutex m_mutex;
    std::vector<Entry> m_entries;
    // Pending triggers as event name and action; each is removed once it fires.
    std::vector<std::pair<std::string, std::function<void()>>> m_triggers;
};

// Logger that hands every write to a Capture and ignores file handling; the fixture installs it so
// all log output of a test lands in that test's capture.
class CaptureLogger : public Kelvra::Logger {
public:
    explicit CaptureLogger(std::shared_ptr<Capture> capture)
        : m_capture(std::move(capture))
    {
    }
    void attach(std::stringstream&) override { }
    void stop() override { }
    void write(const std::string& text) override { m_capture->add(text); }
    void startNewLogFile() override { }

private:
    // Shared with the fixture, which keeps reading the Capture after the logger itself is handed
    // to Logging.
    std::shared_ptr<Capture> m_capture;
};

// Expected field text for a COM result, built with the same asFieldValue escaping that parsed
// field values keep.
std::string comText(std::uint32_t result)
{
    return asFieldValue(WinStandIn::comErrorText(static_cast<HRESULT>(result)));
}

// Expected field text for a system error code, escaped the same way as comText.
std::string systemText(std::uint32_t error)
{
    return asFieldValue(FormatSystemMessage(error));
}

// ---- Machine facts the tests control

const std::u16string licenceKey = u"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion";
const std::u16string guidKey = u"SOFTWARE\\Microsoft\\Cryptography";
const std::u16string cpuKey = u"HARDWARE\\DESCRIPTION\\System\\CentralProcessor\\0";
// MachineGuid seeded in the registry; a successful GUID query returns it unchanged.
const std::string seededGuid = "6f1c2a7e-0b3d-4e59-9a21-c4d8e7f01234";
const std::string seededBios = "BIOS-SN-7731-QX";
// Licence fallback: 164 zero bytes as hex, so 328 '0' characters.
const std::string zeroLicence(328, '0');

// Deterministic licence bytes: byte i is (i * 37 + seed) mod 256, so seed 11 gives 0x0B, 0x30,
// 0x55, and seed 12 starts with 0x0C instead.
std::vector<BYTE> licenceBytes(std::size_t count, unsigned seed)
{
    std::vector<BYTE> bytes(count);
    for (std::size_t i = 0; i < count; ++i)
        bytes[i] = static_cast<BYTE>((i * 37 + seed) & 0xFF);
    return bytes;
}

// Upper-case hex, two characters per byte, the form the licence query returns; 164 bytes give 328
// characters.
std::string upperHex(const std::vector<BYTE>& bytes)
{
    return QByteArray(reinterpret_cast<const char*>(bytes.data()), static_cast<int>(bytes.size()))
        .toHex()
        .toUpper()
        .toStdString();
}

// Encodes ASCII as the UTF-16LE bytes of a registry string with a two-byte terminator: "ab"
// becomes 61 00 62 00 00 00.
std::vector<BYTE> registryString(const std::string& ascii)
{
    std::vector<BYTE> data;
    for (const char c : ascii) {
        data.push_back(static_cast<BYTE>(c));
        data.push_back(0);
    }
    data.push_back(0);
    data.push_back(0);
    return data;
}

// Puts the readable values every test starts from: a 164-byte licence, the machine GUID, the CPU
// speed and a present BIOS serial.
void seedMachine()
{
    WinStandIn::setMachineValue(licenceKey, u"DigitalProductId", REG_BINARY, licenceBytes(164, 11));
    WinStandIn::setMachineValue(guidKey, u"MachineGuid", REG_SZ, registryString(seededGuid));
    // The DWORD is written low byte first, 0x60 then 0x09, forming 0x0960.
    WinStandIn::setMachineValue(cpuKey, u"~MHz", REG_DWORD, {0x60, 0x09, 0x00, 0x00});  // 2400
    WinStandIn::setBiosSerial(seededBios, true);
}

// Host name read directly through gethostname, which getHostname is expected to match; the buffer
// is zeroed and one byte held back, so the name always ends in a terminator.
std::string hostName()
{
    char name[256] = {};
    ::gethostname(name, sizeof name - 1);
    return name;
}

// Lower-case SHA-1 hex of raw bytes, matching the per-property digests that generateDeviceId logs.
std::string sha1Hex(const std::string& bytes)
{
    return QCryptographicHash::hash(QByteArray(bytes.data(), static_cast<int>(bytes.size())), QCryptographicHash::Sha1)
        .toHex()
        .toStdString();
}

class SystemInfoTest : public ::testing::Test {
protected:
    // Faults are cleared before seeding so no fault left armed hits the seed itself; trace level
    // lets the DEBUG start line through, and each test gets a fresh Capture and logger.
    void SetUp() override
    {
        WinStandIn::clearFaults();
        seedMachine();
        Kelvra::Logging::instance().setMinLogLevel("trace");
        capture = std::make_shared<Capture>();
        Kelvra::Logging::instance().setLogger(std::make_unique<CaptureLogger>(capture));
    }
    // Clears faults again so a failAlways from one test does not reach the next.
    void TearDown() override { WinStandIn::clearFaults(); }

    std::shared_ptr<Capture> capture;
};

// ---- Every failure of the failure table

struct Field {
    std::string key;
    // The record passes if its value equals any one of these, which lets a row accept either
    // security return code.
    std::vector<std::string> accepted;  // any of these values
};

struct Record {
    // Level letter as the structured line shows it: D, I, W or E.
    char level;
    std::string event;
    std::string function;  // qualified, as the code spells it
    // Expected fields besides function; the record must carry exactly these keys plus function.
    std::vector<Field> fields;
    std::string message;   // only checked when not empty
};

struct FailureCase {
    std::string name;
    // Arms the row's faults before its call; it gets the Capture so it can also set event
    // triggers.
    std::function<void(Capture&)> arm;
    // Runs the query and turns its result into text, so numeric queries compare as strings.
    std::function<std::string()> call;
    // Expected return value, the fallback that the failing path gives.
    std::string result;
    std::vector<Record> records;  // the category's structured records of the call, in order
};

// Names the row in test listings instead of dumping its bytes.
void PrintTo(const FailureCase& row, std::ostream* out)
{
    *out << row.name;
}

// Function names as the records spell them before escaping; checks pass them through asFieldValue
// before comparing.
const std::string initializeCom = "`anonymous-namespace'::InitializeCom";
const std::string getWbemService = "`anonymous-namespace'::GetWbemService";
const std::string queryValue = "`anonymous-namespace'::QueryValue";
const std::string biosFunction = "Orvane::SystemInfo::getBIOSSerialNumber";

// The security step of a working COM start-up: the first call of a process succeeds, later ones are
// too late; both end in the same warning.
Record securityWarning()
{
    // Accepting both codes keeps a row independent of whether an earlier call in the process
    // already set up security.
    return {'W', "systemInfoInitializeSecurityAlreadyCalled", initializeCom,
            {{"returnCode", {comText(0), comText(0x80010119u)}}}, ""};
}

// Decimal text of a numeric result, so fallbacks like -1 and 0 compare as strings.
std::string number(std::int64_t value)
{
    return std::to_string(value);
}

// Builds one row per failure path; each arms a fault, names the call to make and lists the
// structured records expected, in order.
std::vector<FailureCase> failureCases()
{
    // One-shot fault: the named call fails once with the given code, and later calls of that name
    // behave normally.
    const auto fail = [](const char* call, std::uint32_t error) {
        return [call, error](Capture&) { WinStandIn::failNext(call, error); };
    };
    const auto bios = [] { return SystemInfo::getBIOSSerialNumber(); };
    const auto guid = [] { return SystemInfo::getMachineGUID(); };
    const auto licence = [] { return SystemInfo::getWindowsLicense(); };
    const auto sid = [] { return SystemInfo::getMachineSID(); };
    const std::string sidFunction = "Orvane::SystemInfo::getMachineSID";
    const std::string guidFunction = "Orvane::SystemInfo::getMachineGUID";
    const std::string licenceFunction = "Orvane::SystemInfo::getWindowsLicense";
    // errorCode as a plain decimal number, the form the registry, socket and system paths log.
    const auto code = [](std::uint32_t error) { return Field{"errorCode", {std::to_string(error)}}; };
    // errorCode in the COM text form that the WMI paths log.
    const auto comCode = [](std::uint32_t result) { return Field{"errorCode", {comText(result)}}; };
    // error as the system message text of a code, logged next to errorCode by some paths.
    const auto error = [](std::uint32_t value) { return Field{"error", {systemText(value)}}; };

    // HRESULT values that rows inject and then expect back in the errorCode field.
    const std::uint32_t changedMode = 0x80010106u;
    const std::uint32_t unspecified = 0x80004005u;
    const std::uint32_t classNotRegistered = 0x80040154u;
    const std::uint32_t invalidNamespace = 0x8004100Eu;
    const std::uint32_t accessDenied = 0x80070005u;
    const std::uint32_t invalidQuery = 0x80041017u;
    const std::uint32_t timedOut = 0x80043001u;
    const std::uint32_t notFound = 0x80041002u;

    // Where COM starts, the security warning leads the list; rows that fail before that step, like
    // CoInitializeExFails, have none. The helper's own failure record comes first, then the
    // caller's, which repeats the same code.
    return {
        {"CoInitializeExFails", fail("CoInitializeEx", changedMode), bios, "failed initializing COM",
         {{'E', "systemInfoInitializeComFailed", initializeCom, {comCode(changedMode)}, ""},
          {'E', "getBIOSSNComInitFailed", biosFunction, {comCode(changedMode)}, ""}}},
        {"CoInitializeSecurityTooLate", fail("CoInitializeSecurity", 0x80010119u), bios, seededBios,
         {{'W', "systemInfoInitializeSecurityAlreadyCalled", initializeCom, {{"returnCode", {comText(0x80010119u)}}},
           ""}}},
        {"CoInitializeSecurityFails", fail("CoInitializeSecurity", unspecified), bios, "failed initializing COM",
         {{'E', "systemInfoInitializeSecurityFailed", initializeCom, {comCode(unspecified)}, ""},
          {'E', "getBIOSSNComInitFailed", biosFunction, {comCode(unspecified)}, ""}}},
        {"CreateLocatorFails", fail("WbemCreateLocator", classNotRegistered), bios, "failed GetWbemService",
         {securityWarning(),
          {'E', "createWMIComInterfaceFailed", getWbemService, {comCode(classNotRegistered)}, ""},
          {'E', "getBIOSSNGetWbemServiceFailed", biosFunction, {comCode(classNotRegistered)}, ""}}},
        {"ConnectServerFails", fail("WbemConnectServer", invalidNamespace), bios, "failed GetWbemService",
         {securityWarning(),
          {'E', "connectToWMIFailed", getWbemService, {comCode(invalidNamespace)}, ""},
          {'E', "getBIOSSNGetWbemServiceFailed", biosFunction, {comCode(invalidNamespace)}, ""}}},
        {"SetProxyBlanketFails", fail("WbemSetProxyBlanket", accessDenied), bios, "failed GetWbemService",
         {securityWarning(),
          {'E', "setProxyBlanketFailed", getWbemService, {comCode(accessDenied)}, ""},
          {'E', "getBIOSSNGetWbemServiceFailed", biosFunction, {comCode(accessDenied)}, ""}}},
        {"ExecQueryFails", fail("WbemExecQuery", invalidQuery), bios, "failed query",
         {securityWarning(),
          {'E', "iWbemServicesQueryFailed", queryValue, {comCode(invalidQuery)}, ""},
          {'E', "getBIOSSNQueryBIOSFailed", biosFunction, {comCode(invalidQuery)}, ""}}},
        // A failed step of the enumeration ends the query as a success that copied nothing.
        {"EnumeratorNextFails", fail("WbemNext", timedOut), bios, "",
         {securityWarning(), {'E', "iWbemServicesQueryEnumeratorNextFailed", queryValue, {comCode(timedOut)}, ""}}},
        {"ObjectGetFails", fail("WbemGet", notFound), bios, "failed query",
         {securityWarning(),
          {'E', "iWbemServicesQueryObjectGetFailed", queryValue, {comCode(notFound)}, ""},
          {'E', "getBIOSSNQueryBIOSFailed", biosFunction, {comCode(notFound)}, ""}}},
        {"QueryThrows", fail("WbemGet.throw", 1), bios, "failed query",
         {securityWarning(),
          {'E', "iWbemServicesQueryProcessingFailed", queryValue, {}, "Failure: WMI object went away"},
          {'E', "getBIOSSNQueryBIOSFailed", biosFunction, {comCode(unspecified)}, ""}}},

        {"CpuSpeedOpenFails", fail("RegOpenKeyExW", ERROR_FILE_NOT_FOUND),
         [] { return number(SystemInfo::getCPUSpeedMHz()); }, "-1",
         {{'E', "openCPUSpeedRegistryFailed", "Orvane::SystemInfo::getCPUSpeedMHz", {code(2)}, ""}}},
        {"CpuSpeedReadFails", fail("RegQueryValueExW", ERROR_ACCESS_DENIED),
         [] { return number(SystemInfo::getCPUSpeedMHz()); }, "0",
         {{'E', "readCPUSpeedRegistryFailed", "Orvane::SystemInfo::getCPUSpeedMHz", {code(5)}, ""}}},

        // A failed Winsock start does not stop the look-up.
        {"WinsockStartFails", fail("WSAStartup", 10091), [] { return SystemInfo::getHostname(); }, hostName(),
         {{'E', "wsaStartupFailed", "Orvane::SystemInfo::getHostname", {code(10091)}, ""}}},
        {"GetHostNameFails", fail("gethostname", 10093), [] { return SystemInfo::getHostname(); },
         "getHostname error: 10093",
         {{'E', "getHostNameFailed", "Orvane::SystemInfo::getHostname", {code(10093)}, ""}}},

        {"MemoryStatusFails", fail("GlobalMemoryStatusEx", ERROR_NOT_ENOUGH_MEMORY),
         [] { return number(SystemInfo::getMBytesRAM()); }, "-1",
         {{'E', "getRamSizeFailed", "Orvane::SystemInfo::getMBytesRAM", {code(8), error(8)}, ""}}},

        {"MachineGuidFirstOpenFails", fail("RegOpenKeyExW", ERROR_FILE_NOT_FOUND), guid, "",
         {{'W', "initialOpenOfMachineGUIDRegistryFailed", guidFunction, {code(2)}, ""}}},
        // The retry in the 64-bit view reads the value.
        {"MachineGuidFirstReadFails", fail("RegQueryValueExA", ERROR_ACCESS_DENIED), guid, seededGuid,
         {{'W', "initialReadOfMachineGUIDRegistryFailed", guidFunction, {code(5)}, ""}}},
        {"MachineGuidSecondOpenFails",
         [](Capture& capture) {
             // The first read in the first view fails with ERROR_ACCESS_DENIED, which writes the
             // warning record.
             WinStandIn::failNext("RegQueryValueExA", ERROR_ACCESS_DENIED);
             // That warning arms the next RegOpenKeyExW to fail, which is the retry's open, so
             // only the second open fails and its error record follows the warning.
             capture.armOn("initialReadOfMachineGUIDRegistryFailed", "RegOpenKeyExW", ERROR_FILE_NOT_FOUND);
         },
         guid, "",
         {{'W', "initialReadOfMachineGUIDRegistryFailed", guidFunction, {code(5)}, ""},
          {'E', "openOfMachineGUIDRegistryFailed", guidFunction, {code(2)}, ""}}},
        {"MachineGuidSecondReadFails", [](Capture&) { WinStandIn::failAlways("RegQueryValueExA", ERROR_ACCESS_DENIED); },
         guid, "",
         {{'W', "initialReadOfMachineGUIDRegistryFailed", guidFunction, {code(5)}, ""},
          {'E', "readOfMachineGUIDRegistryFailed", guidFunction, {code(5)}, ""}}},
        {"MachineGuidMissingInBothViews",
         [](Capture&) { WinStandIn::removeMachineValue(u"SOFTWARE\\Microsoft\\Cryptography", u"MachineGuid"); }, guid,
         "",
         {{'W', "initialReadOfMachineGUIDRegistryFailed", guidFunction, {code(2)}, ""},
          {'E', "readOfMachineGUIDRegistryFailed", guidFunction, {code(2)}, ""}}},

        {"ComputerNameFails", fail("GetComputerNameW", ERROR_ACCESS_DENIED), sid, "Error retrieving computer name: 5",
         {{'E', "getComputerNameFailed", sidFunction, {code(5), error(5)}, ""}}},
        {"SidSizeFails", fail("LookupAccountNameW.size", 1332), sid, "Error retrieving SID size: 1332",
         {{'E', "getAccountNameSizeFailed", sidFunction, {code(1332), error(1332)}, ""}}},
        {"SidLookupFails", fail("LookupAccountNameW", 1332), sid, "Error retrieving SID: 1332",
         {{'E', "getAccountNameFailed", sidFunction, {code(1332), error(1332)}, ""}}},
        {"SidConversionFails", fail("ConvertSidToStringSidW", ERROR_NOT_ENOUGH_MEMORY), sid,
         "Error converting SID to string: 8",
         {{'E', "convertAccountNameSidToStringFailed", sidFunction, {code(8), error(8)}, ""}}},

        {"VolumeInformationFails", fail("GetVolumeInformationW", ERROR_PATH_NOT_FOUND),
         [] { return std::to_string(SystemInfo::getVolumeId()); }, "3556551442",
         {{'E', "getVolumeInformationFailed", "Orvane::SystemInfo::getVolumeId", {code(3), error(3)}, ""}}},

        {"LicenceFirstOpenFails", fail("RegOpenKeyExW", ERROR_FILE_NOT_FOUND), licence, zeroLicence,
         {{'W', "initialOpenOfProductIdRegistryFailed", licenceFunction, {code(2)}, ""}}},
        {"LicenceFirstReadFails", fail("RegQueryValueExA", ERROR_ACCESS_DENIED), licence,
         upperHex(licenceBytes(164, 11)),
         {{'W', "initialReadOfProductIdRegistryFailed", licenceFunction, {code(5)}, ""}}},
        {"LicenceSecondOpenFails",
         [](Capture& capture) {
             // Same two-step arming as for the GUID: the first read fails, then its warning arms a
             // failure of the retry's open.
             WinStandIn::failNext("RegQueryValueExA", ERROR_ACCESS_DENIED);
             capture.armOn("initialReadOfProductIdRegistryFailed", "RegOpenKeyExW", ERROR_FILE_NOT_FOUND);
         },
         licence, zeroLicence,
         {{'W', "initialReadOfProductIdRegistryFailed", licenceFunction, {code(5)}, ""},
          {'E', "openProductIdRegistryFailed", licenceFunction, {code(2)}, ""}}},
        {"LicenceSecondReadFails", [](Capture&) { WinStandIn::failAlways("RegQueryValueExA", ERROR_ACCESS_DENIED); },
         licence, zeroLicence,
         {{'W', "initialReadOfProductIdRegistryFailed", licenceFunction, {code(5)}, ""},
          {'E', "readProductIdRegistryFailed", licenceFunction, {code(5)}, ""}}},
        {"LicenceMissingInBothViews",
         [](Capture&) {
             // With the value removed, both views report ERROR_FILE_NOT_FOUND, logged as code 2 in
             // the warning and the error alike.
             WinStandIn::removeMachineValue(u"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion", u"DigitalProductId");
         },
         licence, zeroLicence,
         {{'W', "initialReadOfProductIdRegistryFailed", licenceFunction, {code(2)}, ""},
          {'E', "readProductIdRegistryFailed", licenceFunction, {code(2)}, ""}}},
    };
}

// Fixture for the failure table: the usual seeding and capture, plus one FailureCase row as
// parameter.
class SystemInfoFailureTest : public SystemInfoTest, public ::testing::WithParamInterface<FailureCase> {
};

TEST_P(SystemInfoFailureTest, LogsTheFailureAndReturnsItsFallback)
{
    const FailureCase& row = GetParam();
    // Arming happens after SetUp cleared faults and seeded the machine, so only this row's faults
    // are live.
    row.arm(*capture);

    EXPECT_EQ(row.call(), row.result);

    // Only structured records of the SystemInfo category count, in written order.
    const std::vector<Entry> records = capture->structured();
    std::vector<std::string> events;
    for (const Entry& entry : records)
        events.push_back(entry.event);
    std::vector<std::string> expectedEvents;
    for (const Record& record : row.records)
        expectedEvents.push_back(record.event);
    // Comparing the event lists first, with ASSERT, stops the test before the index loop could
    // read past row.records.
    ASSERT_EQ(events, expectedEvents);

    for (std::size_t i = 0; i < records.size(); ++i) {
        const Entry& entry = records[i];
        const Record& expected = row.records[i];
        SCOPED_TRACE(entry.line);
        EXPECT_EQ(entry.level, std::string(1, expected.level));
        EXPECT_EQ(entry.function, asFieldValue(expected.function));
        std::set<std::string> keys;
        for (const auto& field : entry.fields)
            keys.insert(field.first);
        // Every record carries a function field, so it is expected on top of the row's own keys.
        std::set<std::string> expectedKeys{"function"};
        for (const Field& field : expected.fields) {
            expectedKeys.insert(field.key);
            const auto found = entry.fields.find(field.key);
            ASSERT_NE(found, entry.fields.end()) << field.key;
            // The value must be one of the accepted texts.
            EXPECT_NE(std::find(field.accepted.begin(), field.accepted.end(), found->second), field.accepted.end())
                << field.key << " = " << found->second;
        }
        // Exact key sets: an extra or a missing field fails the record.
        EXPECT_EQ(keys, expectedKeys);
        if (!expected.message.empty()) {
            EXPECT_EQ(entry.message, expected.message);
        }
    }
}

// Rows are named by their name member, which is why those names use only letters and digits.
INSTANTIATE_TEST_SUITE_P(FailureTable, SystemInfoFailureTest, ::testing::ValuesIn(failureCases()),
                         [](const ::testing::TestParamInfo<FailureCase>& info) { return info.param.name; });

// ---- The single facts

TEST_F(SystemInfoTest, SecurityStepWarnsOnTheFirstCallAndWhenTooLate)
{
    // Two calls in one test, each going through the COM set-up.
    EXPECT_EQ(SystemInfo::getBIOSSerialNumber(), seededBios);
    EXPECT_EQ(SystemInfo::getBIOSSerialNumber(), seededBios);

    const std::vector<Entry> records = capture->structured();
    ASSERT_EQ(records.size(), 2u);
    for (const Entry& entry : records) {
        EXPECT_EQ(entry.event, "systemInfoInitializeSecurityAlreadyCalled");
        EXPECT_EQ(entry.level, "W");
        EXPECT_EQ(entry.function, asFieldValue(initializeCom));
    }
    // The first warning carries success and the second the too-late code.
    EXPECT_EQ(records[0].fields.at("returnCode"), comText(0));
    EXPECT_EQ(records[1].fields.at("returnCode"), comText(0x80010119u));
}

struct BiosCase {
    const char* name;
    std::string serial;
    // False means the query finds no string value at all, which differs from an empty string.
    bool present;
    std::string expected;
};

TEST_F(SystemInfoTest, BiosSerialIsTheFirstStringValueNarrowedAndCut)
{
    // Each row reseeds the serial and clears the capture, so the one record checked is that of
    // this call; a 300-character serial comes back cut to 254.
    const BiosCase cases[] = {
        {"a string serial", "SN-0042", true, "SN-0042"},
        // No string value is not a failure: the serial is just empty.
        {"no string value", "", false, ""},
        {"an empty string", "", true, ""},
        {"longer than the buffer", std::string(300, 'x'), true, std::string(254, 'x')},
        // U+0141 keeps its low byte, 0x41.
        {"a unit above Latin-1", "\xC5\x81", true, "A"},
    };
    for (const BiosCase& row : cases) {
        SCOPED_TRACE(row.name);
        WinStandIn::setBiosSerial(row.serial, row.present);
        capture->clear();
        EXPECT_EQ(SystemInfo::getBIOSSerialNumber(), row.expected);
        const std::vector<Entry> records = capture->structured();
        // Exactly one record, the security warning: an empty or absent serial logs no failure.
        ASSERT_EQ(records.size(), 1u);
        EXPECT_EQ(records[0].event, "systemInfoInitializeSecurityAlreadyCalled");
    }
}

TEST_F(SystemInfoTest, CpuTypeNamesTheProcessorArchitecture)
{
    // Only 9, 6 and 0 have names; every other architecture value, up to 0xFFFF, gives an empty
    // string.
    const std::pair<std::uint16_t, const char*> cases[] = {
        {9, "x64"}, {6, "Intel Itanium"}, {0, "x86"}, {5, ""}, {12, ""}, {1, ""}, {0xFFFF, ""},
    };
    for (const auto& [architecture, expected] : cases) {
        WinStandIn::setProcessorArchitecture(architecture);
        EXPECT_EQ(SystemInfo::getCPUType(), expected) << "architecture " << architecture;
    }
}

TEST_F(SystemInfoTest, MegabytesOfRamAreTheTotalShiftedAndCutTo32Bits)
{
    // Total bytes are shifted right by 20 and cut to 32 bits: 8589934592 gives 8192, 8589934591
    // gives 8191, 1048575 gives 0, and 2^52 plus 5 MiB gives 2^32 + 5, whose low 32 bits are 5.
    const std::pair<std::uint64_t, std::int32_t> cases[] = {
        {8589934592ull, 8192},
        {8589934591ull, 8191},
        {1048575ull, 0},
        {(1ull << 52) + 5 * 1048576ull, 5},
    };
    for (const auto& [bytes, expected] : cases) {
        WinStandIn::setTotalPhysicalMemory(bytes);
        EXPECT_EQ(SystemInfo::getMBytesRAM(), expected) << bytes << " bytes";
    }
    // Reading memory logs nothing when the call succeeds.
    EXPECT_TRUE(capture->structured().empty());
}

TEST_F(SystemInfoTest, ReadableFactsComeBackWithoutRecords)
{
    // The seeded DWORD 0x0960 comes back as 2400.
    EXPECT_EQ(SystemInfo::getCPUSpeedMHz(), 2400);
    EXPECT_EQ(SystemInfo::getHostname(), hostName());
    EXPECT_EQ(SystemInfo::getMachineGUID(), seededGuid);
    EXPECT_EQ(SystemInfo::getWindowsLicense(), upperHex(licenceBytes(164, 11)));
    // The SID only has to have the string SID shape, S-1 then dash-separated numbers, since the
    // tests do not seed its value.
    EXPECT_TRUE(std::regex_match(SystemInfo::getMachineSID(), std::regex(R"(S-1-\d+(-\d+)+)")))
        << SystemInfo::getMachineSID();
    const std::uint64_t volume = SystemInfo::getVolumeId();
    // The volume id fits in 32 bits and is the same on each call.
    EXPECT_LE(volume, 0xFFFFFFFFull);
    EXPECT_EQ(SystemInfo::getVolumeId(), volume);
    EXPECT_EQ(SystemInfo::getOSType(), "win");
    // None of these successful reads writes a structured record.
    EXPECT_TRUE(capture->structured().empty());
}

TEST_F(SystemInfoTest, LicenceIs164BytesOfUpperCaseHex)
{
    // A short value leaves the rest of the buffer as zero bytes.
    WinStandIn::setMachineValue(licenceKey, u"DigitalProductId", REG_BINARY, {0xAB, 0x01, 0xFF});
    // Three bytes read into a 164-byte buffer: 6 hex characters plus 161 zero bytes, which are 322
    // '0' characters.
    const std::string licence = SystemInfo::getWindowsLicense();
    EXPECT_EQ(licence, "AB01FF" + std::string(322, '0'));

    // A full 164-byte value gives 328 upper-case hex digits, equal to upperHex of the same bytes.
    WinStandIn::setMachineValue(licenceKey, u"DigitalProductId", REG_BINARY, licenceBytes(164, 200));
    const std::string full = SystemInfo::getWindowsLicense();
    EXPECT_EQ(full.size(), 328u);
    EXPECT_TRUE(std::regex_match(full, std::regex("[0-9A-F]{328}")));
    EXPECT_EQ(full, upperHex(licenceBytes(164, 200)));
}

// ---- The device id

struct Properties {
    // Property texts in the order idOf hashes them.
    std::string licence, guid, sid, host, bios, volume;
};

// Reads the six properties through the public queries, the volume id as decimal text.
Properties readProperties()
{
    return {SystemInfo::getWindowsLicense(), SystemInfo::getMachineGUID(),  SystemInfo::getMachineSID(),
            SystemInfo::getHostname(),       SystemInfo::getBIOSSerialNumber(), std::to_string(SystemInfo::getVolumeId())};
}

// SHA-1 over the six property texts concatenated with no separator, in the order licence, GUID,
// SID, host, BIOS, volume, then the salt; the 40 lower-case hex digits follow ORVN01, 46
// characters in all.
std::string idOf(const Properties& p, const QByteArray& salt)
{
    QCryptographicHash hash(QCryptographicHash::Sha1);
    for (const std::string* part : {&p.licence, &p.guid, &p.sid, &p.host, &p.bios, &p.volume})
        hash.addData(part->data(), static_cast<int>(part->size()));
    hash.addData(salt);
    return "ORVN01" + hash.result().toHex().toStdString();
}

using DeviceIdTest = SystemInfoTest;

TEST_F(DeviceIdTest, IsThePrefixAndFortyLowerCaseHexDigits)
{
    const std::string id = SystemInfo::generateDeviceId();
    // 6 prefix characters plus 40 hex digits.
    EXPECT_EQ(id.size(), 46u);
    EXPECT_TRUE(std::regex_match(id, std::regex("ORVN01[0-9a-f]{40}"))) << id;
}

TEST_F(DeviceIdTest, IsTheDigestOfThePropertiesInOrderAndTheSuffix)
{
    const std::string id = SystemInfo::generateDeviceId();
    const Properties properties = readProperties();
    // The suffix from DeviceIdDigest is the salt, and it must be 16 bytes.
    const QByteArray salt = Kelvra::Util::deviceIdDigestSuffix();
    ASSERT_EQ(salt.size(), 16);
    EXPECT_EQ(id, idOf(properties, salt));

    // The suffix takes part: any other one gives another id.
    QByteArray otherSalt = salt;
    // Flipping the lowest bit of the last byte gives a salt that differs in one bit only.
    otherSalt[15] = static_cast<char>(otherSalt[15] ^ 0x01);
    EXPECT_NE(id, idOf(properties, otherSalt));
}

TEST_F(DeviceIdTest, SecondCallReusesTheIdAndLogsOnlyIt)
{
    const std::string first = SystemInfo::generateDeviceId();
    // The log is emptied so the checks below see only what the second call writes.
    capture->clear();
    // Were the properties read again, these would show as failure records and change the id.
    for (const char* call : {"RegOpenKeyExW", "CoInitializeEx", "GetComputerNameW", "gethostname",
                             "GetVolumeInformationW", "WSAStartup"})
        WinStandIn::failAlways(call, ERROR_ACCESS_DENIED);

    // The same id despite the armed faults shows the properties were not read again.
    EXPECT_EQ(SystemInfo::generateDeviceId(), first);

    const std::vector<Entry> entries = capture->entries();
    // Exactly one line: the plain INFO line with the id, which every call logs.
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_FALSE(entries[0].structured);
    EXPECT_EQ(entries[0].category, systemInfoCategory);
    EXPECT_EQ(entries[0].level, "INFO");
    EXPECT_EQ(entries[0].function, "Orvane::SystemInfo::generateDeviceId");
    EXPECT_EQ(entries[0].message, "DeviceID Generated: " + first);
}

TEST_F(DeviceIdTest, LogsTheSixPropertyDigestsInOrderAndNeverTheProperties)
{
    const std::string id = SystemInfo::generateDeviceId();
    // Taken before clear, since readProperties below writes records of its own.
    const std::vector<Entry> records = capture->plain();
    const std::vector<Entry> all = capture->entries();
    capture->clear();
    // Properties read after the id in the same process, to compute the digests the log should
    // hold.
    const Properties p = readProperties();

    // Log order is licence, GUID, SID, volume, host, BIOS, unlike the hash order in idOf, where
    // host and BIOS come before volume.
    const std::pair<std::string, std::string> expected[] = {
        {"DEBUG", " Starting Device ID gen"},
        {"INFO", "Device ID - license> " + sha1Hex(p.licence)},
        {"INFO", "Device ID - machineGUID> " + sha1Hex(p.guid)},
        {"INFO", "Device ID - machineSID> " + sha1Hex(p.sid)},
        {"INFO", "Device ID Volume Id> " + sha1Hex(p.volume)},
        {"INFO", "Device ID hostname> " + sha1Hex(p.host)},
        {"INFO", "Device ID BIOSSN> " + sha1Hex(p.bios)},
        {"INFO", "DeviceID Generated: " + id},
    };
    ASSERT_EQ(records.size(), std::size(expected));
    for (std::size_t i = 0; i < records.size(); ++i) {
        SCOPED_TRACE(records[i].line);
        EXPECT_EQ(records[i].level, expected[i].first);
        EXPECT_EQ(records[i].message, expected[i].second);
        EXPECT_EQ(records[i].function, "Orvane::SystemInfo::generateDeviceId");
    }

    // Short values (a host name like "vm") could turn up inside unrelated text, so only distinctive
    // ones are looked for anywhere.
    for (const std::string* raw : {&p.licence, &p.guid, &p.sid, &p.host, &p.bios, &p.volume}) {
        if (raw->size() < 6)
            continue;
        // Searched in every captured line, of any category and form, not only the plain ones.
        for (const Entry& entry : all)
            EXPECT_EQ(entry.line.find(*raw), std::string::npos) << *raw << " in " << entry.line;
    }
}

TEST_F(DeviceIdTest, MissingLicenceInBothViewsStillGivesAnId)
{
    // Removed from the only seeded key, so both the first read and the retry fail.
    WinStandIn::removeMachineValue(licenceKey, u"DigitalProductId");

    const std::string id = SystemInfo::generateDeviceId();

    EXPECT_TRUE(std::regex_match(id, std::regex("ORVN01[0-9a-f]{40}"))) << id;
    std::vector<std::pair<std::string, std::string>> licenceRecords;
    for (const Entry& entry : capture->structured()) {
        // Keeps only records whose event names the product id.
        if (entry.event.find("ProductId") != std::string::npos)
            licenceRecords.emplace_back(entry.level, entry.event);
    }
    const std::vector<std::pair<std::string, std::string>> expected{
        {"W", "initialReadOfProductIdRegistryFailed"}, {"E", "readProductIdRegistryFailed"}};
    EXPECT_EQ(licenceRecords, expected);
    bool logged = false;
    // The licence digest logged is that of the zero fallback.
    for (const Entry& entry : capture->plain())
        logged = logged || entry.message == "Device ID - license> " + sha1Hex(zeroLicence);
    EXPECT_TRUE(logged);

    capture->clear();
    // Reading again gives the fallback, and the id matches the expected digest over it.
    Properties p = readProperties();
    EXPECT_EQ(p.licence, zeroLicence);
    EXPECT_EQ(id, idOf(p, Kelvra::Util::deviceIdDigestSuffix()));
}

TEST_F(DeviceIdTest, UnreadableVolumeTakesPartAsTheFallbackSerial)
{
    // Every volume query fails, so both the id and readProperties take the fallback serial.
    WinStandIn::failAlways("GetVolumeInformationW", ERROR_PATH_NOT_FOUND);

    const std::string id = SystemInfo::generateDeviceId();

    bool logged = false;
    // The volume digest logged is that of the fallback serial's decimal text.
    for (const Entry& entry : capture->plain())
        logged = logged || entry.message == "Device ID Volume Id> " + sha1Hex("3556551442");
    EXPECT_TRUE(logged);
    Properties p = readProperties();
    EXPECT_EQ(p.volume, "3556551442");
    EXPECT_EQ(id, idOf(p, Kelvra::Util::deviceIdDigestSuffix()));
}

TEST_F(DeviceIdTest, ConcurrentFirstCallsComputeOnceAndAgree)
{
    // Threads spin on this flag so all eight call generateDeviceId at about the same moment.
    std::atomic<bool> go{false};
    std::vector<std::string> ids(8);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < ids.size(); ++i) {
        threads.emplace_back([&go, &ids, i] {
            while (!go.load())
                std::this_thread::yield();
            ids[i] = SystemInfo::generateDeviceId();
        });
    }
    // Set only after every thread is created.
    go = true;
    for (std::thread& thread : threads)
        thread.join();

    for (const std::string& id : ids)
        EXPECT_EQ(id, ids[0]);
    int starts = 0;
    int digests = 0;
    int generated = 0;
    for (const Entry& entry : capture->plain()) {
        // The start line begins with a space, so it never counts as a digest line.
        starts += entry.message == " Starting Device ID gen" ? 1 : 0;
        // The prefix "Device ID " matches the six property lines but not "DeviceID Generated",
        // which has no space.
        digests += entry.message.rfind("Device ID ", 0) == 0 ? 1 : 0;
        generated += entry.message == "DeviceID Generated: " + ids[0] ? 1 : 0;
    }
    // One start and six digests mean the properties were read once; eight Generated lines mean
    // each call logs the id.
    EXPECT_EQ(starts, 1);
    EXPECT_EQ(digests, 6);
    EXPECT_EQ(generated, 8);
}

// The id is cached per process, so each variant of the machine is generated in a child of its own.
std::string idInChildProcess(const std::function<void()>& vary)
{
    // Pipe that carries the child's id back to the parent.
    int fds[2];
    if (::pipe(fds) != 0)
        return "pipe failed";
    // The child inherits the parent's seeded machine and armed faults, then applies its own
    // variant.
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(fds[0]);
        // vary changes only this child's machine; the parent and later children keep theirs.
        vary();
        const std::string id = SystemInfo::generateDeviceId();
        // Exit status 0 only if the whole id was written; _exit ends the child without running
        // static destructors or atexit handlers.
        const ssize_t written = ::write(fds[1], id.data(), id.size());
        ::_exit(written == static_cast<ssize_t>(id.size()) ? 0 : 1);
    }
    ::close(fds[1]);
    std::string id;
    char buffer[128];
    // The parent closed its write end, so read returns 0 once the child has exited and closed its
    // own.
    for (ssize_t got; (got = ::read(fds[0], buffer, sizeof buffer)) > 0;)
        id.append(buffer, static_cast<std::size_t>(got));
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A crashed child or a short write gives a string that never matches the id pattern.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return "child failed";
    return id;
}

TEST_F(DeviceIdTest, ChangingAnyOnePropertyChangesTheId)
{
    const auto same = [] {};
    // Two children of the same machine must agree, so the id depends only on the properties and
    // the suffix.
    const std::string baseline = idInChildProcess(same);
    ASSERT_TRUE(std::regex_match(baseline, std::regex("ORVN01[0-9a-f]{40}"))) << baseline;
    EXPECT_EQ(idInChildProcess(same), baseline);

    // Each variant changes one property: a licence with other bytes, a GUID differing in its last
    // digit, and failures that swap SID, host name and volume for their fallbacks.
    const std::pair<const char*, std::function<void()>> variants[] = {
        {"licence", [] { WinStandIn::setMachineValue(licenceKey, u"DigitalProductId", REG_BINARY, licenceBytes(164, 12)); }},
        {"machine GUID",
         [] { WinStandIn::setMachineValue(guidKey, u"MachineGuid", REG_SZ, registryString("6f1c2a7e-0b3d-4e59-9a21-c4d8e7f01235")); }},
        {"machine SID", [] { WinStandIn::failAlways("ConvertSidToStringSidW", ERROR_NOT_ENOUGH_MEMORY); }},
        {"host name", [] { WinStandIn::failAlways("gethostname", 10093); }},
        {"BIOS serial", [] { WinStandIn::setBiosSerial(seededBios + "X", true); }},
        {"volume serial", [] { WinStandIn::failAlways("GetVolumeInformationW", ERROR_PATH_NOT_FOUND); }},
    };
    std::set<std::string> seen{baseline};
    for (const auto& [name, vary] : variants) {
        const std::string id = idInChildProcess(vary);
        EXPECT_TRUE(std::regex_match(id, std::regex("ORVN01[0-9a-f]{40}"))) << name << ": " << id;
        // insert returns false for an id already seen, whether the baseline's or another
        // variant's.
        EXPECT_TRUE(seen.insert(id).second) << "changing the " << name << " left the id " << id;
    }

    // A failure that repeats gives the same id again.
    const auto failing = variants[3].second;
    // variants[3] is the failing host name; two children with it must agree.
    const std::string once = idInChildProcess(failing);
    EXPECT_EQ(idInChildProcess(failing), once);
}

} // namespace
