// Sort names: the upper-case form of a display name without punctuation and without the language's
// article words, so that "The Night Owls" sorts under N.
#pragma once

#include <string>

#include <QString>

#include <boost/shared_ptr.hpp>

#include "native/Util/StringImpl.h"

class Track;

namespace Kelvra {
namespace JS {

// The locale name is one such as "en_US"; UTF-8 in and out. A name that cleans down to nothing is its
// own sort name.
std::string makeSortName(const std::string& displayName, const std::string& localeName);
QString makeSortName(const QString& displayName, const std::string& localeName);
inline std::string makeSortName(const char* displayName, const std::string& localeName)
{
    return makeSortName(std::string(displayName), localeName);
}

// The name of the current locale for sort names: the internationalisation object's; until that has its
// state no locale is chosen: "UNKNOWN_LOCALE" (upper case by "en_US", no articles).
std::string currentSortLocaleName();

// Fills the track's album-artist name from its artist name when unknown, and its four sort names from
// its names; an empty or unknown name leaves its sort name as it was.
void updateSortNames(const boost::shared_ptr<Track>& track);

// Upper case by the locale's rules ("en_US" for a locale that is not supported).
void toLocaleUpper(Foundation::StringImpl& text, const std::string& localeName);
// Each run of punctuation becomes one blank; blanks at both ends go.
void removePunctuation(Foundation::StringImpl& text);
// Drops the language's articles wherever they stand, except as the last word.
void removeArticles(Foundation::StringImpl& text, const std::string& localeName);

} // namespace JS
} // namespace Kelvra
