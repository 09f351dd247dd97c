// The helper's HTTP message records: one request as the local server read it (or as the log upload
// builds it), and the response that a request handler fills and sends back on the connection.
#pragma once

#include <map>
#include <string>

class HttpSocket;

class HttpRequest {
public:
    // The value of the header (name in lower case); an absent header reads as empty.
    std::string getHeader(const std::string& name);
    // "<method> <path> HTTP/1.1\r\n" and one "name: value\r\n" line per header, without a blank line.
    std::string serializeHead() const;

    HttpSocket* owner = nullptr;
    std::map<std::string, std::string> headers;
    std::string body;
    std::string method;
    std::string url = "http://127.0.0.1";
    std::string path;
    std::string version;
    std::string address;
    int port = -1;
};
