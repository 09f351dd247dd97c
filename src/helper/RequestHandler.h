// The handlers of the local endpoint's routes. Each answers one kind of request; an empty body means
// the handler found nothing to do with the request.
#pragma once

#include <string>

#include <QString>

class HttpRequest;

namespace Kelvra {

// What the handlers report of the running helper: its version and the main program they start.
// Fixed before the listener starts, read on the listener thread afterwards.
struct HelperProgramInfo {
    std::string version;
    QString mainProgramPath;
};

class RequestHandler {
public:
    virtual ~RequestHandler() = default;
    // Whether the route may answer only requests whose origin was accepted.
    virtual bool requiresOriginMatch() const = 0;
    virtual std::string getContentType() const = 0;
    virtual std::string getResponseBody(HttpRequest& request) = 0;
};

// The cross-domain policy, readable by anyone.
class CrossDomainHandler : public RequestHandler {
public:
    bool requiresOriginMatch() const override { return false; }
    std::string getContentType() const override { return "text/xml"; }
    std::string getResponseBody(HttpRequest& request) override;
};

// Version, device and system of this installation.
class SystemHandler : public RequestHandler {
public:
    explicit SystemHandler(const HelperProgramInfo& program)
        : m_program(program)
    {
    }
    bool requiresOriginMatch() const override { return true; }
    std::string getContentType() const override { return "application/json"; }
    std::string getResponseBody(HttpRequest& request) override;

protected:
    const HelperProgramInfo& m_program;
};

// Starts the main program with a purchase, download, play or launch command of a store page.
class LaunchHandler : public SystemHandler {
public:
    using SystemHandler::SystemHandler;
    std::string getResponseBody(HttpRequest& request) override;
};

// The text before its first "?", or the whole text.
std::string stripQueryString(const std::string& text);

} // namespace Kelvra
