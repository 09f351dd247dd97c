// The store domain and the locale: the choice from the user's language and nation, the first start's
// choice from the settings, the stored state in the local storage, and the value that both processes
// share. The other process is played by the test over the real pipe.
#include "desktop/Internationalization.h"

#include <gtest/gtest.h>

#include <QLocale>
#include <QString>

#include <boost/archive/basic_archive.hpp>
#include <boost/make_shared.hpp>
#include <boost/serialization/string.hpp>
#include <boost/serialization/tracking.hpp>
#include <boost/serialization/vector.hpp>
#include <boost/serialization/version.hpp>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "app/Ipc/ProcessMessageRouter.h"
#include "app/Ipc/RawPipe.h"
#include "app/Ipc/SentValues.h"
#include "app/Ipc/Serialization.h"
#include "app/ProcessType.h"
#include "native/Util/Deployment.h"
#include "native/Util/Event/Broker.h"
#include "native/Util/Event/Dispatcher.h"
#include "native/Util/Globalization.h"
#include "native/Util/KelvraSettings.h"
#include "native/Util/Logging.h"
#include "native/Util/Strings.h"
#include "platform/cef/CefMessageLoop.h"
#include "platform/cef/CefProcessMessage.h"
#include "platform/win/WinLocale.h"
#include "platform/win/WinPipe.h"
#include "services/CustomerInfo.h"
#include "services/MarketplaceInfo.h"
#include "services/MarketplaceSettings.h"
#include "storage/LocalStorage.h"
#include "storage/StorageItemArchive.h"
#include "support/LogCapture.h"
#include "support/MessageLoopPump.h"
#include "support/TempHome.h"

namespace Kelvra {

// gtest finds this printer by argument-dependent lookup because it sits in the language's own
// namespace, so a failed comparison of language lists shows the display name, native script, code
// and rank instead of raw bytes. The two texts go through toUtf8 so that characters beyond ASCII
// print readably.
void PrintTo(const AvailableLanguage& language, std::ostream* out)
{
    *out << "{" << Foundation::toUtf8(language.displayName) << " | " << Foundation::toUtf8(language.nativeScript)
         << " | " << language.languageCode << " | " << language.rank << "}";
}

} // namespace Kelvra

// The stored form written independently of the program. Up to class version 2 each program string is
// an object of its own holding a wide string (one wide character per UTF-16 unit); from version 3 it is
// the shared form of stored texts: a 32-bit count of UTF-16 units, then the units. The object at the
// class version given, its languages at class version 0 before and 1 from version 3.
namespace ArchiveForm {

// The older text form used up to class version 2. The whole wide string is handed to the archive
// as one member, so its length and characters come out in whatever form the library uses for wide
// strings.
struct Text {
    std::wstring units;

    // The class version is ignored: this form has only one layout.
    template <class Archive> void serialize(Archive& archive, const unsigned int) { archive& units; }
};

// The shared text form from class version 3: a count of UTF-16 units followed by each unit as its
// own number, so "ab" goes out as 2, 97, 98.
struct SharedText {
    std::vector<std::uint16_t> units;

    template <class Archive> void serialize(Archive& archive, const unsigned int)
    {
        // The count is taken from the current size and written before the units, which the
        // program's reader relies on to know how many units follow.
        std::uint32_t count = static_cast<std::uint32_t>(units.size());
        archive& count;
        for (std::uint16_t& unit : units)
            archive& unit;
    }
};

// Picks the text form by class version: versions 1 and 2 get Text and version 3 gets SharedText,
// so one template writes every archive version the tests need.
template <int Version> using TextOf = std::conditional_t<(Version > 2), SharedText, Text>;

// One entry of the language list in the order the program writes it: display name, native script,
// code. The rank has no field here, which is why stored and sent lists are compared after
// withoutRanks.
template <int Version> struct Language {
    TextOf<Version> displayName;
    TextOf<Version> nativeScript;
    std::string languageCode;

    // The code stays a byte string in every version; only the two names change form with the
    // version.
    template <class Archive> void serialize(Archive& archive, const unsigned int)
    {
        archive& displayName& nativeScript& languageCode;
    }
};

// The stored object in field order. The locale defaults to 0 so a form built without a locale is
// still fully defined.
template <int Version> struct Stored {
    TextOf<Version> domain;
    std::int32_t locale = 0;
    TextOf<Version> preProd;
    std::vector<Language<Version>> languages;

    // The version passed in is the class version set below, not Version itself, so Stored<1> takes
    // the early return and never writes a list.
    template <class Archive> void serialize(Archive& archive, const unsigned int version)
    {
        archive& domain& locale& preProd;
        // Class versions 2 and 3 carry the language list after the pre-production domain; version
        // 1 ends after the three scalar fields.
        if (version > 1)
            archive& languages;
    }
};

} // namespace ArchiveForm

// These class versions become the numbers in each archive's class information. Language<3> gets
// class version 1, which matches the language version valueBody writes for version 3; the older
// language forms keep the default of 0. Tracking is turned off so that no object identifiers are
// written for these types.
BOOST_CLASS_VERSION(ArchiveForm::Stored<1>, 1)
BOOST_CLASS_VERSION(ArchiveForm::Stored<2>, 2)
BOOST_CLASS_VERSION(ArchiveForm::Stored<3>, 3)
BOOST_CLASS_VERSION(ArchiveForm::Language<3>, 1)
BOOST_CLASS_TRACKING(ArchiveForm::Stored<1>, boost::serialization::track_never)
BOOST_CLASS_TRACKING(ArchiveForm::Stored<2>, boost::serialization::track_never)
BOOST_CLASS_TRACKING(ArchiveForm::Stored<3>, boost::serialization::track_never)
BOOST_CLASS_TRACKING(ArchiveForm::SharedText, boost::serialization::track_never)

