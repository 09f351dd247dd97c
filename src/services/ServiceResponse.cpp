/*
 * Turns a finished answer's shared body into a rapidjson document and reads the answer's cache
 * lifetime from its headers. A body that does not parse is reported twice: once as a log record
 * and once as a page-load event. Both helpers are free functions that keep no state. The only
 * shared values are the compiled max-age pattern and the 300-second fallback.
 */
#include "services/ServiceResponse.h"

#include <regex>
#include <stdexcept>
#include <string>

#include <rapidjson/document.h>
#include <rapidjson/memorystream.h>

#include "native/Util/Logging.h"
#include "native/Util/Strings.h"
#include "services/ServiceMetric.h"

namespace Kelvra {

namespace {

constexpr int defaultTimeToLive = 300;

// Compiled once, at start.
const std::regex maxAgePattern("max-age *= *([0-9]{1,})");

} // namespace

void makeJsonDocument(const ResponseData& data, const char* category, rapidjson::Document& document)
{
    // A null pointer and a zero-length body both return before parsing. The document keeps its
    // default null value, and nothing is logged or reported.
    if (!data || data->empty())
        return;
    // The body is not NUL-terminated: a sized stream ends the text at its end. The iterative parser
    // keeps deeply nested hostile bodies off the call stack.
    rapidjson::MemoryStream stream(reinterpret_cast<const char*>(data->data()), data->size());
    document.ParseStream<rapidjson::kParseStopWhenDoneFlag | rapidjson::kParseIterativeFlag>(stream);
    if (!document.HasParseError())
        return;
    // The error enum is logged and reported as a plain number. For example, code 3 becomes the
    // page type "rapidJsonError_3", with a load time of 0.
    const int errorCode = static_cast<int>(document.GetParseError());
    KELVRA_LOG_IN(
        QStringLiteral("`anonymous-namespace'::makeJsonDocument"), Logging::ERROR, category, "OnRequestComplete")
            .field("offset", static_cast<qulonglong>(document.GetErrorOffset()))
            .field("bodyLength", static_cast<qulonglong>(data->size()))
        << "Unable to parse JSON" << errorCode;
    reportPageLoadedMetric(
        Foundation::toWide(category), u"rapidJsonError_" + Foundation::toWide(std::to_string(errorCode)), 0);
}

int timeToLive(CefRefPtr<CefResponse> response, const char* category)
{
    if (!response)
        return defaultTimeToLive;
    CefResponse::HeaderMap headers;
    response->GetHeaderMap(headers);
    // Only one Cache-Control value is examined.
    const auto header = headers.find("Cache-Control");
    if (header == headers.end())
        return defaultTimeToLive;
    const std::string value = header->second.ToString();
    std::smatch match;
    // regex_search finds the pattern anywhere in the value. "public, max-age=60" gives 60 and
    // "max-age = 120" gives 120, while "no-cache" has no match and falls back to 300.
    if (!std::regex_search(value, match, maxAgePattern)) {
        KELVRA_LOG(Logging::ERROR, category, "cannotGetTTL").field("ttlHeader", QString::fromStdString(value));
        return defaultTimeToLive;
    }
    // The pattern accepts any number of digits, so "max-age=99999999999" matches but stoi throws
    // out_of_range. The catch logs it and returns 300.
    try {
        return std::stoi(match[1].str());
    } catch (const std::exception& error) {
        KELVRA_LOG(Logging::ERROR, category, "cannotGetTTL")
            .field("exception", QString::fromLatin1(error.what()))
            .field("ttlHeader", QString::fromStdString(value));
        return defaultTimeToLive;
    }
}

} // namespace Kelvra
