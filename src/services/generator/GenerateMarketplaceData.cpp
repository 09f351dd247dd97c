// Writes the built-in marketplace table, a JSON document, from the deployment values and the list of
// string ids: generate-marketplace-data <string-ids.txt> <marketplaces.json>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "native/Util/Deployment.h"
#include "native/Util/Strings.h"

namespace {

using Kelvra::Deployment::store;

// The columns of the feature table, in this order; '.' leaves the key out.
enum Column { US, GB, DE, FR, IT, ES, JP, ROW_NA, ROE_EU, ROW_FE, CA, IN, DEFAULT, NONE };

// One row of the feature table: a flag name and a string with one character per Column, where 'y'
// writes true and 'n' writes false.
struct FeatureRow {
    const char* key;
    const char* values;
};

// Every values string has 13 characters, indexed US through DEFAULT. NONE is never an index,
// because writeFeatures returns before reading for it. For example, showLyrics "yyynnnnnnnnn."
// writes true for US, GB and DE, false for FR through IN, and nothing for the default entry.
const FeatureRow featureTable[] = {
    {"importEnabled", "yyyyyynnnn..."},
    {"downloadEnabled", "yyyyyyynnn..."},
    {"showLyrics", "yyynnnnnnnnn."},
    {"showBadging", "yyyyyyynnn..."},
    {"showArtistLinks", "yyyyyyyyyy.n."},
    {"showStore", "yyyyyyynnn..."},
    {"showUpsell", "yyyyyyyyyy..."},
    {"accountCreation", "yyyyyyyyyy..."},
    {"showPopularity", "yyyyyyyyyy..."},
    {"accountMigrationEnabled", "yyyyyynnnn..."},
    {"showStations", "yyyyyyyyyy..."},
    {"showOvaloUX", "yyynnnynnnyy."},
    {"showFaldricUX", "yyyyyyyyyynn."},
    {"showLanguagePreferences", "nnnnnnnnnn.y."},
    {"hasCloudLockerContent", "yyyyyyynnn..."},
    {"showRecents", "yyyyyyyyyy..."},
    {"quenbySyncEnabled", "yyyyyyyyyy..."},
    {"fetchRemoteConfig", "yyyyyyyyyy..y"},
    {"getOvaloStationRecsEnabled", "yyy.........n"},
    {"getFaldricStationRecsEnabled", "yyy.........n"},
    {"lookupArtistStationEnabled", "yyyyyynyyy..."},
    {"CSVDumpEnabled", "nnnnnnnnnn..."},
    {"domainCAEnabled", "............y"},
    {"domainINEnabled", "............y"},
    {"domainAUEnabled", "............y"},
    {"uploadDeprecation", "............y"},
    {"uploadDeprecationPremium", "............y"},
    {"winStoreMinimizeToTrayEnabled", "............n"},
    {"enableELFSettings", "y...........n"},
    {"enableSearchTopHit", "............y"},
    {"getOvaloPlaylistRecsEnabled", "yyy...y...y.n"},
    {"getFaldricPlaylistRecsEnabled", "yyyyyyyyyy..n"},
    {"getOvaloSimilarAlbumRecsEnabled", "yyy...y...y.n"},
    {"getFaldricSimilarAlbumRecsEnabled", "yyyyyyyyyy..n"},
    {"showOvaloRecsTabEnabled", "yyy...y...y.n"},
    {"showFaldricRecsTabEnabled", "yyyyyyyyyy..n"},
    {"ghostListeningEnabled", "yyyyyyyyyyyn."},
    {"sharingEnabled", "yyyyyyyyyy.y."},
    {"showOvaloUpsell", "..........yn."},
    {"openOvaloUpsellInExternalBrowser", "...........yn"},
    {"getOvaloTrialEligibility", "yyynnnynnn..."},
};

// Decides which entries receive a given deployment url.
enum class UrlScope { Marketplaces, WithCaIn, WithAuNz, AllButDefault, EightMarketplaces };

// Keys not listed fall back to Marketplaces, which admits only entries with a marketplace id. A
// new deployment url therefore appears only in marketplace entries until it is added here.
UrlScope urlScope(const std::string& key)
{
    static const std::map<std::string, UrlScope> scopes{
        {"accountValidate", UrlScope::WithCaIn}, {"deviceAuth", UrlScope::WithCaIn},
        {"onlineCheckUrl", UrlScope::WithCaIn}, {"ovaloUpsellSignUpUrl", UrlScope::WithCaIn},
        {"refMarkerTargetUrl", UrlScope::WithCaIn}, {"tavrenUrl", UrlScope::WithAuNz},
        {"kvtpUrl", UrlScope::WithAuNz}, {"familySubscriptionSignUpUrl", UrlScope::WithAuNz},
        {"loskLegacyUrl", UrlScope::WithAuNz}, {"loskStationsUrl", UrlScope::WithAuNz},
        {"loskUrl", UrlScope::WithAuNz}, {"pembrowUrl", UrlScope::WithAuNz}, {"quenbyUrl", UrlScope::WithAuNz},
        {"playlistUrl", UrlScope::WithAuNz}, {"draveloUrl", UrlScope::WithAuNz},
        {"subscriptionSignUpUrl", UrlScope::WithAuNz}, {"suggestUrl", UrlScope::WithAuNz},
        {"zavrellUrl", UrlScope::WithAuNz}, {"orvaneMusic", UrlScope::AllButDefault},
        {"authReturnToUrl", UrlScope::AllButDefault}, {"authSignInUrl", UrlScope::AllButDefault},
        {"zaredAzadurTermsOfUseLink", UrlScope::AllButDefault}, {"customerServiceLink", UrlScope::AllButDefault},
        {"helpLink", UrlScope::AllButDefault}, {"rhuzoUrl", UrlScope::AllButDefault},
        {"privacyLink", UrlScope::AllButDefault}, {"remoteSettingsUrl", UrlScope::AllButDefault},
        {"thirdPartyAttribution", UrlScope::AllButDefault},
        {"uploadDeprecationUrl", UrlScope::EightMarketplaces},
        {"uploadDeprecationPremiumUrl", UrlScope::EightMarketplaces}};
    const auto found = scopes.find(key);
    return found == scopes.end() ? UrlScope::Marketplaces : found->second;
}

// The twelve locales written under each strings object, in this order. They are sorted, so de_DE
// comes first and en_AU second.
const std::vector<std::string> realLocales{
    "de_DE", "en_AU", "en_CA", "en_GB", "en_IN", "en_NZ", "en_US", "es_ES", "fr_CA", "fr_FR", "it_IT", "ja_JP"};

// Ids that native code shows get their wording; every other text is its id's words.
const std::map<std::string, std::string> wordings{
    {"App_Name", "Orvane Music"},
    {"minimize_to_tray", "Minimize to Tray"},
    {"show_app", "Show {{App_Name}}"},
    {"menu_Exit", "Exit"},
    {"Unknown", "Unknown"},
    {"Renderer_Crash_Text", "Something went wrong."},
    {"Renderer_Crash_Subtext", "{{App_Name}} stopped unexpectedly. Restart it to continue."},
    {"Crash_ContactUs", "If this keeps happening, {{startLink}}contact Customer Service{{endLink}}."},
    {"OnLoadError_Text", "We can't connect right now."},
    {"OnLoadError_SubText",
        "Check your Internet connection and try again. If the problem continues, {{startLink}}contact "
        "Customer Service{{endLink}}."},
};

// Fixed id lists for the AU and NZ entries and for CA. IN takes the CA list plus one more id.
const std::vector<std::string> auNzIds{"Authorize", "Tooltip_close_left_nav", "ghost_listening_upsell",
    "minimize_to_tray", "start_30_day_trial", "faldric_renewal", "faldric_renewal_ovalo_no_trial",
    "faldric_trialEligible_nonovalo_price", "faldric_upsell"};
const std::vector<std::string> caIds{"Ovalo_upsell_typ_msg", "any_song_anywhere_faldric", "ovalo_get_ovalo",
    "tamrik_pm_not_now", "stations_try_ovalo", "stations_try_ovalo_message"};

// Country code to name maps for the three groups. As std::maps, they are written sorted by code.
const std::map<std::string, std::string> americas{{"AR", "Argentina"}, {"BO", "Bolivia"}, {"BR", "Brazil"},
    {"CA", "Canada"}, {"CL", "Chile"}, {"CO", "Colombia"}, {"CR", "Costa Rica"}, {"DO", "Dominican Republic"},
    {"EC", "Ecuador"}, {"GT", "Guatemala"}, {"HN", "Honduras"}, {"MX", "Mexico"}, {"PA", "Panama"}, {"PE", "Peru"},
    {"PY", "Paraguay"}, {"UY", "Uruguay"}};
const std::map<std::string, std::string> europe{{"AT", "Austria"}, {"BE", "Belgium"}, {"BG", "Bulgaria"},
    {"CH", "Switzerland"}, {"CY", "Cyprus"}, {"CZ", "Czech Republic"}, {"DK", "Denmark"}, {"EE", "Estonia"},
    {"FI", "Finland"}, {"GR", "Greece"}, {"HU", "Hungary"}, {"IE", "Ireland"}, {"IN", "India"},
    {"LU", "Luxembourg"}, {"MT", "Malta"}, {"NL", "Netherlands"}, {"NO", "Norway"}, {"PL", "Poland"},
    {"PT", "Portugal"}, {"SE", "Sweden"}, {"SK", "Slovakia"}};
const std::map<std::string, std::string> farEast{{"AU", "Australia"}, {"NZ", "New Zealand"}};

std::string utf8(const Foundation::StringImpl& text)
{
    return Foundation::toUtf8(text);
}

// Lowercases ASCII letters only and passes every other byte through, so "GB" gives "gb".
std::string lower(std::string text)
{
    for (char& c : text)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return text;
}

// Keeps letters, digits, '-', '.' and '_'; every other byte becomes %XX in upper-case hex, one
// escape per UTF-8 byte. For example, "Minimize to Tray" becomes "Minimize%20to%20Tray", and '{'
// becomes %7B.
std::string percentEncode(const std::string& text)
{
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : text) {
        const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
            c == '-' || c == '.' || c == '_';
        if (plain) {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 15]);
        }
    }
    return out;
}

