// One HTTPS POST of a log file or crash dump to the maker's device-event log service. Start runs the
// whole exchange on the calling thread over a private I/O service; the result code (0 when a response
// was parsed to its end, -1 when a step failed) is posted afterwards to the completion thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <QString>

#include "helper/HttpRequest.h"
#include "helper/OpsFileInfo.h"

namespace Kelvra {

// Where uploads go. The host and port are the deployment's; the settings under "DeviceEventLog/"
// ("host", "port", "caFile", "timeLimitSeconds") override them, which points uploads at a test server.
struct OpsUploadEndpoint {
    std::string host;
    unsigned short port = 443;
    // An extra certificate authority (PEM) trusted beside the system's roots; empty for none.
    std::string caFile;
    // The longest a whole exchange may take before it is ended as failed.
    std::chrono::milliseconds timeLimit{std::chrono::seconds(120)};

    static OpsUploadEndpoint fromSettings();
};

// The body's part-format preamble for the file at path.
std::string createOpsBodyPreamble(const QString& path);
// The POST request for the file (kind from info); an empty request for an unknown kind.
HttpRequest createOpsRequest(const OpsFileInfo& info, const std::string& deviceId, const std::string& preamble,
    const std::string& host);
// Preamble length plus the file's current size, in decimal.
std::string contentLengthText(const QString& path, const std::string& preamble);

class OpsFileUpload {
public:
    using Completion = std::function<void(int)>;

    OpsFileUpload(std::shared_ptr<OpsFileInfo> fileInfo, std::string deviceId, int completionThread,
        Completion completion, OpsUploadEndpoint endpoint = OpsUploadEndpoint::fromSettings());
    ~OpsFileUpload();
    OpsFileUpload(const OpsFileUpload&) = delete;
    OpsFileUpload& operator=(const OpsFileUpload&) = delete;

    // True when the exchange ran (its outcome then arrives through the completion); false when it could
    // not begin, and no completion follows.
    bool Start();

    // Ends every running exchange at once (no completion follows) and refuses new ones: for the
    // program's end, so that the threads running them can be joined before the process exits.
    static void stopAll();

    int httpStatus() const;
    const std::shared_ptr<OpsFileInfo>& fileInfo() const;

private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};

} // namespace Kelvra