namespace {

using namespace std::chrono_literals;
using Foundation::StringImpl;
using Kelvra::AvailableLanguage;
using Kelvra::Internationalization;
using Kelvra::LocalStorage;
using Kelvra::StorageItem;
using Kelvra::StorageKey;
namespace Globalization = Kelvra::Globalization;

// The storage key under which the object's state lives; stored() and put() read and write this
// same key, so they see exactly what the program saves.
const StorageKey i18nKey("*", "setting", "i18nSettings", "obj");
// The message that carries a value text in its dictionary's "value" entry, in either direction
// between the processes.
const char* const valueMessageName = "CrossProcessObject_Internationalization";
// The request for the other process's current value; it is sent with an empty dictionary.
const char* const refreshMessageName = "CrossProcessObject_Refresh_Internationalization";
// Sent after the code under test: reading frames until it arrives collects exactly the messages
// that the code sent before it, with no fixed waits.
const char* const markerName = "InternationalizationTest_Marker";

// Each byte becomes one UTF-16 unit unchanged, so this is meant for ASCII text such as locale
// names and setting values.
StringImpl u16(const std::string& ascii)
{
    return StringImpl(ascii.begin(), ascii.end());
}

// The decimal text of a number in UTF-16; for example 42 gives u"42".
StringImpl number(long long value)
{
    return u16(std::to_string(value));
}

// Hosts come from the deployment table by store code instead of literals, so the expectations
// follow the table.
StringImpl productionHost(const char16_t* store)
{
    return Kelvra::Deployment::store(store).productionHost;
}

// A store may have no pre-production host; the tests below expect an empty text for those stores.
StringImpl preProductionHostOf(const char16_t* store)
{
    return Kelvra::Deployment::store(store).preProductionHost;
}

// The name the program uses for a locale number; by the table the tests check, 10 gives "fr_CA"
// and 1 gives "en_US".
std::string localeNameOf(int locale)
{
    return Foundation::toUtf8(Globalization::localeNameForMarketplace(locale));
}

// Three languages: names beyond Latin-1 and beyond the basic plane, an empty name and a code with a byte
// above 127.
std::vector<AvailableLanguage> someLanguages()
{
    // The ranks 4, 9 and 0 are non-zero in two entries, so comparing against withoutRanks shows
    // whether a rank survived storing or sending.
    return {
        {u"Fran\u00e7ais (Canada)", u"fran\u00e7ais canadien", "fr-CA", 4},
        {u"\u65e5\u672c\u8a9e", u"\u65e5\u672c\u8a9e \U0001F3B5", "ja", 9},
        {u"Other", u"", "x-\xe9", 0},
    };
}

// The list as it comes back from a store: the rank is not kept.
std::vector<AvailableLanguage> withoutRanks(std::vector<AvailableLanguage> languages)
{
    // Zeroes every rank in the copy; that is the form the stored and sent lists are expected to
    // come back in.
    for (AvailableLanguage& language : languages)
        language.rank = 0;
    return languages;
}

// Each UTF-16 unit becomes one wide character, so a character beyond the basic plane stays two
// wide characters, as the older form keeps them.
void fillText(ArchiveForm::Text& form, const StringImpl& text)
{
    form.units = std::wstring(text.begin(), text.end());
}

// The units are copied one for one, including both halves of any surrogate pair.
void fillText(ArchiveForm::SharedText& form, const StringImpl& text)
{
    form.units.assign(text.begin(), text.end());
}

// Builds the written form from plain values. The ranks of the given languages are dropped because
// no version of the form has a field for them.
template <int Version>
ArchiveForm::Stored<Version> storedForm(const StringImpl& domain, int locale, const StringImpl& preProd,
    const std::vector<AvailableLanguage>& languages = {})
{
    ArchiveForm::Stored<Version> form;
    fillText(form.domain, domain);
    form.locale = locale;
    fillText(form.preProd, preProd);
    for (const AvailableLanguage& language : languages) {
        form.languages.emplace_back();
        fillText(form.languages.back().displayName, language.displayName);
        fillText(form.languages.back().nativeScript, language.nativeScript);
        form.languages.back().languageCode = language.languageCode;
    }
    return form;
}

// Saving through a StorageItem with the object's own key yields the same bytes the program would
// put in local storage, so the result can be compared with stored() or placed there with put().
template <int Version> std::vector<char> archiveOf(const ArchiveForm::Stored<Version>& form)
{
    StorageItem item(i18nKey);
    item.saveObject(form);
    return item.data();
}

// The archive of class version 2 with texts in the older wide form, as an earlier program would
// have stored them.
std::vector<char> versionTwoArchive(const StringImpl& domain, int locale, const StringImpl& preProd,
    const std::vector<AvailableLanguage>& languages = {})
{
    return archiveOf(storedForm<2>(domain, locale, preProd, languages));
}

// The form the program stores.
std::vector<char> currentArchive(const StringImpl& domain, int locale, const StringImpl& preProd,
    const std::vector<AvailableLanguage>& languages = {})
{
    return archiveOf(storedForm<3>(domain, locale, preProd, languages));
}

// ---- The value text

// A string token: its length in UTF-16 units, a blank and its units.
StringImpl token(const StringImpl& text)
{
    // The older text token; for example "ja" gives "2 ja". The length counts UTF-16 units, so a
    // character beyond the basic plane adds 2.
    return number(static_cast<long long>(text.size())) + u" " + text;
}

// A text in the shared form: its length in UTF-16 units, then each unit as a number.
StringImpl sharedToken(const StringImpl& text)
{
    // For example "ab" gives "2 97 98" and an empty text gives "0", the count alone.
    StringImpl token = number(static_cast<long long>(text.size()));
    for (const char16_t unit : text)
        token += u" " + number(unit);
    return token;
}

// Language codes are byte strings. The byte is widened through unsigned char, so a byte such as
// 0xE9 becomes unit 0xE9 rather than a sign-extended value.
StringImpl bytesToken(const std::string& bytes)
{
    StringImpl units;
    for (const char byte : bytes)
        units.push_back(static_cast<char16_t>(static_cast<unsigned char>(byte)));
    return token(units);
}

// "22 serialization::archive <library version> ".
StringImpl archiveHeader()
{
    // The library version is read from the linked library, so the expected text matches whatever
    // version writes the archive.
    return u"22 serialization::archive " + number(static_cast<unsigned>(boost::archive::BOOST_ARCHIVE_VERSION()))
        + u" ";
}

// What follows the header: the object's class information (tracking 0, the version), the domain's class
// information at the first string, the fields in order and, from version 2, the language list with its
// class information, count, item version (the language's class version) and the language's class
// information at the first element.
StringImpl valueBody(const StringImpl& domain, int locale, const StringImpl& preProd,
    const std::vector<AvailableLanguage>& languages = {}, int version = 3)
{
    // Version 3 writes its texts as numbered units; versions 1 and 2 write them as length and
    // characters.
    const auto text = version > 2 ? sharedToken : token;
    StringImpl body = u"0 " + number(version) + u" 0 0 " + text(domain) + u" " + number(locale) + u" " + text(preProd);
    if (version > 1) {
        // Language<3> has class version 1 and the older language forms have 0, matching the class
        // versions declared above.
        const StringImpl languageVersion = version > 2 ? u"1" : u"0";
        body += u" 0 0 " + number(static_cast<long long>(languages.size())) + u" " + languageVersion;
        for (std::size_t i = 0; i < languages.size(); ++i) {
            // The language's class information is written once, before the first element only; a
            // list of two with it before each element would not match.
            if (i == 0)
                body += u" 0 " + languageVersion;
            // The code uses the byte token in every version because it is a std::string in each
            // form.
            body += u" " + text(languages[i].displayName) + u" " + text(languages[i].nativeScript) + u" "
                + bytesToken(languages[i].languageCode);
        }
    }
    return body;
}

// The whole text that travels in the value message: the header and then the body.
StringImpl valueText(const StringImpl& domain, int locale, const StringImpl& preProd,
    const std::vector<AvailableLanguage>& languages = {}, int version = 3)
{
    return archiveHeader() + valueBody(domain, locale, preProd, languages, version);
}

// The text after the header, whatever library version the header names. One line break at the very end
// is left out here: whether there is one is checked on its own.
StringImpl bodyOf(const StringImpl& value)
{
    // The header's fixed start; the library version that follows it varies, so it is skipped
    // rather than compared.
    const StringImpl start = u"22 serialization::archive ";
    if (value.compare(0, start.size(), start) != 0) {
        ADD_FAILURE() << "no archive header: " << Foundation::toUtf8(value);
        return {};
    }
    std::size_t at = start.size();
    // Steps past the digits of the library version.
    while (at < value.size() && value[at] >= u'0' && value[at] <= u'9')
        ++at;
    // Fails when no digit follows the fixed start, when the text ends there, or when the digits
    // are not followed by a blank. For example "22 serialization::archive 19 0 3" gives the body
    // "0 3".
    if (at == start.size() || at >= value.size() || value[at] != u' ') {
        ADD_FAILURE() << "no library version in the header: " << Foundation::toUtf8(value);
        return {};
    }
    StringImpl body = value.substr(at + 1);
    // Only one line break at the end is removed, so a body compared after this cannot hide a
    // second one.
    if (!body.empty() && body.back() == u'\n')
        body.pop_back();
    return body;
}

// A value message carries its text under "value" in the dictionary at argument 0. Without a value
// the dictionary stays empty, which is how refresh requests are built.
CefRefPtr<CefProcessMessage> messageWithValue(const char* name, const std::optional<StringImpl>& value)
{
    CefRefPtr<CefProcessMessage> message = CefProcessMessage::Create(name);
    CefRefPtr<CefDictionaryValue> body = CefDictionaryValue::Create();
    if (value)
        body->SetString("value", CefString(*value));
    message->GetArgumentList()->SetDictionary(0, body);
    return message;
}

// Uses the program's own serializer and framing, so the far end receives the same bytes it would
// receive from the other process. Returns false when the pipe does not take the whole frame.
bool writeMessage(IpcTest::RawPipe& pipe, const CefRefPtr<CefProcessMessage>& message)
{
    return pipe.writeAll(IpcTest::frameOf(*Kelvra::Ipc::Serialization::serialize(message)));
}

using TestSupport::eventually;

// The plain records of one category as "<level letter> <text>", in order.
std::vector<std::string> plainRecords(const TestSupport::LogRecords& logs, const std::string& category)
{
    std::vector<std::string> found;
    for (const TestSupport::LogEntry& entry : logs.entries()) {
        const std::optional<TestSupport::PlainRecord> record = TestSupport::parsePlainRecord(entry.line);
        if (entry.event.empty() && record && record->category == category)
            found.push_back(std::string(1, record->level) + " " + record->message);
    }
    return found;
}

// Counts the publishes of the update topic as they happen, on the publisher's thread.
class TopicRecorder : public Kelvra::Event::Queue {
public:
    TopicRecorder()
        : Queue(Kelvra::Event::Slot([](const Kelvra::Event::Arguments&) {}), Kelvra::Event::FILE_THREAD)
    {
    }

    void push(const Kelvra::Event::Arguments& arguments) override
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        // All three actions happen under the mutex, so a waiter woken by notify_all always sees
        // the new entry.
        m_threads.push_back(Kelvra::Event::Dispatcher::currentThreadId());
        m_argumentCounts.push_back(arguments.size());
        m_changed.notify_all();
    }
    void flush() override { }

    // The number of publishes so far; tests take it before an action and compare it with the count
    // afterwards.
    std::size_t count() const
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        return m_threads.size();
    }
    std::vector<int> threads() const
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        return m_threads;
    }
    std::vector<std::size_t> argumentCounts() const
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        return m_argumentCounts;
    }
    // Returns true as soon as at least count publishes have been seen and false when the deadline
    // passes, 10 seconds by default. The predicate form of wait_for makes a publish that happened
    // before the call count at once.
    bool waitFor(std::size_t count, std::chrono::milliseconds deadline = 10s) const
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_changed.wait_for(lock, deadline, [&] { return m_threads.size() >= count; });
    }

private:
    // Mutable so that the const readers can lock and wait.
    mutable std::mutex m_mutex;
    mutable std::condition_variable m_changed;
    std::vector<int> m_threads;
    std::vector<std::size_t> m_argumentCounts;
};

// The common part of both processes' fixtures: the captured log, the topic recorder and the user's
// language (English, United States, unless a test says otherwise).
class InternationalizationFixture : public TestSupport::TempHomeTest {
protected:
    // The logs are captured first so that no record of the setup is lost. The trace level lets the
    // "D" records, such as the pre-production domain, reach the captured log.
    void SetUp() override
    {
        logs = TestSupport::captureLogs();
        Kelvra::Logging::instance().setMinLogLevel("trace");
        WinStandIn::setUserDefaultUILanguage(0x0409);
        WinStandIn::setUserGeoId(244);
        updates = boost::make_shared<TopicRecorder>();
        // The recorder is subscribed before any object exists, so the count includes every publish
        // of the test; the connection is held in a member for the test's whole length.
        updateSubscription = Kelvra::Event::subscribe(Internationalization::updateTopic, updates);
    }
    // Puts the user's locale back so that the next test starts from the default.
    void TearDown() override { WinStandIn::resetUserLocale(); }

    std::vector<std::string> said(const std::string& category) const { return plainRecords(*logs, category); }

    // Counts exact matches of a whole "<level letter> <text>" record, so one line logged twice is
    // caught.
    std::size_t countSaid(const std::string& category, const std::string& text) const
    {
        std::size_t count = 0;
        for (const std::string& record : said(category))
            count += record == text ? 1 : 0;
        return count;
    }

    std::shared_ptr<TestSupport::LogRecords> logs;
    boost::shared_ptr<TopicRecorder> updates;
    boost::shared_ptr<Kelvra::Event::Connection> updateSubscription;
};

// ---- The user's language

struct LanguageCase {
    LANGID language;
    GEOID nation;
    const char* locale;
    bool supported;
};

