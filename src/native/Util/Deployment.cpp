/*
 * Holds the deployment constants as static tables and string literals and derives a few values
 * from them. The tables are function-local statics, built on first call and returned by reference,
 * so the char16_t pointers stored in them point at literals that live for the whole program. store
 * looks a code up in the store table, and helperOriginPattern builds a regular expression from the
 * domain label and the endings. associateTag and the two store URL functions compose text from
 * their arguments.
 */
#include "native/Util/Deployment.h"

#include <QString>

namespace Kelvra {
namespace Deployment {

// A missing host is an empty literal rather than a null pointer, so callers can test the text
// without a null check. IN, CA and AU carry only a production host.
const std::vector<Store>& stores()
{
    // Every host lies under the web store domain of its country, so that the web application loaded
    // from it is trusted with the native objects.
    static const std::vector<Store> table{
        {u"US", u"US", u"AORVMKTUS00001", u"music.orvane-store.com.example",
            u"preprod.music.orvane-store.com.example", u"preprod2.music.orvane-store.com.example",
            u"staging.music.orvane-store.com.example", u"test.music.orvane-store.com.example"},
        {u"UK", u"GB", u"AORVMKTUK00001", u"music.orvane-store.co.uk.example",
            u"preprod.music.orvane-store.co.uk.example", u"preprod2.music.orvane-store.co.uk.example",
            u"staging.music.orvane-store.co.uk.example", u"test.music.orvane-store.co.uk.example"},
        {u"FR", u"FR", u"AORVMKTFR00001", u"music.orvane-store.fr.example",
            u"preprod.music.orvane-store.fr.example", u"preprod2.music.orvane-store.fr.example",
            u"staging.music.orvane-store.fr.example", u""},
        {u"DE", u"DE", u"AORVMKTDE00001", u"music.orvane-store.de.example",
            u"preprod.music.orvane-store.de.example", u"preprod2.music.orvane-store.de.example",
            u"staging.music.orvane-store.de.example", u""},
        {u"IT", u"IT", u"AORVMKTIT00001", u"music.orvane-store.it.example",
            u"preprod.music.orvane-store.it.example", u"preprod2.music.orvane-store.it.example",
            u"staging.music.orvane-store.it.example", u""},
        {u"ES", u"ES", u"AORVMKTES00001", u"music.orvane-store.es.example",
            u"preprod.music.orvane-store.es.example", u"preprod2.music.orvane-store.es.example",
            u"staging.music.orvane-store.es.example", u""},
        {u"JP", u"JP", u"AORVMKTJP00001", u"music.orvane-store.co.jp.example",
            u"preprod.music.orvane-store.co.jp.example", u"preprod2.music.orvane-store.co.jp.example",
            u"staging.music.orvane-store.co.jp.example", u"test.music.orvane-store.co.jp.example"},
        {u"IN", u"IN", u"AORVMKTIN00001", u"music.orvane-store.in.example", u"", u"", u"", u""},
        {u"CA", u"CA", u"AORVMKTCA00001", u"music.orvane-store.ca.example", u"", u"", u"", u""},
        {u"AU", u"AU", u"AORVMKTAU00001", u"music.orvane-store.com.au.example", u"", u"", u"", u""},
    };
    // The same vector is returned on every call, so references to its entries stay valid for the
    // life of the program.
    return table;
}

const Store& store(const Foundation::StringImpl& code)
{
    // This is a linear search over the ten entries, comparing each entry's code with the given
    // code.
    for (const Store& entry : stores()) {
        if (code == entry.code)
            return entry;
    }
    // An unknown or empty code falls back to the first entry, the US store, so a caller always
    // gets a valid reference and never an error.
    return stores().front();
}

const char16_t* webStoreDomainLabel()
{
    return u"orvane-store";
}

const char16_t* organisationName()
{
    return u"Orvane Services LLC";
}

const char16_t* makerWebDomain()
{
    return u"orvane.example";
}

const char16_t* imageContentHost()
{
    return u"images.orvane-content.example";
}

const char16_t* imageCdnDomain()
{
    return u"images-orvane.cdn";
}

const char16_t* secureImageCdnHostPrefix()
{
    return u"secure-";
}

const std::vector<const char16_t*>& webStoreEndings()
{
    // The order here is the order of the alternatives in helperOriginPattern's group.
    static const std::vector<const char16_t*> endings{u"com.example", u"com.au.example", u"co.uk.example",
        u"co.jp.example", u"de.example", u"fr.example", u"it.example", u"es.example", u"ca.example", u"in.example"};
    return endings;
}

const char16_t* deviceType()
{
    return u"ORVDESKTOP0001";
}

const char16_t* deviceEventLogHost()
{
    return u"device-events.orvane.example";
}

std::string helperOriginPattern()
{
    // A backslash goes before each '.' so that it matches only a literal dot. Each code unit is
    // narrowed to char, which leaves ASCII text as it is.
    const auto escaped = [](const char16_t* text) {
        std::string out;
        for (const char16_t* c = text; *c; ++c) {
            if (*c == u'.')
                out += "\\";
            out += static_cast<char>(*c);
        }
        return out;
    };
    std::string endings;
    // Only the first ending is added without a leading "|".
    for (const char16_t* ending : webStoreEndings())
        endings += (endings.empty() ? "" : "|") + escaped(ending);
    // With label L and the endings "com.example" and "de.example", the result is
    // https?.*\.L\.(com\.example|de\.example)(:[0-9]{1,4})?. The port group is optional, so a
    // value with no port still matches.
    return "https?.*\\." + escaped(webStoreDomainLabel()) + "\\.(" + endings + ")(:[0-9]{1,4})?";
}

const std::vector<std::string>& crossDomainPolicyDomains()
{
    // The vector is built once, so the image host is converted on the first call only.
    // QString::toStdString yields UTF-8.
    static const std::vector<std::string> domains{
        QString::fromUtf16(imageContentHost()).toStdString(), "orvane-content.example",
        "*.orvane-content.example", "orvane-media-images.example", "*.orvane-media-images.example",
        "*.orvane-store.com.example", "orvane-store.com.example"};
    return domains;
}

const char16_t* handlerCompartmentId()
{
    return u"0a1b2c3d4e5f6071";
}

const std::vector<MarketplaceGroup>& marketplaceGroups()
{
    // Each group names two store codes that callers resolve through store. A code missing from the
    // store table would resolve to the US entry without any error.
    static const std::vector<MarketplaceGroup> groups{
        {u"ROW-NA", u"CA", u"US"}, {u"ROE-EU", u"IN", u"UK"}, {u"ROW-FE", u"AU", u"AU"}};
    return groups;
}

const char16_t* authCookiePrefix()
{
    return u"orvsid";
}

const char16_t* sessionCookiePrefix()
{
    return u"sess-";
}

const char16_t* signInHandlePrefix()
{
    return u"orvane_play";
}

Foundation::StringImpl associateTag(const Foundation::StringImpl& territory)
{
    Foundation::StringImpl tag = u"orvmusic";
    // Only ASCII capitals are lowered, and other code units pass through unchanged. For the
    // territory "GB", the tag gets "gb" appended before "-21".
    for (char16_t c : territory)
        tag.push_back(c >= u'A' && c <= u'Z' ? static_cast<char16_t>(c - u'A' + u'a') : c);
    return tag + u"-21";
}

const std::vector<MarketplaceUrl>& marketplaceUrls()
{
    // Two entries, the social share and tweet links, carry no {host}. stationsRatingHost is a bare
    // host and stationsRatingPath a bare path rather than full URLs, and several entries use plain
    // http.
    static const std::vector<MarketplaceUrl> urls{
        {u"accountSettingsLink", u"https://www.{host}/music/settings?ref=orv_{cc}"},
        {u"accountValidate", u"https://www.{host}/devices/validate"},
        {u"orvaneMusic", u"https://www.{host}/"},
        {u"feldoUrl", u"https://feldo.{host}/"},
        {u"audioIssueLink", u"https://www.{host}/help/audio"},
        {u"authReturnToUrl", u"https://play.{host}/blank.html"},
        {u"authSignInUrl", u"https://www.{host}/signin"},
        {u"tavrenUrl", u"https://tavren.{host}/"},
        {u"tavrenV2Hostname", u"https://tavren2.{host}/"},
        {u"tavrenV2Url", u"https://tavren2.{host}/v2/"},
        {u"cloudDriveLink", u"https://www.{host}/clouddrive"},
        {u"zaredAzadurTermsOfUseLink", u"https://www.{host}/help/terms?node=tou_{cc}"},
        {u"countrySettingsLink", u"https://www.{host}/account/country"},
        {u"customerServiceLink", u"https://www.{host}/help/contact"},
        {u"deviceAuth", u"https://www.{host}/devices/authorize"},
        {u"kvtpUrl", u"https://kvtp.{host}/"},
        {u"facebookRedirectLink", u"http://www.{host}/"},
        {u"facebookShareLink", u"https://share.social.example/dialog"},
        {u"familySubscriptionSignUpUrl", u"https://www.{host}/music/family"},
        {u"faqLink", u"http://www.{host}/help/faq?topic=music"},
        {u"genericDownloadUrl", u"https://www.{host}/music/download"},
        {u"getMobileAppLink", u"http://www.{host}/music/mobile?ref=orv_{cc}"},
        {u"helpLink", u"http://www.{host}/help?topic=player"},
        {u"veskUrl", u"https://vesk.{host}/"},
        {u"duloUrl", u"https://dulo.{host}/api/dulo"},
        {u"loskLegacyUrl", u"https://losk.{host}/legacy/"},
        {u"loskStationsUrl", u"https://losk.{host}/stations/"},
        {u"loskUrl", u"https://losk.{host}/"},
        {u"pembrowUrl", u"https://pembrow.{host}/"},
        {u"quenbyUrl", u"https://quenby.{host}/"},
        {u"onlineCheckUrl", u"https://www.{host}/online.json"},
        {u"rhuzoUrl", u"https://rhuzo.{host}/"},
        {u"playlistUrl", u"https://playlists.{host}/"},
        {u"ovaloUpsellSignUpUrl", u"https://www.{host}/ovalo/signup"},
        {u"privacyLink", u"http://www.{host}/help/privacy"},
        {u"refMarkerTargetUrl", u"https://www.{host}/ref"},
        {u"remoteSettingsUrl", u"https://www.{host}/music/player-settings"},
        {u"stationsRatingHost", u"ratings.{host}"},
        {u"stationsRatingPath", u"stations/rating/"},
        {u"draveloUrl", u"https://dravelo.{host}/"},
        {u"subscriptionSignUpUrl", u"https://www.{host}/music/subscribe"},
        {u"suggestUrl", u"https://suggest.{host}/"},
        {u"zavrellUrl", u"https://zavrell.{host}/"},
        {u"thirdPartyAttribution", u"http://www.{host}/help/attributions?app=player"},
        {u"twitterTweetLink", u"https://tweet.social.example/intent"},
        {u"uploadDeprecationPremiumUrl", u"https://www.{host}/music/uploads-premium"},
        {u"uploadDeprecationUrl", u"http://www.{host}/help/uploads?topic=retired"},
        {u"webPlayerLink", u"https://play.{host}/"},
    };
    return urls;
}

const char16_t* remoteConfigurationUrl()
{
    return u"https://feldo.music.orvane.example/";
}

const char16_t* minimumVersionAllowed()
{
    return u"6.5.0";
}

const char16_t* defaultStoreHost()
{
    // This goes through store, so it always matches the US entry's production host. The pointer is
    // a literal that lives for the whole program.
    return store(u"US").productionHost;
}

Foundation::StringImpl storeSendFeedbackUrl(const Store& store)
{
    // Only the given store's production host is used, never its pre-production, staging or test
    // hosts. The path is appended as written.
    return Foundation::StringImpl(u"https://") + store.productionHost + u"/cloud/mp3/utility/send-feedback.html";
}

Foundation::StringImpl storeUpdateDocumentUrl(const Store& store)
{
    // This is built the same way as the send-feedback URL, on the production host with a fixed
    // path.
    return Foundation::StringImpl(u"https://") + store.productionHost + u"/cloud/mp3/update.json";
}

} // namespace Deployment

} // namespace Kelvra
