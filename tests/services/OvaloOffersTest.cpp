// The trial offers asked of the store's offer handler at the loopback HTTPS server, and the answer's
// shapes applied to the customer's trial eligibility.
#include "services/OvaloMusicService.h"

#include <gtest/gtest.h>

#include <rapidjson/document.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "desktop/Internationalization.h"
#include "native/Util/Deployment.h"
#include "native/Util/Event/Broker.h"
#include "native/Util/Strings.h"
#include "services/CustomerInfo.h"
#include "support/LoopbackHttpServer.h"

#include "ServiceTestSupport.h"

namespace {

using namespace std::chrono_literals;
using Kelvra::CustomerInfo;
using Kelvra::OvaloMusicService;
using Server = TestSupport::LoopbackHttpServer;

// Turns each callback into one text line, "response <id> <status>" or "error <id> <status>", so a
// test can compare everything the service reported, in order, with a single equality. The
// documents themselves are ignored.
class RecordingOffersClient : public Kelvra::HoxleyResponseClient {
public:
    void OnHoxleyResponse(const std::u16string& requestId, const rapidjson::Document&, int httpStatus, int) override
    {
        answers.push_back("response " + Foundation::toUtf8(requestId) + " " + std::to_string(httpStatus));
    }
    // For errors the HTTP status is taken from the last argument, and the third argument is
    // ignored, which is the reverse of OnHoxleyResponse.
    void OnHoxleyError(const std::u16string& requestId, const rapidjson::Document&, int, int httpStatus) override
    {
        answers.push_back("error " + Foundation::toUtf8(requestId) + " " + std::to_string(httpStatus));
    }

    std::vector<std::string> answers;
    IMPLEMENT_REFCOUNTING(RecordingOffersClient);
};

// Sends the service's HTTPS requests for the real-looking host name to a loopback server and makes
// that host the current domain.
class OvaloOffersTest : public ServiceTestSupport::RequestLayerTest {
protected:
    void SetUp() override
    {
        RequestLayerTest::SetUp();
        server = std::make_unique<Server>(Server::Scheme::Https, tempHome.tempDir(), std::vector<std::string>{host});
        // The loopback server's own certificate is trusted so that the TLS handshake for the host
        // name succeeds.
        CefStandIn::setTrustedCertificate(server->certificateFile());
        // The entry maps host:443 to the server's local port, so the URL keeps the host name that
        // the Host header check expects.
        CefStandIn::setHostResolution({host + ":443:127.0.0.1:" + std::to_string(server->port())});
        Kelvra::Internationalization::instance().setCurrentDomain(Foundation::toWide(host));
    }
    void TearDown() override
    {
        // The service is released before the base teardown, and the server is stopped only after
        // that teardown.
        service = nullptr;
        RequestLayerTest::TearDown();
        server.reset();
    }

    const std::string host = "music.orvane-offers.example";
    std::unique_ptr<Server> server;
    CefRefPtr<RecordingOffersClient> client{new RecordingOffersClient};
    CefRefPtr<OvaloMusicService> service{new OvaloMusicService(client)};
};

TEST_F(OvaloOffersTest, RequestAsksTheOfferHandlerForFreeTrials)
{
    // A quote and a backslash in the marketplace id show that the body escapes the value: it
    // arrives as "M\"1\\x".
    CustomerInfo::setMarketplaceId("M\"1\\x");
    CustomerInfo::commitChanges();
    // The handler path is built from the deployment's compartment id, the same value the service
    // has to use.
    const std::string path
        = "/hoxley/compartments/" + Foundation::toUtf8(Kelvra::Deployment::handlerCompartmentId()) + "/handlers/ovaloOffers";
    server->on(path, Server::Response{200, "OK", {}, "{}"});

    const std::u16string requestId = service->requestTrialOffers();
    // Waits until the client has been called back, so the server's request log is complete before
    // it is read.
    ASSERT_TRUE(TestSupport::pumpUntil([&] { return !client->answers.empty(); }));
    EXPECT_EQ(client->answers, std::vector<std::string>{"response " + Foundation::toUtf8(requestId) + " 200"});
    ASSERT_EQ(server->requests().size(), 1u);
    const Server::Request received = server->requests()[0];
    EXPECT_EQ(received.method, "POST");
    EXPECT_EQ(received.target, path);
    EXPECT_EQ(received.header("host"), host);
    // The body asks for one filter with every offer whose plan payment class is FREE_TRIAL and no
    // benefits, after the quoted marketplace id.
    EXPECT_EQ(received.body,
        R"({"marketplaceId":"M\"1\\x","offerFilterList":[{"filterId":"kelvra_filter","filterStrategy":"ALL_OFFERS",)"
        R"("planPropertyMap":{"PLAN_PAYMENT_CLASS":"FREE_TRIAL"},"benefitList":[]}]})");
    // The length header counts the bytes of the body actually received.
    EXPECT_EQ(received.header("content-length"), std::to_string(received.body.size()));
}

TEST_F(OvaloOffersTest, AnswersByShape)
{
    // Counts eligibility events delivered on the file thread, so the counter is atomic.
    std::atomic<int> published{0};
    const auto subscription = Kelvra::Event::subscribeOnThread("CustomerInfo.OvaloTrialEligibility",
        [&](const Kelvra::Event::Arguments&) { ++published; }, Kelvra::Event::FILE_THREAD);
    struct Case {
        const char* body;
        bool valid;
        bool eligible; // afterwards
        int announced; // in total so far
    };
    // Worked trace: the first case makes the customer eligible and announces it (1). A second
    // offer keeps eligibility true with no new event. A first filter with an empty list makes the
    // customer ineligible (2) even though the second filter has an offer. An empty list again adds
    // nothing. Any single entry, even a bare number, restores eligibility (3). All malformed
    // shapes are rejected and leave both the value and the count unchanged.
    const Case cases[] = {
        {R"({"filterResponseList":[{"offerInformationResponseList":[{"offer":1}]}]})", true, true, 1},
        {R"({"filterResponseList":[{"offerInformationResponseList":[{"offer":1},{"offer":2}]}]})", true, true, 1},
        {R"({"filterResponseList":[{"offerInformationResponseList":[]},{"offerInformationResponseList":[{"o":1}]}]})",
            true, false, 2},
        {R"({"filterResponseList":[{"offerInformationResponseList":[]}]})", true, false, 2},
        {R"({"filterResponseList":[{"offerInformationResponseList":[1]}]})", true, true, 3},
        {R"({})", false, true, 3},
        {R"({"filterResponseList":[]})", false, true, 3},
        {R"({"filterResponseList":{}})", false, true, 3},
        {R"({"filterResponseList":[{"offerInformationResponseList":{}}]})", false, true, 3},
        {R"({"filterResponseList":[[]]})", false, true, 3},
        {R"([])", false, true, 3},
        {"null", false, true, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        rapidjson::Document document;
        document.Parse(c.body);
        // The check and the apply step must agree on validity. A rejected answer leaves the stored
        // eligibility as it was.
        EXPECT_EQ(OvaloMusicService::isValidTrialOffersResponse(document), c.valid);
        EXPECT_EQ(OvaloMusicService::applyTrialOffersResponse(document), c.valid);
        EXPECT_EQ(CustomerInfo::getOvaloTrialEligibility(), c.eligible);
        // First waits for at least the expected count. Pumping for a further 50ms and then
        // requiring the exact count catches a late extra event for an unchanged value.
        EXPECT_TRUE(TestSupport::eventually([&] { return published.load() >= c.announced; }));
        TestSupport::pumpFor(50ms);
        EXPECT_EQ(published.load(), c.announced);
    }
}

} // namespace