// For each row the choice is made afresh and must give the expected locale together with the exact
// log lines; rows with the same language but different nations show where the nation decides.
TEST(InternationalizationPreferredLanguage, LanguageAndNationGiveALocaleOfTheTable)
{
    const LanguageCase cases[] = {
        // German in any variant.
        {0x0407, 244, "de_DE", true},
        {0x0807, 244, "de_DE", true},
        {0x0C07, 242, "de_DE", true},
        {0x0007, 244, "de_DE", true},
        // English with a sublanguage of its own: the nation is not asked.
        {0x0809, 244, "en_GB", true},
        {0x0C09, 244, "en_AU", true},
        {0x1009, 244, "en_CA", true},
        {0x1409, 244, "en_NZ", true},
        {0x4009, 244, "en_IN", true},
        {0x0809, 12, "en_GB", true},
        // English (United States) by the user's nation.
        {0x0409, 12, "en_AU", true},
        {0x0409, 39, "en_CA", true},
        {0x0409, 68, "en_GB", true},
        {0x0409, 90, "en_GB", true},
        {0x0409, 242, "en_GB", true},
        {0x0409, 324, "en_GB", true},
        {0x0409, 328, "en_GB", true},
        {0x0409, 113, "en_IN", true},
        {0x0409, 183, "en_NZ", true},
        {0x0409, 244, "en_US", true},
        {0x0409, 94, "en_US", true},
        {0x0409, 223, "en_US", true},
        {0x0409, GEOID_NOT_AVAILABLE, "en_US", true},
        // Other English sublanguages go by the nation too.
        {0x1809, 68, "en_GB", true},
        {0x1809, 244, "en_US", true},
        {0x0009, 183, "en_NZ", true},
        {0x2C09, 39, "en_CA", true},
        {0x1C09, 113, "en_IN", true},
        // Spanish in any variant.
        {0x040A, 244, "es_ES", true},
        {0x080A, 244, "es_ES", true},
        {0x0C0A, 244, "es_ES", true},
        // French: Canada, otherwise France.
        {0x0C0C, 244, "fr_CA", true},
        {0x040C, 39, "fr_FR", true},
        {0x080C, 244, "fr_FR", true},
        {0x100C, 244, "fr_FR", true},
        {0x000C, 244, "fr_FR", true},
        {0x0410, 244, "it_IT", true},
        {0x0810, 244, "it_IT", true},
        {0x0411, 244, "ja_JP", true},
        // The languages of India.
        {0x0439, 244, "en_IN", true},
        {0x0445, 244, "en_IN", true},
        {0x0446, 244, "en_IN", true},
        {0x0447, 244, "en_IN", true},
        {0x0448, 244, "en_IN", true},
        {0x0449, 244, "en_IN", true},
        {0x044A, 244, "en_IN", true},
        {0x044B, 244, "en_IN", true},
        {0x044C, 244, "en_IN", true},
        {0x044D, 244, "en_IN", true},
        {0x044E, 244, "en_IN", true},
        {0x044F, 244, "en_IN", true},
        {0x0457, 244, "en_IN", true},
        {0x0839, 242, "en_IN", true},
        // Everything else, whatever the nation.
        {0x0444, 244, "en_US", false},
        {0x0450, 242, "en_US", false},
        {0x0438, 244, "en_US", false},
        {0x0456, 244, "en_US", false},
        {0x0458, 244, "en_US", false},
        {0x0413, 242, "en_US", false},
        {0x0416, 244, "en_US", false},
        {0x0804, 244, "en_US", false},
        {0x0412, 244, "en_US", false},
        {0x0419, 12, "en_US", false},
        {0x0401, 244, "en_US", false},
        {0x0000, 244, "en_US", false},
        // The primary language is ten bits wide: these are not German, English or Japanese.
        {0x0107, 244, "en_US", false},
        {0x0209, 242, "en_US", false},
        {0x0311, 244, "en_US", false},
        {0xFFFF, 244, "en_US", false},
    };
    // A plain test has no fixture, so it captures its own logs and resets the user's locale at the
    // end itself.
    auto logs = TestSupport::captureLogs();
    for (const LanguageCase& c : cases) {
        // Names the failing row; the language is printed in decimal, so 0x0409 appears as 1033.
        SCOPED_TRACE(testing::Message() << "language " << c.language << " nation " << c.nation);
        WinStandIn::setUserDefaultUILanguage(c.language);
        WinStandIn::setUserGeoId(c.nation);
        // Cleared for each row, so only the records of this row's call are compared.
        logs->clear();

        EXPECT_EQ(Internationalization::getPreferredLanguage(), c.locale);

        // A supported row expects two records, the language id and the chosen locale. An
        // unsupported row such as 0x0444 expects a third record between them naming its id and
        // en_US.
        std::vector<std::string> expected{"I Windows User Default UI Language ID: " + std::to_string(c.language)};
        if (!c.supported)
            expected.push_back("I Windows User Default UI Language ID not supported, defaulting to en_US: "
                + std::to_string(c.language));
        expected.push_back(std::string("I Locale string based on Windows User Default UI Language ID: ") + c.locale);
        EXPECT_EQ(plainRecords(*logs, "InternationalizationWin"), expected);
    }
    WinStandIn::resetUserLocale();
}

// ---- In the browser process, with the test as its render process

class InternationalizationBrowserTest : public InternationalizationFixture {
protected:
    // The process type is set before the router starts so that it acts as the browser; the test
    // then connects to the router's pipe as the render process.
    void SetUp() override
    {
        InternationalizationFixture::SetUp();
        Kelvra::parseProcessType("--type=browser");
        Kelvra::Ipc::ProcessMessageRouter::instance().init();
        render = IpcTest::RawPipe::connectTo(WinStandIn::pipeSocketPath(Kelvra::Ipc::ProcessMessageRouter::pipeName()));
        ASSERT_TRUE(render.valid());
        // The marketplace settings announce their table when they come up; the first start asks them.
        Kelvra::MarketplaceSettings::instance();
        // Drains whatever the process sent during setup, such as the marketplace settings' table,
        // so later reads see only what each test causes.
        otherObjectsValues();
    }
    // The objects are destroyed before the router shuts down, so nothing they send at destruction
    // meets a closed router.
    void TearDown() override
    {
        second.reset();
        object.reset();
        Kelvra::Ipc::ProcessMessageRouter::instance().shutdown();
        InternationalizationFixture::TearDown();
    }

    // Local storage is placed under the temporary home. Tests call this after or before making the
    // object to choose between a first start and a stored state.
    void makeStorageAvailable()
    {
        ASSERT_TRUE(LocalStorage::instance().initialize(Foundation::toWide(tempHome.dataHome() + "/Local Storage")));
    }

    // The first start of an installation: nothing stored, the settings as given.
    void startFresh()
    {
        object = std::make_unique<Internationalization>();
        makeStorageAvailable();
        ASSERT_TRUE(object->isInitialized());
        sent();
        logs->clear();
    }

    // Synced at once so that an object created afterwards reads the value.
    static void setSetting(const char* key, const QString& value)
    {
        Kelvra::KelvraSettings settings;
        settings.setValue(key, value);
        settings.sync();
    }

    // What the store holds for the object; nullopt when it holds nothing.
    std::optional<std::vector<char>> stored()
    {
        bool exists = false;
        LocalStorage::instance().hasValue(i18nKey, [&](const StorageKey&, bool result) { exists = result; });
        if (!exists)
            return std::nullopt;
        std::vector<char> data;
        LocalStorage::instance().getValue(i18nKey, [&](const StorageItem& item) { data = item.data(); });
        return data;
    }

    // The write must report success, since every test that uses this depends on the archive being
    // in place before the object is made.
    void put(const std::vector<char>& data)
    {
        bool ok = false;
        LocalStorage::instance().setValue(
            StorageItem(i18nKey, data), [&](const StorageKey&, bool result) { ok = result; });
        ASSERT_TRUE(ok);
    }

    // The value texts sent to the render process since the last call, in order.
    std::vector<StringImpl> sent() { return IpcTest::sentValues(render, valueMessageName, markerName); }

    // Strips the header so that the comparison does not depend on the library version.
    std::vector<StringImpl> sentBodies()
    {
        std::vector<StringImpl> bodies;
        for (const StringImpl& value : sent())
            bodies.push_back(bodyOf(value));
        return bodies;
    }

    // Every message sent to the render process since the last look, this object's value bodies
    // apart from the names of the others (the customer's and the marketplace settings' mirrors).
    std::vector<std::string> otherObjectsValues(std::vector<StringImpl>* bodies = nullptr)
    {
        Kelvra::Ipc::sendMessageToOtherProcess(CefDictionaryValue::Create(), markerName);
        std::vector<std::string> others;
        for (;;) {
            const std::optional<IpcTest::Bytes> frame = render.readFrame(5s);
            if (!frame) {
                ADD_FAILURE() << "the marker did not arrive";
                return others;
            }
            CefRefPtr<CefProcessMessage> message = Kelvra::Ipc::Serialization::deserialize(frame->data(), frame->size());
            if (!message || message->GetName().ToString() == markerName)
                return others;
            if (message->GetName().ToString() != valueMessageName) {
                others.push_back(message->GetName().ToString());
            } else if (bodies) {
                CefRefPtr<CefDictionaryValue> body = message->GetArgumentList()->GetDictionary(0);
                bodies->push_back(body ? bodyOf(body->GetString("value").ToString16()) : u"<no body>");
            }
        }
    }

    // Sends a value from the render process over the pipe and waits until the browser has taken it.
    void receive(const StringImpl& value)
    {
        const std::size_t before = updates->count();
        ASSERT_TRUE(writeMessage(render, messageWithValue(valueMessageName, value)));
        ASSERT_TRUE(updates->waitFor(before + 1)) << Foundation::toUtf8(value);
    }

    // The domain is read last: as the empty-domain test shows, reading it can fill an empty domain
    // from the locale.
    void expectState(Internationalization& i18n, const StringImpl& domain, int locale, const StringImpl& preProd,
        const std::vector<AvailableLanguage>& languages)
    {
        EXPECT_EQ(i18n.getCurrentLocale(), locale);
        EXPECT_EQ(i18n.getPreProdDomain(), preProd);
        EXPECT_EQ(i18n.getAvailableContentLanguages(), languages);
        EXPECT_EQ(i18n.getCurrentDomain(), domain);
    }

    std::unique_ptr<Internationalization> object;
    std::unique_ptr<Internationalization> second;
    IpcTest::RawPipe render;
};

// ---- First start

struct FirstStartCase {
    const char* name;
    std::optional<const char*> lastUsedLocale;
    std::optional<const char16_t*> lastUsedDomain;
    LANGID language;
    GEOID nation;
    int locale;
    bool supported;
};

