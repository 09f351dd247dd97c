/*
 * Header lookup and request-head serialization for HttpRequest.
 */
#include "helper/HttpRequest.h"

std::string HttpRequest::getHeader(const std::string& name)
{
    // operator[] inserts an empty value for an absent name, so this lookup can change headers.
    return headers[name];
}

std::string HttpRequest::serializeHead() const
{
    std::string head = method + " " + path + " HTTP/1.1\r\n";
    for (const auto& header : headers)
        head += header.first + ": " + header.second + "\r\n";
    return head;
}