// A listed id returns its wording; otherwise underscores become spaces. "menu_Exit" gives "Exit",
// and "start_30_day_trial" gives "start 30 day trial".
std::string wording(const std::string& id)
{
    const auto found = wordings.find(id);
    if (found != wordings.end())
        return found->second;
    std::string words = id;
    for (char& c : words)
        if (c == '_')
            c = ' ';
    return words;
}

// Searching resumes after the inserted text, so a replacement that contains the pattern is not
// rescanned. replaced("{cc}/{cc}", "{cc}", "de") gives "de/de".
std::string replaced(std::string text, const std::string& from, const std::string& to)
{
    for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

// Keys and values here are plain ASCII without quotes or backslashes.
class Writer {
public:
    // Streams compact JSON straight to the output with no buffering. The caller must balance every
    // open with a close.
    explicit Writer(std::ostream& out)
        : m_out(out)
    {
    }
    void open(const std::string& key)
    {
        member(key);
        m_out << "{";
        // The first member inside the new object takes no leading comma.
        m_first = true;
    }
    void close()
    {
        m_out << "}";
        // A member written after a closed object is that object's sibling and needs a comma.
        m_first = false;
    }
    void text(const std::string& key, const std::string& value)
    {
        member(key);
        m_out << '"' << value << '"';
    }
    void flag(const std::string& key, bool value)
    {
        member(key);
        m_out << (value ? "true" : "false");
    }

private:
    // Writes the separating comma when needed, then the quoted key. An empty key writes no key,
    // which lets main open the outermost object as a bare value.
    void member(const std::string& key)
    {
        if (!m_first)
            m_out << ",";
        m_first = false;
        if (!key.empty())
            m_out << '"' << key << "\":";
    }

    std::ostream& m_out;
    bool m_first = true;
};

// Everything one top-level member of the table needs. column selects the feature column and also
// gates urls and strings.
struct Entry {
    std::string key;
    Column column;
    std::string territory; // the two-letter country of handles and addresses
    std::string host;
    std::string defaultLocale;
    std::string marketplaceId; // empty for territory entries and "default"
    std::string groupName;
    // Points to one of the static country maps for group entries; null for all others.
    const std::map<std::string, std::string>* countries = nullptr;
    std::string countryName;
};

// Territory entries and default have an empty marketplace id, so this is true for the seven single
// and three group entries.
bool isMarketplace(const Entry& e)
{
    return !e.marketplaceId.empty();
}

// The default entry gets only the remote configuration url. Every other entry gets the deployment
// urls its scope allows, with {host} and {cc} filled in.
void writeUrls(Writer& w, const Entry& e)
{
    w.open("urls");
    if (e.column == DEFAULT) {
        w.text("feldoUrl", utf8(Kelvra::Deployment::remoteConfigurationUrl()));
        w.close();
        return;
    }
    const bool caIn = e.column == CA || e.column == IN;
    const bool auNz = e.key == "AU" || e.key == "NZ";
    for (const auto& url : Kelvra::Deployment::marketplaceUrls()) {
        const std::string key = utf8(url.key);
        const UrlScope scope = urlScope(key);
        // Each scope widens or narrows the base rule. WithCaIn adds the CA and IN columns, and
        // WithAuNz adds the AU and NZ keys. AllButDefault admits every entry that reaches this
        // loop. EightMarketplaces drops ROW_FE and JP from the ten marketplaces.
        bool present = isMarketplace(e);
        if (scope == UrlScope::WithCaIn)
            present = present || caIn;
        else if (scope == UrlScope::WithAuNz)
            present = present || auNz;
        else if (scope == UrlScope::AllButDefault)
            present = true;
        else if (scope == UrlScope::EightMarketplaces)
            present = present && e.column != ROW_FE && e.column != JP;
        if (!present)
            continue;
        // {cc} is the lowercased territory, and each pattern is replaced at every place it occurs.
        std::string value = replaced(replaced(utf8(url.pattern), "{host}", e.host), "{cc}", lower(e.territory));
        if (caIn && (key == "accountValidate" || key == "deviceAuth"))
            value = value.substr(value.find('/', std::string("https://").size()));
        w.text(key, value);
    }
    w.close();
}

void writeFeatures(Writer& w, const Entry& e)
{
    // NONE entries, AU and NZ, get no features object at all.
    if (e.column == NONE)
        return;
    w.open("features");
    for (const FeatureRow& row : featureTable) {
        const char value = row.values[e.column];
        // A '.' leaves the key out rather than writing false.
        if (value != '.')
            w.flag(row.key, value == 'y');
    }
    w.close();
}

void writeLocale(Writer& w, const std::string& locale, const std::vector<std::string>& ids, bool debug)
{
    w.open(locale);
    // The debug locale shows each id as its own text, unencoded. Real locales get the encoded
    // wording.
    for (const std::string& id : ids)
        w.text(id, debug ? id : percentEncode(wording(id)));
    w.close();
}

void writeStrings(Writer& w, const Entry& e, const std::vector<std::string>& allIds)
{
    std::vector<std::string> ids;
    // Default carries every id from the input file. AU, NZ, CA and IN carry their fixed lists,
    // with seven ids for IN. Every other entry gets no ids and so no strings object.
    if (e.column == DEFAULT)
        ids = allIds;
    else if (e.key == "AU" || e.key == "NZ")
        ids = auNzIds;
    else if (e.key == "CA")
        ids = caIds;
    else if (e.key == "IN") {
        ids = caIds;
        ids.push_back("faldric_upsell");
    }
    if (ids.empty())
        return;
    w.open("strings");
    for (const std::string& locale : realLocales) {
        // Written just before en_AU, so the default entry has 13 locale objects, with debug
        // second.
        if (e.column == DEFAULT && locale == "en_AU")
            writeLocale(w, "debug", ids, true);
        writeLocale(w, locale, ids, false);
    }
    w.close();
}

void writeEntry(Writer& w, const Entry& e, const std::vector<std::string>& ids)
{
    w.open(e.key);
    if (isMarketplace(e))
        w.text("marketplaceId", e.marketplaceId);
    if (e.column != DEFAULT) {
        // The handle is the deployment prefix, an underscore and the lowercased territory; it is
        // used as both assoc_handle and signInPageId. The cookie name below joins its prefix and
        // the territory with no underscore.
        const std::string handle = utf8(Kelvra::Deployment::signInHandlePrefix()) + "_" + lower(e.territory);
        w.text("hostname", e.host);
        w.text("defaultLocale", e.defaultLocale);
        w.text("authCookieName", utf8(Kelvra::Deployment::authCookiePrefix()) + lower(e.territory));
        w.text("assoc_handle", handle);
        w.text("signInPageId", handle);
    }
    if (isMarketplace(e))
        w.text("quenbySyncInterval", "3600");
    // The associate tag goes to marketplaces outside a group and to the CA entry.
    if ((isMarketplace(e) && e.groupName.empty()) || e.key == "CA")
        w.text("associate_tag", utf8(Kelvra::Deployment::associateTag(Foundation::toWide(e.territory))));
    if (!e.groupName.empty())
        w.text("_name", e.groupName);
    // Only the default entry states the minimum version.
    if (e.column == DEFAULT)
        w.text("minimumVersionAllowed", utf8(Kelvra::Deployment::minimumVersionAllowed()));
    writeUrls(w, e);
    writeFeatures(w, e);
    writeStrings(w, e, ids);
    if (isMarketplace(e)) {
        w.open("countryList");
        // Group entries list their whole country map. Single marketplaces list their own territory
        // under the name given in entries.
        if (e.countries) {
            for (const auto& country : *e.countries)
                w.text(country.first, country.second);
        } else {
            w.text(e.territory, e.countryName);
        }
        w.close();
    }
    w.close();
}

std::vector<Entry> entries()
{
    // A single marketplace uses its store's marketplace id both as its key and as its
    // marketplaceId.
    const auto single = [](const char16_t* code, Column column, const char* locale, const char* country) {
        const auto& s = store(code);
        return Entry{utf8(s.marketplaceId), column, utf8(s.territory), utf8(s.productionHost), locale,
            utf8(s.marketplaceId), "", nullptr, country};
    };
    // A group is keyed on its own store's marketplace id but takes its host from the host store.
    const auto group = [](const Kelvra::Deployment::MarketplaceGroup& g, Column column, const char* locale,
                           const std::map<std::string, std::string>* countries) {
        const auto& s = store(g.storeCode);
        return Entry{utf8(s.marketplaceId), column, utf8(s.territory), utf8(store(g.hostStoreCode).productionHost),
            locale, utf8(s.marketplaceId), utf8(g.name), countries, ""};
    };
    // A territory entry is keyed on its code and has no marketplace id. NZ borrows the AU store's
    // host.
    const auto territory = [](const char* code, Column column, const char16_t* hostStore, const char* locale) {
        return Entry{code, column, code, utf8(store(hostStore).productionHost), locale, "", "", nullptr, ""};
    };
    // Groups are read by position: the first three are paired with the americas, europe and
    // far-east maps, so the list must hold at least three.
    const auto& groups = Kelvra::Deployment::marketplaceGroups();
    // The order of this list is the order of the members in the output.
    return {single(u"US", US, "en_US", "United States"), single(u"UK", GB, "en_GB", "United Kingdom"),
        single(u"DE", DE, "de_DE", "Germany"), single(u"FR", FR, "fr_FR", "France"),
        single(u"IT", IT, "it_IT", "Italy"), single(u"ES", ES, "es_ES", "Spain"), single(u"JP", JP, "ja_JP", "Japan"),
        group(groups[0], ROW_NA, "en_US", &americas), group(groups[1], ROE_EU, "en_GB", &europe),
        group(groups[2], ROW_FE, "en_AU", &farEast), territory("AU", NONE, u"AU", "en_AU"),
        territory("CA", CA, u"CA", "en_CA"), territory("IN", IN, u"IN", "en_IN"),
        territory("NZ", NONE, u"AU", "en_NZ"), Entry{"default", DEFAULT, "", "", "", "", "", nullptr, ""}};
}

} // namespace

// Exits with 2 for wrong arguments, 1 when the id file yields no ids or the output stream fails,
// and 0 otherwise.
int main(int argc, char** argv)
{
    if (argc != 3) {
        std::cerr << "usage: generate-marketplace-data <string-ids.txt> <marketplaces.json>\n";
        return 2;
    }
    // An unreadable id file reads as empty and ends in the no-ids error. Blank lines are skipped.
    std::ifstream idFile(argv[1]);
    std::vector<std::string> ids;
    for (std::string line; std::getline(idFile, line);)
        if (!line.empty())
            ids.push_back(line);
    if (ids.empty()) {
        std::cerr << "no string ids in " << argv[1] << "\n";
        return 1;
    }
    // Binary mode keeps the final newline a single byte on every platform.
    std::ofstream out(argv[2], std::ios::binary);
    Writer w(out);
    // The empty key opens the outermost object with no key before it.
    w.open("");
    for (const Entry& e : entries())
        writeEntry(w, e, ids);
    w.close();
    out << "\n";
    // The stream state covers every earlier write, so a failed write anywhere gives 1.
    return out ? 0 : 1;
}