// gtest prints the case's name in its messages instead of the raw bytes of the struct.
void PrintTo(const FirstStartCase& c, std::ostream* out)
{
    *out << c.name;
}

class InternationalizationFirstStartTest : public InternationalizationBrowserTest,
                                           public ::testing::WithParamInterface<FirstStartCase> { };

// Goes from settings and the system's language to the chosen locale and domain, then checks the
// logs, the store, the value sent, the publishes and that the settings are left as they were.
TEST_P(InternationalizationFirstStartTest, ChoosesLocaleAndDomainStoresAndSendsThem)
{
    const FirstStartCase& c = GetParam();
    if (c.lastUsedLocale)
        setSetting("last_used_locale", QString::fromUtf8(*c.lastUsedLocale));
    if (c.lastUsedDomain)
        setSetting("last_used_domain", QString::fromStdU16String(*c.lastUsedDomain));
    WinStandIn::setUserDefaultUILanguage(c.language);
    WinStandIn::setUserGeoId(c.nation);
    // Set to a locale no case expects, so the check of QLocale below proves that the object set
    // the default itself.
    QLocale::setDefault(QLocale(QStringLiteral("ja_JP")));

    // The program's own instance: the marketplace features it asks for reach it again.
    Internationalization& i18n = Internationalization::instance();
    EXPECT_FALSE(i18n.isInitialized()) << "nothing is known before the storage answers";
    EXPECT_EQ(i18n.getCurrentLocale(), 0);
    EXPECT_TRUE(sent().empty());
    logs->clear();

    // The choice is made only once the storage becomes available, which is why the state is
    // checked only after this call.
    makeStorageAvailable();

    // A last used domain from the settings wins; otherwise the production domain of the chosen
    // locale is expected.
    const StringImpl domain = c.lastUsedDomain ? StringImpl(*c.lastUsedDomain)
                                               : Globalization::GetDomain(Globalization::PRODUCTION, c.locale);
    // The logged pre-production domain comes from the locale when no domain was given, while the
    // stored one is always looked up from the domain; the two differ, for example, when the
    // settings name a host that is not a store's.
    const StringImpl preProdLogged = c.lastUsedDomain
        ? Globalization::preProductionHost(domain)
        : Globalization::GetDomain(Globalization::PRE_PRODUCTION, c.locale);
    const StringImpl preProd = Globalization::preProductionHost(domain);
    const std::string name = localeNameOf(c.locale);
    ASSERT_FALSE(domain.empty());

    EXPECT_TRUE(i18n.isInitialized());
    expectState(i18n, domain, c.locale, preProd, {});
    EXPECT_EQ(QLocale().name().toStdString(), name);

    // A last used locale counts only if it names a locale of the table: "fr_ca" and "" give 0, so
    // the system is asked, and in the "fr_ca" case language 0x0410 gives it_IT, which is locale 5.
    const bool fromSettings = c.lastUsedLocale && Globalization::localeForName(u16(*c.lastUsedLocale)) != 0;
    // Exactly four records, in the order the choice is made: locale, production domain,
    // pre-production domain and the refresh.
    const std::vector<std::string> expected{
        fromSettings ? "I Setting current locale to last used locale: " + name
                     : "I Setting current locale based on os language.  Language: " + name + ", locale: " + name,
        "I Setting prod domain: " + Foundation::toUtf8(domain)
            + (c.lastUsedDomain ? " from last used domain" : " by default"),
        "D Setting pre prod domain:" + Foundation::toUtf8(preProdLogged),
        "I Refreshing locale with: " + name,
    };
    EXPECT_EQ(said("Internationalization"), expected);
    if (fromSettings) {
        EXPECT_TRUE(said("InternationalizationWin").empty())
            << "the system is not asked when the settings name a locale";
    } else {
        EXPECT_EQ(countSaid("InternationalizationWin",
                      "I Windows User Default UI Language ID: " + std::to_string(c.language)),
            1u);
        EXPECT_EQ(countSaid("InternationalizationWin",
                      "I Windows User Default UI Language ID not supported, defaulting to en_US: "
                          + std::to_string(c.language)),
            c.supported ? 0u : 1u);
    }

    // Stored, sent to the render process and announced here, each change once.
    EXPECT_EQ(stored(), currentArchive(domain, c.locale, preProd));
    const std::vector<StringImpl> values = sentBodies();
    ASSERT_FALSE(values.empty());
    EXPECT_EQ(values.back(), valueBody(domain, c.locale, preProd));
    // One publish for each value sent, all without arguments.
    EXPECT_EQ(updates->count(), values.size());
    for (const std::size_t count : updates->argumentCounts())
        EXPECT_EQ(count, 0u);

    // The chosen values are not written back to the settings.
    Kelvra::KelvraSettings settings;
    // The chosen values are not written back: each setting exists only if the case wrote it, and a
    // written locale keeps its text, even one outside the table.
    EXPECT_EQ(settings.contains("last_used_locale"), c.lastUsedLocale.has_value());
    EXPECT_EQ(settings.contains("last_used_domain"), c.lastUsedDomain.has_value());
    if (c.lastUsedLocale) {
        EXPECT_EQ(settings.value("last_used_locale").toString().toStdString(), *c.lastUsedLocale);
    }
}

// The last case expects de_DE, locale 4, from the settings, and takes an unknown host as the
// domain; by the domain test such a host has no pre-production domain.
INSTANTIATE_TEST_SUITE_P(Cases, InternationalizationFirstStartTest,
    ::testing::Values(
        FirstStartCase{"NothingKnownAndAnUnsupportedLanguage", std::nullopt, std::nullopt, 0x0444, 242, 1, false},
        FirstStartCase{"NothingKnownAndFrenchCanada", std::nullopt, std::nullopt, 0x0C0C, 244, 10, true},
        FirstStartCase{"NothingKnownAndEnglishInTheUnitedKingdom", std::nullopt, std::nullopt, 0x0409, 242, 2, true},
        FirstStartCase{"NothingKnownAndHindi", std::nullopt, std::nullopt, 0x0439, 244, 8, true},
        FirstStartCase{
            "LastUsedLocaleWinsOverTheSystem", std::optional<const char*>("fr_CA"), std::nullopt, 0x0407, 94, 10, true},
        FirstStartCase{
            "LastUsedLocaleNewZealand", std::optional<const char*>("en_NZ"), std::nullopt, 0x0444, 244, 12, true},
        FirstStartCase{"LastUsedLocaleOutsideTheTableAsksTheSystem", std::optional<const char*>("fr_ca"), std::nullopt,
            0x0410, 244, 5, true},
        FirstStartCase{
            "EmptyLastUsedLocaleAsksTheSystem", std::optional<const char*>(""), std::nullopt, 0x0411, 244, 7, true},
        FirstStartCase{"LastUsedDomainWinsOverTheLocalesDomain", std::nullopt,
            std::optional<const char16_t*>(u"music.orvane-store.co.uk.example"), 0x0C0C, 39, 10, true},
        FirstStartCase{"BothLastUsedValues", std::optional<const char*>("en_NZ"),
            std::optional<const char16_t*>(u"music.orvane-store.com.au.example"), 0x0407, 94, 12, true},
        FirstStartCase{"UnknownLastUsedDomainIsTakenWithoutAPreProductionDomain", std::optional<const char*>("de_DE"),
            std::optional<const char16_t*>(u"music.elsewhere.example"), 0x0409, 244, 4, true}),
    [](const ::testing::TestParamInfo<FirstStartCase>& info) { return std::string(info.param.name); });

// 0x0809 gives en_GB, which is locale 2 with the UK store, and the whole value text must equal
// header plus body with no line break at the end.
TEST_F(InternationalizationBrowserTest, ValueTextIsTheArchiveWithoutALineBreakAtTheEnd)
{
    WinStandIn::setUserDefaultUILanguage(0x0809);
    object = std::make_unique<Internationalization>();
    makeStorageAvailable();
    const std::vector<StringImpl> values = sent();
    ASSERT_FALSE(values.empty());
    const StringImpl uk = productionHost(u"UK");
    EXPECT_EQ(Foundation::toUtf8(values.back()), Foundation::toUtf8(valueText(uk, 2, preProductionHostOf(u"UK"))));
    EXPECT_NE(values.back().back(), u'\n');
}

// ---- The stored state

TEST_F(InternationalizationBrowserTest, StoredStateIsLoadedByTheNextStartInsteadOfAChoice)
{
    startFresh();
    const StringImpl uk = productionHost(u"UK");
    object->setCurrentLocale(u"fr_CA");
    object->setCurrentDomain(uk);
    object->setAvailableContentLanguages(someLanguages());
    const std::vector<AvailableLanguage> languages = withoutRanks(someLanguages());
    const StringImpl ukPreProd = preProductionHostOf(u"UK");
    ASSERT_FALSE(ukPreProd.empty());
    EXPECT_EQ(stored(), currentArchive(uk, 10, ukPreProd, languages));
    // The first object is destroyed before the second is made, so the second can only know the
    // state from the store.
    object.reset();

    // The next start would choose German from the system and Japanese from the settings.
    WinStandIn::setUserDefaultUILanguage(0x0407);
    setSetting("last_used_locale", QStringLiteral("ja_JP"));
    QLocale::setDefault(QLocale(QStringLiteral("de_DE")));
    sent();
    logs->clear();
    const std::size_t updatesBefore = updates->count();

    // Storage is already available, so the constructor loads the stored state at once.
    second = std::make_unique<Internationalization>();

    EXPECT_TRUE(second->isInitialized());
    expectState(*second, uk, 10, ukPreProd, languages);
    EXPECT_EQ(QLocale().name().toStdString(), "fr_CA");
    // Only the refresh is logged: no choice was made and the system was not asked.
    EXPECT_EQ(said("Internationalization"), std::vector<std::string>{"I Refreshing locale with: fr_CA"});
    EXPECT_TRUE(said("InternationalizationWin").empty());
    const std::vector<StringImpl> values = sentBodies();
    ASSERT_FALSE(values.empty());
    EXPECT_EQ(values.back(), valueBody(uk, 10, ukPreProd, languages));
    // Loading still sends the value and publishes once for each value sent.
    EXPECT_EQ(updates->count() - updatesBefore, values.size());
    EXPECT_EQ(stored(), currentArchive(uk, 10, ukPreProd, languages));
}

