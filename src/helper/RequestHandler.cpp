/*
 * Builds the bodies of the local endpoint's three kinds of answer. One is a cross-domain policy
 * XML listing the deployment's domains twice, once per element kind. One is a JSON object with the
 * helper's version, the device id and the operating system. The last is a launch route: it takes a
 * command from the request path, adds a POST body when there is one, starts the main program with
 * it as the only argument, and reports success or error as JSON.
 */
#include "helper/RequestHandler.h"

#include <QProcess>
#include <QStringList>

#include <boost/regex.hpp>

#include "helper/HttpRequest.h"
#include "native/Util/Deployment.h"
#include "native/Util/DeviceIdStorage.h"
#include "native/Util/Logging.h"
#include "native/Util/SystemInfo.h"

namespace Kelvra {

std::string stripQueryString(const std::string& text)
{
    // When there is no "?", find returns npos and substr takes the whole text; "play/12?x=1" gives
    // "play/12".
    return text.substr(0, text.find('?'));
}

std::string CrossDomainHandler::getResponseBody(HttpRequest&)
{
    const auto& domains = Deployment::crossDomainPolicyDomains();
    std::string policy = "<cross-domain-policy><site-control permitted-cross-domain-policies=\"all\"/>";
    // The first element of each group closes without a blank before "/>", the others with one.
    for (std::size_t i = 0; i < domains.size(); ++i)
        policy += "<allow-access-from domain=\"" + domains[i] + "\" secure=\"false\"" + (i == 0 ? "/>" : " />");
    for (std::size_t i = 0; i < domains.size(); ++i) {
        policy += "<allow-http-request-headers-from domain=\"" + domains[i] + "\" headers=\"*\" secure=\"false\""
            + (i == 0 ? "/>" : " />");
    }
    return policy + "</cross-domain-policy>";
}

std::string SystemHandler::getResponseBody(HttpRequest&)
{
    return "{ \"version\":\"" + m_program.version + "\", \"device\":\"" + DeviceIdStorage::getDeviceId()
        + "\", \"osType\":\"" + Orvane::SystemInfo::getOSType() + "\", \"osVersion\":\""
        + Orvane::SystemInfo::getOSVersion() + "\" }";
}

std::string LaunchHandler::getResponseBody(HttpRequest& request)
{
    // regex_match must cover the whole path. Group 1 drops the leading slash, so
    // "/download/42?src=x" gives "download/42?src=x", stripped below to "download/42". A path such
    // as "/settings" does not match and gets an empty body.
    static const boost::regex launchCommand("^/((purchase|download|play|cplaunch).*)$", boost::regex::perl);
    boost::smatch match;
    if (!boost::regex_match(request.path, match, launchCommand))
        return std::string();
    std::string command = stripQueryString(match.str(1));
    // A POST body follows after a slash: "play/7" with body "abc" becomes "play/7/abc".
    if (request.method == "POST")
        command += "/" + request.body;
    KELVRA_LOG(Logging::DEBUG, "launch_handler", "") << "Command being sent as an argument: " << command;
    KELVRA_LOG(Logging::INFO, "launch_handler", "")
        << "Helper opening: " << m_program.mainProgramPath << " with command: " << command;
    // When the program path is empty, no process is started and the answer is the error status.
    const bool started = !m_program.mainProgramPath.isEmpty()
        && QProcess::startDetached(m_program.mainProgramPath, QStringList{QString::fromStdString(command)});
    return started ? "{ \"status\": \"success\" }" : "{ \"status\": \"error\" }";
}

} // namespace Kelvra
