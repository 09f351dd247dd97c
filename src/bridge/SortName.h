// Sort names: the upper-case form of a display name without punctuation and without the language's
// article words, so that "The Night Owls" sorts under N.
#pragma once

#include <string>

#include <QString>

#include "native/Util/StringImpl.h"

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

// Upper case by the locale's rules ("en_US" for a locale that is not supported).
void toLocaleUpper(Foundation::StringImpl& text, const std::string& localeName);
// Each run of punctuation becomes one blank; blanks at both ends go.
void removePunctuation(Foundation::StringImpl& text);
// Drops the language's articles wherever they stand, except as the last word.
void removeArticles(Foundation::StringImpl& text, const std::string& localeName);

} // namespace JS
} // namespace Kelvra