// The stored pre-production domain is not trusted: after loading it is looked up again from the
// domain, and the archive is written back in the current form. By the language table, 0x0407 would
// have chosen de_DE, so locale 7 (ja_JP) proves the archive was taken.
TEST_F(InternationalizationBrowserTest, ArchiveWrittenElsewhereLoadsAndThePreProductionDomainIsLookedUpAgain)
{
    makeStorageAvailable();
    const StringImpl jp = productionHost(u"JP");
    const std::vector<AvailableLanguage> languages = withoutRanks(someLanguages());
    // Class version 2 holds its texts in the older form: they load and are written back in the shared one.
    put(versionTwoArchive(jp, 7, u"stale.preprod.example", languages));
    WinStandIn::setUserDefaultUILanguage(0x0407);

    object = std::make_unique<Internationalization>();

    EXPECT_TRUE(object->isInitialized());
    expectState(*object, jp, 7, preProductionHostOf(u"JP"), languages);
    EXPECT_EQ(QLocale().name().toStdString(), "ja_JP");
    EXPECT_EQ(stored(), currentArchive(jp, 7, preProductionHostOf(u"JP"), languages));
}

// A version 1 archive has no list, so the object starts with none and rewrites the archive at
// version 3 with an empty list, with no de-serialize error logged.
TEST_F(InternationalizationBrowserTest, ArchiveOfClassVersionOneLoadsWithoutLanguagesAndIsSavedAtTheCurrentVersion)
{
    makeStorageAvailable();
    const StringImpl jp = productionHost(u"JP");
    const StringImpl jpPreProd = preProductionHostOf(u"JP");
    put(archiveOf(storedForm<1>(jp, 7, jpPreProd)));
    // A first start would give German.
    WinStandIn::setUserDefaultUILanguage(0x0407);

    object = std::make_unique<Internationalization>();

    EXPECT_TRUE(object->isInitialized());
    expectState(*object, jp, 7, jpPreProd, {});
    EXPECT_TRUE(said("InternationalizationWin").empty()) << "the stored state was not taken";
    EXPECT_EQ(stored(), currentArchive(jp, 7, jpPreProd));
    EXPECT_TRUE(logs->withEvent("unable to de-serialize item").empty());
}

// By the locale table, 9 is en_CA, so the first read of the empty domain gives the CA host and the
// territory CA; the fill is kept for later reads.
TEST_F(InternationalizationBrowserTest, EmptyStoredDomainLoadsAsItIsAndIsFilledFromTheLocaleOnFirstUse)
{
    makeStorageAvailable();
    put(versionTwoArchive(u"", 9, u""));

    object = std::make_unique<Internationalization>();
    ASSERT_TRUE(object->isInitialized());
    EXPECT_EQ(object->getCurrentLocale(), 9);
    EXPECT_EQ(object->getPreProdDomain(), u"");
    EXPECT_EQ(stored(), currentArchive(u"", 9, u""));
    for (const StringImpl& body : sentBodies())
        EXPECT_EQ(body, valueBody(u"", 9, u""));
    const std::size_t updatesBefore = updates->count();

    const StringImpl ca = productionHost(u"CA");
    EXPECT_EQ(object->getCurrentDomain(), ca);
    EXPECT_EQ(object->getCurrentTerritory(), u"CA");
    EXPECT_EQ(object->getCurrentDomain(), ca);

    // Filling the domain is no change of its own: nothing is sent, stored or announced.
    EXPECT_TRUE(sent().empty());
    EXPECT_EQ(updates->count(), updatesBefore);
    EXPECT_EQ(stored(), currentArchive(u"", 9, u""));
    EXPECT_EQ(object->getPreProdDomain(), u"");

    // The next change carries it along.
    object->setAvailableContentLanguages({});
    EXPECT_EQ(stored(), currentArchive(ca, 9, u""));
    EXPECT_EQ(sentBodies(), std::vector<StringImpl>{valueBody(ca, 9, u"")});
}

// ---- Setters

