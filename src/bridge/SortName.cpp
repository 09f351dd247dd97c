/*
 * Makes sort names from display names and writes them into a track's four sort-name fields. A name
 * is upper-cased by its locale, each run of punctuation becomes a blank, the ends are trimmed, and
 * leading article words are dropped. toLocaleUpper must run before removeArticles, because the
 * article tables hold upper-case words only. The locales and the article sets are built once, on
 * first use, in function-local statics.
 */
#include "bridge/SortName.h"

#include <map>
#include <set>
#include <vector>

#include <boost/locale/conversion.hpp>
#include <boost/locale/generator.hpp>
#include <boost/regex.hpp>

#include "desktop/Internationalization.h"
#include "library/Track.h"
#include "native/Util/Globalization.h"
#include "native/Util/Strings.h"

namespace Kelvra {
namespace JS {

namespace {

const char* const fallbackLocale = "en_US";

// Built once: making a locale is far too slow for every comparison of a sort.
const std::map<std::string, std::locale>& upperCaseLocales()
{
    // Only these seven locales are made, and any other name falls back to en_US. en_US must stay
    // in this list, because toLocaleUpper dereferences the fallback lookup without checking it.
    static const std::map<std::string, std::locale> locales = [] {
        boost::locale::generator generator;
        std::map<std::string, std::locale> made;
        for (const char* name : {"en_US", "en_GB", "fr_FR", "es_ES", "it_IT", "de_DE", "ja_JP"})
            made.emplace(name, generator(std::string(name) + ".UTF-8"));
        return made;
    }();
    return locales;
}

const std::map<std::string, std::set<std::u16string>>& articles()
{
    // Keyed by the language part of the locale name. "L" catches an elided article: "L'AMOUR"
    // becomes "L AMOUR" after punctuation removal, and then "AMOUR".
    static const std::map<std::string, std::set<std::u16string>> table{
        {"en", {u"THE", u"A"}},
        {"es", {u"EL", u"LA", u"LO", u"LOS", u"LAS"}},
        {"it", {u"UN", u"UNA", u"UNO", u"IL", u"LO", u"GLI", u"L", u"LA", u"LE"}},
        {"fr", {u"LE", u"LA", u"L", u"LES", u"LOS"}},
        {"de", {u"DER", u"DIE", u"DAS", u"DEM", u"DEN"}},
    };
    return table;
}

// Every ASCII punctuation character; on UTF-8 text these bytes never occur inside another character.
const boost::regex& punctuation()
{
    // The + makes a run of punctuation a single match, so "A--B" becomes "A B".
    static const boost::regex pattern("[-!\"#$%&'()*+,./:;<=>?@\\[\\]\\\\^_`{|}~]+");
    return pattern;
}

bool isBlank(char16_t unit)
{
    return unit == u' ' || unit == u'\t' || unit == u'\n' || unit == u'\v' || unit == u'\f' || unit == u'\r';
}

} // namespace

void toLocaleUpper(Foundation::StringImpl& text, const std::string& localeName)
{
    const auto& locales = upperCaseLocales();
    auto found = locales.find(localeName);
    if (found == locales.end())
        found = locales.find(fallbackLocale);
    // boost::locale works on narrow strings, so the text goes through UTF-8 and back.
    text = Foundation::toWide(boost::locale::to_upper(Foundation::toUtf8(text), found->second));
}

void removePunctuation(Foundation::StringImpl& text)
{
    Foundation::StringImpl cleaned = Foundation::toWide(boost::regex_replace(Foundation::toUtf8(text), punctuation(), " "));
    std::size_t begin = 0;
    std::size_t end = cleaned.size();
    while (begin < end && isBlank(cleaned[begin]))
        ++begin;
    // The end > begin condition makes an all-blank text come out empty.
    while (end > begin && isBlank(cleaned[end - 1]))
        --end;
    text = cleaned.substr(begin, end - begin);
}

void removeArticles(Foundation::StringImpl& text, const std::string& localeName)
{
    // "fr_FR" gives "fr", and a name without '_' is used whole. A language with no table leaves
    // the text unchanged.
    const auto language = articles().find(localeName.substr(0, localeName.find('_')));
    if (language == articles().end())
        return;
    std::vector<Foundation::StringImpl> words;
    // Splits on each single blank, so two blanks in a row yield an empty word, which is kept.
    for (std::size_t start = 0;;) {
        const std::size_t blank = text.find(u' ', start);
        words.push_back(text.substr(start, blank == Foundation::StringImpl::npos ? blank : blank - start));
        if (blank == Foundation::StringImpl::npos)
            break;
        start = blank + 1;
    }
    Foundation::StringImpl result;
    bool first = true;
    for (std::size_t index = 0; index < words.size(); ++index) {
        const bool last = index + 1 == words.size();
        // "THE NIGHT OWLS" becomes "NIGHT OWLS", while "THE" alone stays "THE".
        if (!last && language->second.count(words[index]))
            continue;
        if (!first)
            result += u' ';
        result += words[index];
        first = false;
    }
    text = result;
}

namespace {

Foundation::StringImpl sortNameOf(const Foundation::StringImpl& wide, const std::string& localeName)
{
    Foundation::StringImpl result = wide;
    toLocaleUpper(result, localeName);
    removePunctuation(result);
    removeArticles(result, localeName);
    // If cleaning leaves nothing, the original name is returned without upper-casing: "!!!" stays
    // "!!!".
    return result.empty() ? wide : result;
}

} // namespace

std::string makeSortName(const std::string& displayName, const std::string& localeName)
{
    return Foundation::toUtf8(sortNameOf(Foundation::convertUtf8ToWide(displayName), localeName));
}

QString makeSortName(const QString& displayName, const std::string& localeName)
{
    return QString::fromStdU16String(sortNameOf(displayName.toStdU16String(), localeName));
}

std::string currentSortLocaleName()
{
    const int locale = Internationalization::instance().getCurrentLocale();
    return Foundation::toUtf8(Globalization::localeNameForMarketplace(locale));
}

namespace {

bool isKnown(const std::string& name)
{
    return !name.empty() && name != Track::unknown;
}

} // namespace

void updateSortNames(const boost::shared_ptr<Track>& track)
{
    if (!track)
        return;
    // Looked up once per track and shared by all four names.
    const std::string locale = currentSortLocaleName();
    const std::string artist = track->get_artistName();
    // Runs before the sort names are made, so sortAlbumArtistName uses the filled name. Only the
    // exact unknown marker is replaced; an empty album-artist name is left as it is.
    if (track->get_albumArtistName() == Track::unknown && artist != Track::unknown)
        track->set_albumArtistName(artist);
    if (const std::string title = track->get_name(); isKnown(title))
        track->set_sortTitle(makeSortName(title, locale));
    if (const std::string albumArtist = track->get_albumArtistName(); isKnown(albumArtist))
        track->set_sortAlbumArtistName(makeSortName(albumArtist, locale));
    if (isKnown(artist))
        track->set_sortArtistName(makeSortName(artist, locale));
    if (const std::string album = track->get_albumName(); isKnown(album))
        track->set_sortAlbumName(makeSortName(album, locale));
}

} // namespace JS
} // namespace Kelvra
