/*
 * Runs the helper's local HTTPS server and routes its requests. The constructor reads the
 * connection time limit and loads credentials, and registerRoutes fills an ordered route table.
 * startListeningThread starts a thread that creates the server, binds the first port in a run of
 * four that accepts, and then runs the io_context. Each request comes in through
 * handleServerRequest. It takes the first route whose pattern matches the path and whose origin
 * requirement is met, then sends that handler's body under cache and CORS headers. Otherwise it
 * answers 403. m_lock guards the route table.
 */
#include "helper/HttpDispatcher.h"

#include <boost/asio/io_context.hpp>
#include <boost/regex.hpp>

#include "helper/HttpsHelperServer.h"
#include "helper/ServerCredentials.h"
#include "native/Util/Deployment.h"
#include "native/Util/KelvraSettings.h"
#include "native/Util/Logging.h"
#include "native/Util/ProgramVersion.h"

namespace Kelvra {

namespace {

constexpr const char* httpDispatcherCategory = "HTTPDispatcher";
constexpr const char* listeningAddress = "127.0.0.1";
// With 3 further ports at a step of 1, a first port of 18800 tries 18800 through 18803 in that
// order.
constexpr int furtherPorts = 3;
constexpr int portStep = 1;
// Returned by getOriginMatchString when no origin is accepted. Callers compare against it to
// decide on CORS headers and on routes that require an origin match.
const std::string originNotMatched = "Origin Not Matched";
// The body sent for every OPTIONS preflight, whatever the route.
const std::string preflightBody = "options handled";

// How long one connection may take from its accept to its close (a setting, in seconds).
const QString connectionTimeLimitSetting = QStringLiteral("LocalServer/connectionTimeLimitSeconds");
constexpr int defaultConnectionTimeLimitSeconds = 30;

int readConnectionTimeLimitMs()
{
    bool parsed = false;
    const int seconds = KelvraSettings().value(connectionTimeLimitSetting).toInt(&parsed);
    // A missing, non-numeric, zero or negative setting falls back to 30 seconds. For example, a
    // setting of 5 gives 5000 ms and -2 gives 30000 ms.
    return (parsed && seconds > 0 ? seconds : defaultConnectionTimeLimitSeconds) * 1000;
}

QString text(const std::string& value)
{
    return QString::fromStdString(value);
}

} // namespace

HttpDispatcher::HttpDispatcher(int port)
    : m_port(port)
    , m_ioService(std::make_unique<boost::asio::io_context>())
    , m_connectionTimeLimitMs(readConnectionTimeLimitMs())
{
    m_program.version = programVersion;
    loadCredentials();
}

HttpDispatcher::~HttpDispatcher()
{
    // Stopping the io_context makes run return on the listener thread, so the join can finish. The
    // server is released only once that thread can no longer use it.
    m_ioService->stop();
    if (m_listenerThread.joinable())
        m_listenerThread.join();
    m_server.reset();
}

void HttpDispatcher::loadCredentials()
{
    // Credentials are generated first when absent. If the certificate or key still ends up empty,
    // startListening refuses to start.
    ServerCredentials::generateWhenAbsent();
    ServerCredentials::load(m_certificate, m_privateKey);
}

void HttpDispatcher::setPort(int port)
{
    m_port = port;
}

void HttpDispatcher::setVersion(const std::string& version)
{
    m_program.version = version;
}

void HttpDispatcher::setMainProgramPath(const QString& path)
{
    m_program.mainProgramPath = path;
}

void HttpDispatcher::addRoute(const std::string& pattern, RequestHandler* handler)
{
    // This is the same recursive lock that createResponseFromRequestHandler holds while searching,
    // so adding a route cannot interleave with a route search.
    Foundation::details::ScopedLock guard(m_lock);
    m_routes.push_back(Route{pattern, handler});
}

void HttpDispatcher::registerRoutes()
{
    // Routes are tried in insertion order and the first match wins, so the catch-all must come
    // last. For example, "/kelvra/x" goes to the system handler, "/song" goes to the launch
    // handler, and "/" alone matches none of them.
    addRoute("^/crossdomain[.]xml$", &m_crossDomainHandler);
    addRoute("^/kelvra", &m_systemHandler);
    addRoute("^/.+", &m_launchHandler);
}

void HttpDispatcher::startListeningThread()
{
    // The flag is set before the thread starts and cleared by the thread when startListening
    // returns, so a call made while it runs does nothing.
    if (m_listenerRunning.load())
        return;
    // A finished thread is still joinable and must be joined before the std::thread is reassigned;
    // assigning to a joinable thread calls std::terminate.
    if (m_listenerThread.joinable())
        m_listenerThread.join(); // it has ended
    m_listenerRunning = true;
    // The port is copied now, so a later setPort affects only the next start.
    const int firstPort = m_port;
    m_listenerThread = std::thread([this, firstPort] {
        startListening(firstPort);
        m_listenerRunning = false;
    });
}

void HttpDispatcher::startListening(int firstPort)
{
    if (m_server) {
        KELVRA_LOG(Logging::ERROR, httpDispatcherCategory, "localServerFailedToStart") << "LOCAL SERVER ALREADY RUNNING";
        return;
    }
    if (m_certificate.empty() || m_privateKey.empty()) {
        KELVRA_LOG(Logging::ERROR, httpDispatcherCategory, "localServerFailedToStart") << "LOCAL SERVER NEEDS CREDENTIALS TO RUN";
        return;
    }
    m_server = std::make_unique<HttpsHelperServer>(*m_ioService, m_certificate, m_privateKey);
    m_server->setConnectionTimeLimit(std::chrono::milliseconds(m_connectionTimeLimitMs));
    const boost::asio::ip::address_v4 address = boost::asio::ip::make_address_v4(listeningAddress);
    const int lastPort = firstPort + furtherPorts * portStep;
    int listeningPort = -1;
    // Ports are tried in ascending order up to lastPort inclusive, and the loop stops at the first
    // one where listen succeeds.
    for (int port = firstPort; port <= lastPort && listeningPort < 0; port += portStep) {
        if (m_server->listen(address, port,
                [this](HttpRequest* request, HttpResponse* response) { handleServerRequest(request, response); }))
            listeningPort = port;
    }
    if (listeningPort >= 0) {
        KELVRA_LOG(Logging::INFO, httpDispatcherCategory, "localServerStarted").field("port", listeningPort);
    } else {
        KELVRA_LOG(Logging::ERROR, httpDispatcherCategory, "localServerFailedToStart")
            << "LOCAL SERVER FAILED TO START ON IP AND PORTS:" << listeningAddress << " " << firstPort << " TO "
            << lastPort;
    }
    // restart is needed because the context may have been stopped or run out of work before. run
    // then blocks this thread until the context is stopped or has no more work.
    m_ioService->restart();
    m_ioService->run();
}

void HttpDispatcher::handleServerRequest(HttpRequest* request, HttpResponse* response)
{
    // A null request is not logged here. createResponseFromRequestHandler reports it and returns
    // false, which leads to the 403 below whenever a response exists.
    if (request)
        KELVRA_LOG(Logging::INFO, httpDispatcherCategory, "request").field("path", text(request->path)).field("method", text(request->method));
    if (createResponseFromRequestHandler(request, response))
        return;
    KELVRA_LOG(Logging::WARNING, httpDispatcherCategory, "requestNotHandled");
    // Requests that reach here get 403 with the body "denied". This includes requests refused only
    // because their origin did not match.
    if (response)
        createDeniedResponse(*response);
}

bool HttpDispatcher::createResponseFromRequestHandler(HttpRequest* request, HttpResponse* response)
{
    Foundation::details::ScopedLock guard(m_lock);
    if (!request || !response) {
        KELVRA_LOG(Logging::ERROR, httpDispatcherCategory, "localServerFailedCallback")
            << "LOCAL SERVER FAILED TO PASS IN CORRECT RESPONSE TO CALLBACK";
        return false;
    }
    // The origin is worked out before the route search because routes requiring an origin match
    // are skipped on the sentinel. Such a request may then fall through to a later route that does
    // not require one.
    const std::string origin = getOriginMatchString(*request);
    RequestHandler* handler = nullptr;
    for (const Route& route : m_routes) {
        // Each pattern is compiled anew for every request and searched anywhere in the path. For
        // example, "/kelvra/status" matches "^/kelvra".
        if (boost::regex_search(request->path, boost::regex(route.pattern, boost::regex::perl))
            && (origin != originNotMatched || !route.handler->requiresOriginMatch())) {
            handler = route.handler;
            break;
        }
    }
    if (!handler)
        return false;
    // A preflight never calls getResponseBody. It gets the fixed body with the matched handler's
    // content type.
    if (request->method != "OPTIONS") {
        const std::string body = handler->getResponseBody(*request);
        // An empty body is still sent with status 200; it is only logged as an invalid request.
        if (!body.empty())
            KELVRA_LOG(Logging::INFO, httpDispatcherCategory, "handleSuccess").field("path", text(request->path)).field("method", text(request->method));
        else
            KELVRA_LOG(Logging::WARNING, httpDispatcherCategory, "invalidRequest").field("path", text(request->path)).field("method", text(request->method));
        // Head and body go out in one write, after which the connection closes.
        const std::string head = addCorsHeaders(origin, body.size(), handler->getContentType(), *response);
        response->send(head + body);
    } else {
        KELVRA_LOG(Logging::INFO, httpDispatcherCategory, "optionsHandled");
        const std::string head = addCorsHeaders(origin, preflightBody.size(), handler->getContentType(), *response);
        response->send(head + preflightBody);
    }
    return true;
}

std::string HttpDispatcher::getOriginMatchString(HttpRequest& request)
{
    // Compiled once on first use and shared by all later calls.
    static const boost::regex allowedOrigin(Deployment::helperOriginPattern(), boost::regex::perl);
    const std::string origin = request.getHeader("origin");
    const std::string forwardedOrigin = request.getHeader("x-orvn-origin");
    request.getHeader("referer");
    std::string accepted;
    // Origin wins over x-orvn-origin, and each must match the whole pattern. An empty value is
    // never accepted, because of the emptiness check below.
    if (boost::regex_match(origin, allowedOrigin))
        accepted = origin;
    else if (boost::regex_match(forwardedOrigin, allowedOrigin))
        accepted = forwardedOrigin;
    if (accepted.empty())
        return originNotMatched;
    KELVRA_LOG(Logging::INFO, httpDispatcherCategory, "originMatch").field("origin", text(accepted));
    return accepted;
}

std::string HttpDispatcher::addCorsHeaders(
    const std::string& origin, std::size_t length, const std::string& contentType, HttpResponse& response)
{
    // CORS headers echo the single accepted origin and are left out entirely when none was
    // accepted.
    if (origin != originNotMatched) {
        response.setHeader("Access-Control-Allow-Headers", "Origin, X-Requested-With, Content-Type, Accept, x-orvn-origin, Referer");
        response.setHeader("Access-Control-Allow-Origin", origin);
        response.setHeader("Access-Control-Allow-Methods", "POST, GET, OPTIONS");
    }
    response.setHeader("Cache-Control", "no-cache, no-store, must-revalidate");
    response.setHeader("Pragma", "no-cache");
    response.setHeader("Expires", "0");
    // A zero length omits Content-Length, so writeHead then marks the response to close after the
    // body.
    if (length != 0)
        response.setHeader("Content-Length", std::to_string(length));
    response.setHeader("Content-Type", contentType);
    return response.writeHead(200);
}

void HttpDispatcher::createDeniedResponse(HttpResponse& response)
{
    response.setHeader("Content-Type", "text/html");
    // No length or Connection header is set, so writeHead adds "Connection: close".
    response.send(response.writeHead(403) + "denied");
}

} // namespace Kelvra
