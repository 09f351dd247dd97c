// The registration answer read into its record: where each value is taken from, how scalars become
// text, and the documents whose shape the service does not promise.
#include "services/RhuzoResponse.h"

#include <gtest/gtest.h>

#include <rapidjson/document.h>

#include <functional>
#include <string>
#include <vector>

#include "native/Util/Strings.h"

namespace {

using Kelvra::Rhuzo::RhuzoResponseEntry;

// Empty text is never parsed, so the document stays a default Null value with no parse error. This
// lets the empty-body case pass the HasParseError assertion and reach the reader with a null root.
rapidjson::Document rhuzoDocumentOf(const std::string& text)
{
    rapidjson::Document document;
    // Parsing an empty string would set a parse error, which the assertion in the test loop would
    // reject before the reader ever runs.
    if (!text.empty())
        document.Parse(text.c_str());
    return document;
}

// Every field of the record as "path=value", in declaration order, empty ones left out.
std::vector<std::string> filledRhuzoFields(const RhuzoResponseEntry& entry)
{
    // These are references into the entry, so the table below points at the record's own fields
    // rather than at copies.
    const auto& tokens = entry.response.success.tokens;
    const auto& info = entry.response.success.extensions.customer_info;
    const auto& error = entry.response.error;
    // The order of this table fixes the order of the result, so each case's expected list must
    // follow it: bearer, mac_dms, cookie, customer_info, error, and request_id last.
    const std::pair<const char*, const Foundation::StringImpl*> fields[] = {
        {"bearer.expires_in", &tokens.bearer.expires_in},
        {"bearer.refresh_token", &tokens.bearer.refresh_token},
        {"bearer.access_token", &tokens.bearer.access_token},
        {"mac_dms.device_private_key", &tokens.mac_dms.device_private_key},
        {"mac_dms.qvz_token", &tokens.mac_dms.qvz_token},
        {"store_authentication_cookie.cookie", &tokens.store_authentication_cookie.cookie},
        {"customer_info.account_pool", &info.account_pool},
        {"customer_info.country_of_residence", &info.country_of_residence},
        {"customer_info.name", &info.name},
        {"customer_info.preferred_marketplace", &info.preferred_marketplace},
        {"customer_info.user_id", &info.user_id},
        {"customer_info.source_of_country_of_residence", &info.source_of_country_of_residence},
        {"customer_info.given_name", &info.given_name},
        {"error.code", &error.code},
        {"error.message", &error.message},
        {"error.detail", &error.detail},
        {"request_id", &entry.request_id},
    };
    std::vector<std::string> filled;
    for (const auto& field : fields) {
        // A field is listed only when non-empty, so a member given as "" in the JSON looks the
        // same as one that is absent.
        if (!field.second->empty())
            filled.push_back(std::string(field.first) + "=" + Foundation::toUtf8(*field.second));
    }
    return filled;
}

TEST(RhuzoResponseTest, DocumentsAreReadIntoTheRecord)
{
    // read is the expected return of readRhuzoResponse, hasError the expected marker on the
    // response, and fields the non-empty "path=value" pairs in table order.
    struct Case {
        const char* name;
        std::string json;
        bool read;
        bool hasError;
        std::vector<std::string> fields;
    };
    // Duplicate keys are kept in the document as separate members. The expectations show that the
    // last value wins ("second", "b"). They also show that the error marker follows the last
    // response object even though an earlier error code stays filled. Non-object roots give false,
    // while an empty body or an empty object gives true with nothing filled.
    const Case cases[] = {
        {"a whole answer",
            R"({"request_id":"r-1","response":{"success":{"tokens":{)"
            R"("bearer":{"expires_in":"3600","refresh_token":"rt","access_token":"at"},)"
            R"("mac_dms":{"device_private_key":"key","qvz_token":"tok"},)"
            R"("store_authentication_cookie":{"cookie":"c"}},)"
            R"("extensions":{"customer_info":{"account_pool":"pool","country_of_residence":"US","name":"Ann Lee",)"
            R"("preferred_marketplace":"M1","user_id":"u7","source_of_country_of_residence":"billing",)"
            R"("given_name":"Ann"}}}}})",
            true, false,
            {"bearer.expires_in=3600", "bearer.refresh_token=rt", "bearer.access_token=at",
                "mac_dms.device_private_key=key", "mac_dms.qvz_token=tok", "store_authentication_cookie.cookie=c",
                "customer_info.account_pool=pool", "customer_info.country_of_residence=US",
                "customer_info.name=Ann Lee", "customer_info.preferred_marketplace=M1", "customer_info.user_id=u7",
                "customer_info.source_of_country_of_residence=billing", "customer_info.given_name=Ann",
                "request_id=r-1"}},
        {"numbers and booleans become their text",
            R"({"response":{"success":{"tokens":{"bearer":{"expires_in":3600,"access_token":true,)"
            R"("refresh_token":-2.5}}}},"request_id":12345678901})",
            true, false,
            {"bearer.expires_in=3600", "bearer.refresh_token=-2.5", "bearer.access_token=true",
                "request_id=12345678901"}},
        {"an empty error object", R"({"response":{"error":{}}})", true, true, {}},
        {"an error", R"({"response":{"error":{"code":"InvalidToken","message":"expired","detail":"d"}}})", true,
            true, {"error.code=InvalidToken", "error.message=expired", "error.detail=d"}},
        {"success and error together",
            R"({"response":{"success":{"tokens":{"mac_dms":{"qvz_token":"tok"}}},"error":{"code":"E"}}})", true,
            true, {"mac_dms.qvz_token=tok", "error.code=E"}},
        {"a second response resets the error marker",
            R"({"response":{"error":{"code":"E1"}},"response":{"success":{}}})", true, false, {"error.code=E1"}},
        {"an error inside the second response sets it again",
            R"({"response":{"success":{}},"response":{"error":{"code":"E2"}}})", true, true, {"error.code=E2"}},
        {"tokens directly under response are skipped",
            R"({"response":{"tokens":{"mac_dms":{"qvz_token":"tok","device_private_key":"key"}}}})", true, false,
            {}},
        {"tokens at the top are skipped", R"({"tokens":{"mac_dms":{"qvz_token":"tok"}},"mac_dms":{"qvz_token":"x"}})",
            true, false, {}},
        {"a key met twice keeps its last value",
            R"({"request_id":"first","request_id":"second","response":{"success":{"tokens":{)"
            R"("mac_dms":{"qvz_token":"a"},"mac_dms":{"qvz_token":"b"}}}}})",
            true, false, {"mac_dms.qvz_token=b", "request_id=second"}},
        {"arrays and unknown members are skipped whole",
            R"({"response":{"success":{"tokens":[{"mac_dms":{"qvz_token":"t"}}],"other":{"qvz_token":"t"}},)"
            R"("list":[1,2]},"request_id":["r"],"extra":{"request_id":"inner"}})",
            true, false, {}},
        {"an empty body", "", true, false, {}},
        {"an empty object", "{}", true, false, {}},
        {"a string root", R"("text")", false, false, {}},
        {"a number root", "42", false, false, {}},
    };
    // SCOPED_TRACE tags every failure with the case name, because all cases share these
    // assertions.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const rapidjson::Document document = rhuzoDocumentOf(c.json);
        ASSERT_FALSE(document.HasParseError());
        // A fresh entry per case keeps values from an earlier case from leaking into the next
        // case's field list.
        RhuzoResponseEntry entry;
        EXPECT_EQ(Kelvra::Rhuzo::readRhuzoResponse(document, entry), c.read);
        EXPECT_EQ(entry.response.hasError, c.hasError);
        EXPECT_EQ(filledRhuzoFields(entry), c.fields);
    }
}

} // namespace