TEST_F(InternationalizationBrowserTest, LocaleNamesOfTheTableAndOthers)
{
    startFresh();
    const StringImpl us = productionHost(u"US");
    const StringImpl usPreProd = preProductionHostOf(u"US");
    const struct {
        const char16_t* name;
        int locale;
    } cases[] = {
        {u"en_GB", 2},
        {u"fr_FR", 3},
        {u"de_DE", 4},
        {u"it_IT", 5},
        {u"es_ES", 6},
        {u"ja_JP", 7},
        {u"en_IN", 8},
        {u"en_CA", 9},
        {u"fr_CA", 10},
        {u"en_AU", 11},
        {u"en_NZ", 12},
        {u"en_US", 1},
        {u"xx_YY", 0},
        {u"fr_ca", 0},
        {u"fr-CA", 0},
        {u" en_US", 0},
        {u"en_US ", 0},
        {u"", 0},
        {u"UNKNOWN_LOCALE", 0},
        {u"1", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(Foundation::toUtf8(c.name));
        logs->clear();
        const std::size_t updatesBefore = updates->count();
        object->setCurrentLocale(c.name);

        EXPECT_EQ(object->getCurrentLocale(), c.locale);
        const std::string name = localeNameOf(c.locale);
        // Exactly two records per call: saving the locale and refreshing with its name.
        EXPECT_EQ(countSaid("Internationalization", "I Saving current locale to settings: " + name), 1u);
        EXPECT_EQ(countSaid("Internationalization", "I Refreshing locale with: " + name), 1u);
        EXPECT_EQ(said("Internationalization").size(), 2u);
        // The process-wide QLocale default follows the locale that was set.
        EXPECT_EQ(QLocale().name(), QLocale(QString::fromStdString(name)).name());
        // The domain stays as it was, whatever the locale.
        EXPECT_EQ(object->getCurrentDomain(), us);
        EXPECT_EQ(sentBodies(), std::vector<StringImpl>{valueBody(us, c.locale, usPreProd)});
        EXPECT_EQ(updates->count(), updatesBefore + 1);
        EXPECT_EQ(stored(), currentArchive(us, c.locale, usPreProd));
    }
}

// Setting a domain looks up its pre-production domain: stores without one of their own, an unknown
// host, and a pre-production host given as the domain all leave it empty. The locale stays 1
// throughout.
TEST_F(InternationalizationBrowserTest, CurrentDomainIsLoggedAndBringsItsPreProductionDomain)
{
    startFresh();
    const struct {
        StringImpl domain;
        StringImpl preProd;
    } cases[] = {
        {productionHost(u"UK"), preProductionHostOf(u"UK")},
        {productionHost(u"JP"), preProductionHostOf(u"JP")},
        {productionHost(u"FR"), preProductionHostOf(u"FR")},
        // Stores without one of their own, a host that is not a store's and a pre-production host.
        {productionHost(u"CA"), u""},
        {productionHost(u"AU"), u""},
        {u"music.elsewhere.example", u""},
        {preProductionHostOf(u"US"), u""},
        {productionHost(u"US"), preProductionHostOf(u"US")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(Foundation::toUtf8(c.domain));
        logs->clear();
        const std::size_t updatesBefore = updates->count();
        object->setCurrentDomain(c.domain);

        EXPECT_EQ(object->getCurrentDomain(), c.domain);
        EXPECT_EQ(object->getPreProdDomain(), c.preProd);
        EXPECT_EQ(said("Internationalization"),
            std::vector<std::string>{"I Saving current domain to settings: " + Foundation::toUtf8(c.domain)});
        EXPECT_EQ(object->getCurrentLocale(), 1);
        EXPECT_EQ(sentBodies(), std::vector<StringImpl>{valueBody(c.domain, 1, c.preProd)});
        EXPECT_EQ(updates->count(), updatesBefore + 1);
        EXPECT_EQ(stored(), currentArchive(c.domain, 1, c.preProd));
    }
}

// The territory comes from the domain's store, except that the AU host with the locale en_NZ gives
// NZ; with the US host, en_NZ still gives US, and an unknown host gives an empty territory.
TEST_F(InternationalizationBrowserTest, TerritoryFollowsTheDomainAndTheLocale)
{
    startFresh();
    const struct {
        StringImpl domain;
        const char16_t* locale;
        const char16_t* territory;
    } cases[] = {
        {productionHost(u"AU"), u"en_NZ", u"NZ"},
        {productionHost(u"AU"), u"en_AU", u"AU"},
        {productionHost(u"US"), u"en_NZ", u"US"},
        {productionHost(u"UK"), u"en_GB", u"GB"},
        {productionHost(u"CA"), u"fr_CA", u"CA"},
        {productionHost(u"IN"), u"en_IN", u"IN"},
        {productionHost(u"JP"), u"xx_YY", u"JP"},
        {u"music.elsewhere.example", u"en_US", u""},
        {u"music.elsewhere.example", u"en_NZ", u""},
        // An empty domain is first filled from the locale.
        {u"", u"en_NZ", u"NZ"},
        {u"", u"de_DE", u"DE"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(Foundation::toUtf8(c.domain) + " " + Foundation::toUtf8(c.locale));
        // The locale is set first, so an empty domain is filled from the locale that is current at
        // that moment.
        object->setCurrentLocale(c.locale);
        object->setCurrentDomain(c.domain);
        EXPECT_EQ(object->getCurrentTerritory(), c.territory);
    }
    // The last case's empty domain was filled from de_DE and the fill stuck.
    EXPECT_EQ(object->getCurrentDomain(), productionHost(u"DE"));
}

// ---- Sending the value

TEST_F(InternationalizationBrowserTest, BeforeItsStateIsKnownChangesAreOnlyAnnouncedHere)
{
    object = std::make_unique<Internationalization>();
    ASSERT_FALSE(object->isInitialized());

    object->setAvailableContentLanguages(someLanguages());
    EXPECT_EQ(updates->count(), 1u);
    object->setCurrentLocale(u"de_DE");
    EXPECT_EQ(updates->count(), 2u);
    object->setCurrentDomain(productionHost(u"DE"));
    EXPECT_EQ(updates->count(), 3u);
    EXPECT_EQ(updates->threads(), std::vector<int>(3, Kelvra::Event::Dispatcher::currentThreadId()));
    // Nor does a request of the render process get an answer.
    ASSERT_TRUE(writeMessage(render, messageWithValue(refreshMessageName, std::nullopt)));
    // A fixed wait is the only way to show that no answer comes; 300 milliseconds gives the
    // browser time to send one if it would.
    std::this_thread::sleep_for(300ms);
    EXPECT_TRUE(sent().empty());
    EXPECT_FALSE(object->isInitialized());

    // The first start's choice keeps the languages and is sent.
    makeStorageAvailable();
    ASSERT_TRUE(object->isInitialized());
    const std::vector<AvailableLanguage> languages = withoutRanks(someLanguages());
    const StringImpl us = productionHost(u"US");
    const StringImpl usPreProd = preProductionHostOf(u"US");
    const std::vector<StringImpl> values = sentBodies();
    ASSERT_FALSE(values.empty());
    EXPECT_EQ(values.back(), valueBody(us, 1, usPreProd, languages));
    // Three earlier publishes plus one for each value sent at initialization.
    EXPECT_EQ(updates->count(), 3 + values.size());

    // Now the render process's request is answered.
    ASSERT_TRUE(writeMessage(render, messageWithValue(refreshMessageName, std::nullopt)));
    const std::optional<IpcTest::Bytes> frame = render.readFrame(5s);
    ASSERT_TRUE(frame);
    CefRefPtr<CefProcessMessage> answer = Kelvra::Ipc::Serialization::deserialize(frame->data(), frame->size());
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->GetName().ToString(), valueMessageName);
    EXPECT_EQ(bodyOf(answer->GetArgumentList()->GetDictionary(0)->GetString("value").ToString16()),
        valueBody(us, 1, usPreProd, languages));
}

// After initialization each setter sends exactly one value, publishes once without arguments and
// rewrites the store.
TEST_F(InternationalizationBrowserTest, OnceReadyEachChangeIsSentStoredAndAnnouncedOnce)
{
    startFresh();
    const StringImpl us = productionHost(u"US");
    const StringImpl usPreProd = preProductionHostOf(u"US");
    const std::vector<AvailableLanguage> languages = withoutRanks(someLanguages());
    const std::size_t updatesBefore = updates->count();

    object->setAvailableContentLanguages(someLanguages());
    // The object keeps the ranks it was given, while the value and the store carry the list
    // without them.
    EXPECT_EQ(object->getAvailableContentLanguages(), someLanguages()) << "the rank is kept in memory";
    EXPECT_EQ(sentBodies(), std::vector<StringImpl>{valueBody(us, 1, usPreProd, languages)});
    EXPECT_EQ(updates->count(), updatesBefore + 1);
    EXPECT_EQ(stored(), currentArchive(us, 1, usPreProd, languages));

    object->setCurrentLocale(u"ja_JP");
    EXPECT_EQ(sentBodies(), std::vector<StringImpl>{valueBody(us, 7, usPreProd, languages)});
    EXPECT_EQ(updates->count(), updatesBefore + 2);

    const StringImpl jp = productionHost(u"JP");
    object->setCurrentDomain(jp);
    EXPECT_EQ(sentBodies(), std::vector<StringImpl>{valueBody(jp, 7, preProductionHostOf(u"JP"), languages)});
    EXPECT_EQ(updates->count(), updatesBefore + 3);
    EXPECT_EQ(stored(), currentArchive(jp, 7, preProductionHostOf(u"JP"), languages));

    // An empty list is a change too.
    object->setAvailableContentLanguages({});
    EXPECT_EQ(sentBodies(), std::vector<StringImpl>{valueBody(jp, 7, preProductionHostOf(u"JP"))});
    EXPECT_EQ(updates->count(), updatesBefore + 4);
    for (const std::size_t count : updates->argumentCounts())
        EXPECT_EQ(count, 0u);
}

// ---- Values from the render process

TEST_F(InternationalizationBrowserTest, ValueFromTheRenderProcessIsTakenStoredAndAnnounced)
{
    startFresh();
    const StringImpl jp = productionHost(u"JP");
    const StringImpl jpPreProd = preProductionHostOf(u"JP");
    const std::vector<AvailableLanguage> languages = withoutRanks(someLanguages());
    const std::size_t updatesBefore = updates->count();

    receive(valueText(jp, 7, jpPreProd, languages));

    expectState(*object, jp, 7, jpPreProd, languages);
    EXPECT_TRUE(object->isInitialized());
    EXPECT_EQ(updates->count(), updatesBefore + 1);
    EXPECT_EQ(updates->threads().back(), Kelvra::Event::DEFAULT_THREAD);
    EXPECT_EQ(stored(), currentArchive(jp, 7, jpPreProd, languages));
    EXPECT_TRUE(sent().empty()) << "a received value is not sent back";

    // Taken as it comes: the pre-production domain is not looked up again.
    receive(valueText(productionHost(u"UK"), 2, u"other.preprod.example"));
    expectState(*object, productionHost(u"UK"), 2, u"other.preprod.example", {});
    EXPECT_EQ(stored(), currentArchive(productionHost(u"UK"), 2, u"other.preprod.example"));
}

// The fields are read in order until the text breaks off or stops parsing; fields before the break
// take the new values and the rest keep what they held. The state carries over from row to row, so
// "ends after the domain" keeps locale 7 and the list from "whole".
TEST_F(InternationalizationBrowserTest, ValueThatBreaksOffKeepsTheFieldsReadBeforeTheBreak)
{
    startFresh();
    const StringImpl jp = productionHost(u"JP");
    const StringImpl jpPreProd = preProductionHostOf(u"JP");
    const StringImpl uk = productionHost(u"UK");
    const std::vector<AvailableLanguage> languages = withoutRanks(someLanguages());
    const StringImpl header = archiveHeader();

    struct Expected {
        StringImpl domain;
        int locale;
        StringImpl preProd;
        std::vector<AvailableLanguage> languages;
    };
    const struct {
        const char* what;
        StringImpl value;
        Expected expected;
    } cases[] = {
        {"whole", valueText(jp, 7, jpPreProd, languages), {jp, 7, jpPreProd, languages}},
        {"ends after the domain", header + u"0 2 0 0 " + token(uk), {uk, 7, jpPreProd, languages}},
        {"ends after the locale", header + u"0 2 0 0 " + token(jp) + u" 12", {jp, 12, jpPreProd, languages}},
        {"ends after the pre-production domain", header + u"0 2 0 0 " + token(jp) + u" 3 " + token(u"p.example"),
            {jp, 3, u"p.example", languages}},
        {"class version 1 has no languages", valueText(uk, 2, u"q.example", {}, 1), {uk, 2, u"q.example", languages}},
        {"header only", header, {uk, 2, u"q.example", languages}},
        {"no archive", u"garbage", {uk, 2, u"q.example", languages}},
        {"archive of another kind", u"22 serialization::archivX 18 0 2 0 0 " + token(jp) + u" 7",
            {uk, 2, u"q.example", languages}},
        {"empty list", valueText(jp, 11, u"", {}), {jp, 11, u"", {}}},
    };
    // Every row, even one that changes nothing, still publishes once and rewrites the store.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::size_t updatesBefore = updates->count();
        receive(c.value);
        expectState(*object, c.expected.domain, c.expected.locale, c.expected.preProd, c.expected.languages);
        // The receipt goes on as for a whole value.
        EXPECT_EQ(updates->count(), updatesBefore + 1);
        EXPECT_EQ(
            stored(), currentArchive(c.expected.domain, c.expected.locale, c.expected.preProd, c.expected.languages));
    }
    EXPECT_TRUE(sent().empty());
}

// The locale "x" cannot be read, so locale 7 stays and the well-formed pre-production domain after
// it is not taken either, while the domain before it is.
TEST_F(InternationalizationBrowserTest, FieldThatCannotBeReadKeepsItsOldValue)
{
    startFresh();
    const StringImpl jp = productionHost(u"JP");
    const StringImpl jpPreProd = preProductionHostOf(u"JP");
    receive(valueText(jp, 7, jpPreProd));

    const StringImpl uk = productionHost(u"UK");
    receive(archiveHeader() + u"0 2 0 0 " + token(uk) + u" x " + token(u"p.example"));

    expectState(*object, uk, 7, jpPreProd, {});
    EXPECT_EQ(stored(), currentArchive(uk, 7, jpPreProd));
}

// A received list replaces the ranked one as it is, with each rank 0.
TEST_F(InternationalizationBrowserTest, ReceivedLanguagesHaveNoRank)
{
    startFresh();
    object->setAvailableContentLanguages(someLanguages());
    ASSERT_EQ(object->getAvailableContentLanguages().front().rank, 4u);

    const std::vector<AvailableLanguage> received{
        {u"English", u"English", "en", 0},
        {u"Espa\u00f1ol", u"espa\u00f1ol", "es", 0},
    };
    receive(valueText(productionHost(u"US"), 1, preProductionHostOf(u"US"), received));

    EXPECT_EQ(object->getAvailableContentLanguages(), received) << "a rank is no part of the value";
}

// ---- In a render process, with the test as its browser process

class InternationalizationRenderTest : public InternationalizationFixture {
protected:
    void SetUp() override
    {
        InternationalizationFixture::SetUp();
        Kelvra::parseProcessType("--type=renderer");
        CefStandIn::startThreads(CefStandIn::ProcessKind::Renderer);
        server = std::make_unique<IpcTest::RawServer>(
            WinStandIn::pipeSocketPath(Kelvra::Ipc::ProcessMessageRouter::pipeName()));
        ASSERT_TRUE(server->valid());
        Kelvra::Ipc::ProcessMessageRouter::instance().init();
        browser = server->accept(10s);
        ASSERT_TRUE(browser.valid());
    }
    void TearDown() override
    {
        object.reset();
        // The pipe's and the browser's threads end before the process does, so that no late task logs
        // into objects the exit has destroyed.
        Kelvra::Ipc::ProcessMessageRouter::instance().shutdown();
        CefStandIn::stopThreads();
        InternationalizationFixture::TearDown();
    }

    // Runs the render thread's due tasks; the test's thread is that thread.
    static void pump() { CefDoMessageLoopWork(); }

    // Every message from the render process up to a marker sent after the code under test.
    std::vector<CefRefPtr<CefProcessMessage>> messages()
    {
        Kelvra::Ipc::sendMessageToOtherProcess(CefDictionaryValue::Create(), markerName);
        std::vector<CefRefPtr<CefProcessMessage>> found;
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (std::chrono::steady_clock::now() < deadline) {
            pump();
            if (browser.staysSilent(5ms))
                continue;
            const std::optional<IpcTest::Bytes> frame = browser.readFrame(5s);
            if (!frame)
                break;
            CefRefPtr<CefProcessMessage> message
                = Kelvra::Ipc::Serialization::deserialize(frame->data(), frame->size());
            if (!message)
                break;
            if (message->GetName().ToString() == markerName)
                return found;
            found.push_back(message);
        }
        ADD_FAILURE() << "the marker did not arrive";
        return found;
    }

    // The bodies of the value messages up to the marker; any other message fails the test.
    std::vector<StringImpl> sentBodies()
    {
        std::vector<StringImpl> bodies;
        for (const CefRefPtr<CefProcessMessage>& message : messages()) {
            EXPECT_EQ(message->GetName().ToString(), valueMessageName);
            CefRefPtr<CefDictionaryValue> body = message->GetArgumentList()->GetDictionary(0);
            bodies.push_back(body ? bodyOf(body->GetString("value").ToString16()) : u"<no body>");
        }
        return bodies;
    }

    std::unique_ptr<IpcTest::RawServer> server;
    IpcTest::RawPipe browser;
    std::unique_ptr<Internationalization> object;
};

// The constructor sends exactly one refresh request. Until the browser answers, the object has
// locale 0 and no domain, and reading the domain logs noDomainFoundForUnknownLocale once.
TEST_F(InternationalizationRenderTest, TakesTheBrowsersValueAndSendsItsOwnChangesBack)
{
    object = std::make_unique<Internationalization>();
    const std::vector<CefRefPtr<CefProcessMessage>> request = messages();
    ASSERT_EQ(request.size(), 1u);
    EXPECT_EQ(request[0]->GetName().ToString(), refreshMessageName);

    // Nothing known yet: no locale, no domain, nothing to send.
    EXPECT_FALSE(object->isInitialized());
    EXPECT_EQ(object->getCurrentLocale(), 0);
    EXPECT_EQ(object->getCurrentDomain(), u"");
    EXPECT_EQ(logs->withEvent("noDomainFoundForUnknownLocale").size(), 1u);
    // Before the browser's value, a change is published but not sent.
    object->setAvailableContentLanguages({{u"Deutsch", u"Deutsch", "de", 0}});
    EXPECT_EQ(updates->count(), 1u);
    EXPECT_TRUE(messages().empty());

    const StringImpl jp = productionHost(u"JP");
    const StringImpl jpPreProd = preProductionHostOf(u"JP");
    const std::vector<AvailableLanguage> languages = withoutRanks(someLanguages());
    // The browser's value makes the object initialized and is published on RENDER_THREAD.
    ASSERT_TRUE(writeMessage(browser, messageWithValue(valueMessageName, valueText(jp, 7, jpPreProd, languages))));
    ASSERT_TRUE(eventually([&] { return updates->count() >= 2; }, pump));

    EXPECT_TRUE(object->isInitialized());
    EXPECT_EQ(object->getCurrentLocale(), 7);
    EXPECT_EQ(object->getCurrentDomain(), jp);
    EXPECT_EQ(object->getPreProdDomain(), jpPreProd);
    EXPECT_EQ(object->getAvailableContentLanguages(), languages);
    EXPECT_EQ(updates->threads().back(), Kelvra::Event::RENDER_THREAD);
    // Neither sent back nor stored from here.
    EXPECT_TRUE(messages().empty());

    // The web application's changes go to the browser process.
    object->setCurrentLocale(u"fr_CA");
    EXPECT_EQ(sentBodies(), std::vector<StringImpl>{valueBody(jp, 10, jpPreProd, languages)});
    EXPECT_EQ(updates->count(), 3u);
    const StringImpl ca = productionHost(u"CA");
    object->setCurrentDomain(ca);
    // The CA host has no pre-production domain, so the value sent carries an empty one.
    EXPECT_EQ(sentBodies(), std::vector<StringImpl>{valueBody(ca, 10, u"", languages)});
    EXPECT_EQ(updates->count(), 4u);
    EXPECT_EQ(object->getCurrentTerritory(), u"CA");

    // The browser's request is answered with the current value.
    ASSERT_TRUE(writeMessage(browser, messageWithValue(refreshMessageName, std::nullopt)));
    ASSERT_TRUE(eventually([&] { return updates->count() >= 5; }, pump));
    EXPECT_EQ(sentBodies(), std::vector<StringImpl>{valueBody(ca, 10, u"", languages)});
}

// Locale 5 set before the browser's value survives a value that breaks off after the domain, while
// the pre-production domain and the list stay empty; a partial value still makes the object
// initialized.
TEST_F(InternationalizationRenderTest, ValueThatBreaksOffAfterTheDomainMakesItReadyWithTheRestAsItWas)
{
    object = std::make_unique<Internationalization>();
    messages();
    object->setCurrentLocale(u"it_IT");
    ASSERT_EQ(object->getCurrentLocale(), 5);
    ASSERT_FALSE(object->isInitialized());

    const StringImpl uk = productionHost(u"UK");
    const std::size_t before = updates->count();
    ASSERT_TRUE(writeMessage(browser, messageWithValue(valueMessageName, archiveHeader() + u"0 2 0 0 " + token(uk))));
    ASSERT_TRUE(eventually([&] { return updates->count() > before; }, pump));

    EXPECT_TRUE(object->isInitialized());
    EXPECT_EQ(object->getCurrentDomain(), uk);
    EXPECT_EQ(object->getCurrentLocale(), 5);
    EXPECT_EQ(object->getPreProdDomain(), u"");
    EXPECT_TRUE(object->getAvailableContentLanguages().empty());
}

// ---- The marketplace: its features, its configuration and the customer's marketplace

// Runs after every task posted to the thread before now.
void settleI18nThread(int threadId)
{
    std::mutex mutex;
    std::condition_variable ran;
    bool done = false;
    Kelvra::Event::Dispatcher::post(threadId, Kelvra::Event::Task([&] {
        std::lock_guard<std::mutex> guard(mutex);
        done = true;
        ran.notify_all();
    }));
    std::unique_lock<std::mutex> lock(mutex);
    ASSERT_TRUE(ran.wait_for(lock, 10s, [&] { return done; }));
}

// The three store features of the "default" entry, which decides while no customer is known.
void offerStores(bool canada, bool india, bool australia)
{
    Kelvra::Marketplace::MarketplaceInfo entry;
    entry.features = {{u"domainCAEnabled", canada}, {u"domainINEnabled", india}, {u"domainAUEnabled", australia}};
    Kelvra::MarketplaceSettings::instance()->mergeFromRemoteConfig({{u"default", entry}}, false);
}

// One row: the user's language and nation, which of the three stores the marketplace offers, and
// the locale expected.
struct OfferedStoreCase {
    LANGID language;
    GEOID nation;
    bool canada;
    bool india;
    bool australia;
    const char* locale;
};

// For example 0x0C0C with nation 244 gives fr_CA while Canada is offered and en_US when it is not.
// Only the last record, the locale string, is compared, since the earlier ones do not depend on
// the features.
TEST(InternationalizationMarketplaceFeatures, LocalesOfStoresTheMarketplaceDoesNotOfferBecomeEnUs)
{
    const OfferedStoreCase cases[] = {
        {0x0C0C, 244, true, true, true, "fr_CA"},
        {0x0C0C, 244, false, true, true, "en_US"},
        {0x0C0C, 244, true, false, false, "fr_CA"},
        {0x1009, 244, false, true, true, "en_US"},
        {0x0409, 39, false, true, true, "en_US"},
        {0x0409, 39, true, false, false, "en_CA"},
        {0x0439, 244, true, true, true, "en_IN"},
        {0x0439, 244, true, false, true, "en_US"},
        {0x4009, 244, false, true, false, "en_IN"},
        {0x0C09, 244, true, true, true, "en_AU"},
        {0x0C09, 244, true, true, false, "en_US"},
        {0x1409, 244, true, true, false, "en_US"},
        {0x0409, 183, true, true, false, "en_US"},
        {0x0409, 183, false, false, true, "en_NZ"},
        // Locales of other stores are never narrowed.
        {0x0809, 244, false, false, false, "en_GB"},
        {0x0407, 244, false, false, false, "de_DE"},
        {0x0444, 244, false, false, false, "en_US"},
    };
    auto logs = TestSupport::captureLogs();
    for (const OfferedStoreCase& c : cases) {
        SCOPED_TRACE(testing::Message() << "language " << c.language << " nation " << c.nation << " features "
                                        << c.canada << c.india << c.australia);
        WinStandIn::setUserDefaultUILanguage(c.language);
        WinStandIn::setUserGeoId(c.nation);
        offerStores(c.canada, c.india, c.australia);
        logs->clear();

        EXPECT_EQ(Internationalization::getPreferredLanguage(), c.locale);
        const std::vector<std::string> lines = plainRecords(*logs, "InternationalizationWin");
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines.back(), std::string("I Locale string based on Windows User Default UI Language ID: ") + c.locale);
    }
    WinStandIn::resetUserLocale();
}

