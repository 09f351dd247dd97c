// The helper's local HTTPS endpoint on 127.0.0.1: it picks the first free of four ports, runs the TLS
// server on a listener thread of its own, and answers each request through an ordered table of routes.
// A route whose handler requires it answers only requests whose Origin (or x-orvn-origin) is one of
// the maker's store sites; every answer carries no-cache headers, and CORS headers for an accepted
// origin.
//
//   auto dispatcher = std::make_shared<Kelvra::HttpDispatcher>(18800);
//   dispatcher->registerRoutes();
//   dispatcher->startListeningThread();
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/thread/recursive_mutex.hpp>

#include "helper/RequestHandler.h"
#include "native/Util/Lock.h"

class HttpRequest;
class HttpResponse;

namespace boost {
namespace asio {
class io_context;
}
} // namespace boost

namespace Kelvra {

class HttpsHelperServer;

class HttpDispatcher {
public:
    struct Route {
        std::string pattern; // Perl syntax, searched in the path
        RequestHandler* handler;
    };

    // Loads the server credentials (making the installation's own when there are none).
    explicit HttpDispatcher(int port);
    // Stops the I/O loop and waits for the listener thread, which uses this object to the end.
    virtual ~HttpDispatcher();
    HttpDispatcher(const HttpDispatcher&) = delete;
    HttpDispatcher& operator=(const HttpDispatcher&) = delete;

    void setPort(int port);
    // What the system and launch routes report and start; set before the listener starts.
    void setVersion(const std::string& version);
    void setMainProgramPath(const QString& path);

    void addRoute(const std::string& pattern, RequestHandler* handler);
    void registerRoutes();
    // Does nothing while a listener thread runs.
    void startListeningThread();

    void handleServerRequest(HttpRequest* request, HttpResponse* response);
    bool createResponseFromRequestHandler(HttpRequest* request, HttpResponse* response);
    std::string getOriginMatchString(HttpRequest& request);
    std::string addCorsHeaders(
        const std::string& origin, std::size_t length, const std::string& contentType, HttpResponse& response);
    void createDeniedResponse(HttpResponse& response);

private:
    void loadCredentials();
    void startListening(int firstPort);

    int m_port;
    std::vector<Route> m_routes;
    std::unique_ptr<boost::asio::io_context> m_ioService;
    std::unique_ptr<HttpsHelperServer> m_server;
    std::thread m_listenerThread;
    std::atomic<bool> m_listenerRunning{false};
    Foundation::details::BaseLock<boost::recursive_mutex> m_lock;
    std::string m_certificate;
    std::string m_privateKey;
    int m_connectionTimeLimitMs;
    HelperProgramInfo m_program;
    CrossDomainHandler m_crossDomainHandler;
    SystemHandler m_systemHandler{m_program};
    LaunchHandler m_launchHandler{m_program};
};

} // namespace Kelvra
