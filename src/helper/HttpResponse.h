// The answer to one request of the local server. The handler sets headers, asks for the head of its
// status and sends head and body; the connection closes once the text is written.
#pragma once

#include <map>
#include <string>

class HttpSocket;

class HttpResponse {
public:
    explicit HttpResponse(HttpSocket* connection);
    virtual ~HttpResponse() = default;

    // A second value of a name is appended to the first after ", ".
    void setHeader(const std::string& name, const std::string& value);
    // The status line, the headers in name order, Connection and Date when not set, and the blank
    // line; only once: a second call gives the empty text.
    std::string writeHead(int statusCode);
    void send(const std::string& text);

    std::map<std::string, std::string> headers;
    HttpSocket* connection;
    bool headWritten = false;
    bool sawConnection = false;
    bool sawContentLength = false;
    bool sawTransferEncoding = false;
    bool sawDate = false;
    bool keepAlive = true;
    bool closeAfter = false;
    bool chunked = false;

private:
    std::string serialize();
};