// While the marketplace store holds no configuration, the first start waits: it logs that once,
// stores nothing and ignores update announcements. The first configuration merged makes the choice
// exactly once.
TEST_F(InternationalizationBrowserTest, FirstStartWaitsForTheMarketplaceConfigurationThenChoosesOnce)
{
    const auto settings = Kelvra::MarketplaceSettings::instance();
    // A store without any entry: what a failed built-in table leaves.
    settings->loadFromText(archiveHeader() + u"0 2 0 0 0");
    ASSERT_FALSE(Kelvra::MarketplaceSettings::hasConfiguration());

    object = std::make_unique<Internationalization>();
    makeStorageAvailable();

    EXPECT_FALSE(object->isInitialized());
    EXPECT_EQ(said("Internationalization"),
        std::vector<std::string>{"I Waiting for remote marketplace settings configuration"});
    EXPECT_EQ(stored(), std::nullopt);
    // An announcement while the store is still empty changes nothing.
    Kelvra::Event::publish(Kelvra::MarketplaceSettings::updateTopic, {});
    settleI18nThread(Kelvra::Event::DEFAULT_THREAD);
    EXPECT_FALSE(object->isInitialized());
    std::vector<StringImpl> bodies;
    otherObjectsValues(&bodies);
    EXPECT_TRUE(bodies.empty());
    EXPECT_EQ(updates->count(), 0u);

    settings->mergeFromRemoteConfig({{u"default", Kelvra::Marketplace::MarketplaceInfo()}}, true);
    // The choice happens on another thread, so the test polls for it and then settles
    // DEFAULT_THREAD before reading the state.
    ASSERT_TRUE(eventually([&] { return object->isInitialized(); }));
    settleI18nThread(Kelvra::Event::DEFAULT_THREAD);

    const StringImpl us = productionHost(u"US");
    const StringImpl usPreProd = preProductionHostOf(u"US");
    expectState(*object, us, 1, usPreProd, {});
    EXPECT_EQ(stored(), currentArchive(us, 1, usPreProd));
    EXPECT_EQ(countSaid("Internationalization", "I Setting prod domain: " + Foundation::toUtf8(us) + " by default"), 1u);
    bodies.clear();
    otherObjectsValues(&bodies);
    ASSERT_FALSE(bodies.empty());
    EXPECT_EQ(bodies.back(), valueBody(us, 1, usPreProd));
    ASSERT_FALSE(updates->threads().empty());
    EXPECT_EQ(updates->threads().back(), Kelvra::Event::DEFAULT_THREAD);

    // Later announcements find the choice made.
    const std::size_t before = updates->count();
    logs->clear();
    // Further merges and announcements after the choice publish, log and send nothing.
    settings->mergeFromRemoteConfig({}, true);
    Kelvra::Event::publish(Kelvra::MarketplaceSettings::updateTopic, {});
    settleI18nThread(Kelvra::Event::DEFAULT_THREAD);
    EXPECT_EQ(updates->count(), before);
    EXPECT_TRUE(said("Internationalization").empty());
    bodies.clear();
    otherObjectsValues(&bodies);
    EXPECT_TRUE(bodies.empty());
}

