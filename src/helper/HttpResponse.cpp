/*
 * Builds a response head. setHeader merges repeated names, and writeHead emits the status line and
 * headers once, deciding Connection, Transfer-Encoding and Date from flags that serialize sets.
 * send passes text to the owning connection.
 */
#include "helper/HttpResponse.h"

#include <boost/algorithm/string/predicate.hpp>
#include <boost/date_time/posix_time/posix_time.hpp>

#include "helper/HttpSocket.h"
#include "native/Util/HttpStatus.h"

namespace {

// "%a, %d %b %Y %H:%M:%S GMT" in English, whatever the process locale.
std::string httpDate()
{
    static const char* const days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char* const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct",
        "Nov", "Dec"};
    const boost::posix_time::ptime now = boost::posix_time::second_clock::universal_time();
    const boost::gregorian::date day = now.date();
    const boost::posix_time::time_duration time = now.time_of_day();
    char text[64];
    // as_number gives 0 for Sunday, matching the days table, and month() counts from 1, hence the
    // minus one.
    std::snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d GMT", days[day.day_of_week().as_number()],
        static_cast<int>(day.day()), months[day.month() - 1], static_cast<int>(day.year()),
        static_cast<int>(time.hours()), static_cast<int>(time.minutes()), static_cast<int>(time.seconds()));
    return text;
}

} // namespace

HttpResponse::HttpResponse(HttpSocket* connection)
    : connection(connection)
{
}

void HttpResponse::setHeader(const std::string& name, const std::string& value)
{
    const auto found = headers.find(name);
    if (found != headers.end())
        found->second += ", " + value;
    else
        headers.emplace(name, value);
}

std::string HttpResponse::serialize()
{
    std::string text;
    for (const auto& header : headers) {
        const std::string& name = header.first;
        const std::string& value = header.second;
        // Names are compared without regard to case, but values exactly: "Close" counts as
        // keep-alive.
        if (boost::iequals(name, "connection")) {
            sawConnection = true;
            if (value == "close")
                closeAfter = true;
            else
                keepAlive = true;
        } else if (boost::iequals(name, "transfer-encoding")) {
            sawTransferEncoding = true;
            if (value == "chunked")
                chunked = true;
        } else if (boost::iequals(name, "content-length")) {
            sawContentLength = true;
        } else if (boost::iequals(name, "date")) {
            sawDate = true;
        }
        text += name + ": " + value + "\r\n";
    }
    return text;
}

std::string HttpResponse::writeHead(int statusCode)
{
    if (headWritten)
        return std::string();
    std::string head = "HTTP/1.1 " + std::to_string(statusCode) + " "
        + Kelvra::httpStatusName(statusCode).toStdString() + "\r\n";
    head += serialize();
    if (!sawConnection) {
        // Keep-alive is announced only when the body length is known. With Content-Length set and
        // no Connection header it adds keep-alive; with neither it adds close.
        if (keepAlive && (sawContentLength || chunked)) {
            head += "Connection: keep-alive\r\n";
        } else {
            closeAfter = true;
            head += "Connection: close\r\n";
        }
    }
    // Without a length or transfer encoding the body ends only when the connection closes, so
    // closeAfter is set.
    if (!sawContentLength && !sawTransferEncoding) {
        if (chunked)
            head += "Transfer-Encoding: chunked\r\n";
        else
            closeAfter = true;
    }
    if (!sawDate)
        head += "Date: " + httpDate() + "\r\n";
    head += "\r\n";
    // A second call now returns empty instead of a second head.
    headWritten = true;
    return head;
}

void HttpResponse::send(const std::string& text)
{
    // Without a connection the text is dropped.
    if (connection)
        connection->write(text);
}