// The row names the thread on which the domain change is expected to be published, depending on
// how the object reached its state.
struct MarketplaceIdCase {
    const char* name;
    bool fromStoredState;
    int thread;
};

void PrintTo(const MarketplaceIdCase& c, std::ostream* out)
{
    *out << c.name;
}

class InternationalizationMarketplaceIdTest : public InternationalizationBrowserTest,
                                              public ::testing::WithParamInterface<MarketplaceIdCase> { };

// A committed marketplace id makes the CA host current with its looked-up pre-production domain
// while the locale stays 1; it is logged, stored, sent and published once.
TEST_P(InternationalizationMarketplaceIdTest, CustomersMarketplaceMakesItsStoreHostCurrent)
{
    const MarketplaceIdCase& c = GetParam();
    const StringImpl us = productionHost(u"US");
    if (c.fromStoredState) {
        makeStorageAvailable();
        put(currentArchive(us, 1, preProductionHostOf(u"US")));
        object = std::make_unique<Internationalization>();
    } else {
        object = std::make_unique<Internationalization>();
        makeStorageAvailable();
    }
    ASSERT_TRUE(object->isInitialized());
    otherObjectsValues();
    logs->clear();
    const std::size_t before = updates->count();

    Kelvra::CustomerInfo::setMarketplaceId("MKT-CA-1");
    Kelvra::CustomerInfo::setMusicTerritory("CA");
    Kelvra::CustomerInfo::commitChanges();
    ASSERT_TRUE(updates->waitFor(before + 1));
    settleI18nThread(c.thread);

    const StringImpl ca = productionHost(u"CA");
    const StringImpl caPreProd = Globalization::preProductionHost(ca);
    EXPECT_EQ(object->getCurrentDomain(), ca);
    EXPECT_EQ(object->getPreProdDomain(), caPreProd);
    EXPECT_EQ(object->getCurrentLocale(), 1) << "the locale stays";
    EXPECT_EQ(updates->count(), before + 1);
    EXPECT_EQ(updates->threads().back(), c.thread);
    EXPECT_EQ(stored(), currentArchive(ca, 1, caPreProd));
    std::vector<StringImpl> bodies;
    otherObjectsValues(&bodies);
    EXPECT_EQ(bodies, std::vector<StringImpl>{valueBody(ca, 1, caPreProd)});
    EXPECT_EQ(countSaid("Internationalization", "I Saving current domain to settings: " + Foundation::toUtf8(ca)), 1u);

    // Another property of the customer leaves the domain alone.
    Kelvra::CustomerInfo::setName("Someone");
    Kelvra::CustomerInfo::commitChanges();
    settleI18nThread(c.thread);
    EXPECT_EQ(updates->count(), before + 1);
}

INSTANTIATE_TEST_SUITE_P(Cases, InternationalizationMarketplaceIdTest,
    ::testing::Values(MarketplaceIdCase{"AfterTheStoredStateLoaded", true, Kelvra::Event::DEFAULT_THREAD},
        MarketplaceIdCase{"AfterTheFirstStartsChoice", false, Kelvra::Event::MUSIC_LIBRARY_THREAD}),
    [](const ::testing::TestParamInfo<MarketplaceIdCase>& info) { return std::string(info.param.name); });

// ---- Content languages

// The catalog's client as the test plays it: each sync keeps its completion for the test to answer.
class ScriptedLanguageClient : public Kelvra::ContentLanguageClient {
public:
    explicit ScriptedLanguageClient(Internationalization& target)
        : m_target(target)
    {
    }

    // Each call is counted and replaces any completion held before.
    bool sync(Completion completion) override
    {
        ++syncs;
        m_completion = std::move(completion);
        return true;
    }

    // A fresh list is handed over before the completion, as the catalog's client does.
    void answer(const std::optional<std::vector<AvailableLanguage>>& fresh)
    {
        // A fresh list reaches the object before the completion runs, so the completion's callback
        // sees it.
        if (fresh)
            m_target.setAvailableContentLanguages(*fresh);
        // The completion is moved out and cleared before it is called, so a sync started while it
        // runs keeps its own completion.
        Completion completion = std::move(m_completion);
        m_completion = nullptr;
        ASSERT_TRUE(completion);
        completion(fresh.has_value());
    }

    int syncs = 0;

private:
    Internationalization& m_target;
    Completion m_completion;
    IMPLEMENT_REFCOUNTING(ScriptedLanguageClient);
};

// The client is made once and kept, every request syncs, and only the latest callback hears the
// answer; "a:3:3" means the callback got three languages and the object reported three when asked.
TEST_F(InternationalizationBrowserTest, ContentLanguagesReachTheLatestCallbackFreshOrFromTheStore)
{
    startFresh();
    CefRefPtr<ScriptedLanguageClient> client;
    int made = 0;
    Internationalization::setContentLanguageClientFactory([&]() -> CefRefPtr<Kelvra::ContentLanguageClient> {
        ++made;
        client = new ScriptedLanguageClient(*object);
        return client;
    });
    std::vector<std::string> calls;
    // Each callback asks the object again, which it could not if it were called under the object's lock.
    auto callback = [&](const std::string& name) {
        return [&, name](const std::vector<AvailableLanguage>& languages) {
            calls.push_back(name + ":" + std::to_string(languages.size()) + ":"
                + std::to_string(object->getAvailableContentLanguages().size()));
        };
    };
    const std::vector<AvailableLanguage> first = someLanguages();
    const std::vector<AvailableLanguage> second{{u"Deutsch", u"Deutsch", "de", 1}};

    object->requestAvailableContentLanguages(callback("a"));
    ASSERT_TRUE(client);
    client->answer(first);
    EXPECT_EQ(calls, std::vector<std::string>{"a:3:3"});
    EXPECT_EQ(sentBodies(), std::vector<StringImpl>{valueBody(productionHost(u"US"), 1, preProductionHostOf(u"US"),
                                withoutRanks(first))});

    // A failure hands over the stored list.
    logs->clear();
    // A failed sync hands the stored list to the callback and logs that it did so.
    object->requestAvailableContentLanguages(callback("b"));
    client->answer(std::nullopt);
    EXPECT_EQ(calls, (std::vector<std::string>{"a:3:3", "b:3:3"}));
    EXPECT_EQ(said("Internationalization"),
        std::vector<std::string>{"I using cached translated available content languages"});

    // A second request before the answer replaces the first callback; the answer then reaches only it.
    object->requestAvailableContentLanguages(callback("c"));
    object->requestAvailableContentLanguages(callback("d"));
    client->answer(second);
    EXPECT_EQ(calls, (std::vector<std::string>{"a:3:3", "b:3:3", "d:1:1"}));
    EXPECT_EQ(object->getAvailableContentLanguages(), second);
    EXPECT_EQ(made, 1) << "the client is made once and kept";
    EXPECT_EQ(client->syncs, 4);
}

// No factory is set in this test, so the request logs noContentLanguageClient and hands over the
// stored list before it returns.
TEST_F(InternationalizationBrowserTest, WithoutAContentLanguageClientTheStoredListIsHandedOver)
{
    startFresh();
    object->setAvailableContentLanguages(someLanguages());
    std::vector<std::size_t> sizes;
    object->requestAvailableContentLanguages(
        [&](const std::vector<AvailableLanguage>& languages) { sizes.push_back(languages.size()); });
    EXPECT_EQ(sizes, std::vector<std::size_t>{3});
    EXPECT_EQ(logs->withEvent("noContentLanguageClient").size(), 1u);
    EXPECT_EQ(countSaid("Internationalization", "I using cached translated available content languages"), 1u);
}

} // namespace
