#include "native/Util/Deployment.h"

#include <QString>

namespace Kelvra {
namespace Deployment {

const std::vector<Store>& stores()
{
    static const std::vector<Store> table{
        {u"US", u"US", u"ORVMARKETUS001", u"music.orvane-us.example", u"preprod.music.orvane-us.example",
            u"preprod2.music.orvane-us.example", u"staging.music.orvane-us.example", u"test.music.orvane-us.example"},
        {u"UK", u"GB", u"ORVMARKETUK001", u"music.orvane-uk.example", u"preprod.music.orvane-uk.example",
            u"preprod2.music.orvane-uk.example", u"staging.music.orvane-uk.example", u"test.music.orvane-uk.example"},
        {u"FR", u"FR", u"ORVMARKETFR001", u"music.orvane-fr.example", u"preprod.music.orvane-fr.example",
            u"preprod2.music.orvane-fr.example", u"staging.music.orvane-fr.example", u""},
        {u"DE", u"DE", u"ORVMARKETDE001", u"music.orvane-de.example", u"preprod.music.orvane-de.example",
            u"preprod2.music.orvane-de.example", u"staging.music.orvane-de.example", u""},
        {u"IT", u"IT", u"ORVMARKETIT001", u"music.orvane-it.example", u"preprod.music.orvane-it.example",
            u"preprod2.music.orvane-it.example", u"staging.music.orvane-it.example", u""},
        {u"ES", u"ES", u"ORVMARKETES001", u"music.orvane-es.example", u"preprod.music.orvane-es.example",
            u"preprod2.music.orvane-es.example", u"staging.music.orvane-es.example", u""},
        {u"JP", u"JP", u"ORVMARKETJP001", u"music.orvane-jp.example", u"preprod.music.orvane-jp.example",
            u"preprod2.music.orvane-jp.example", u"staging.music.orvane-jp.example", u"test.music.orvane-jp.example"},
        {u"IN", u"IN", u"ORVMARKETIN001", u"music.orvane-in.example", u"", u"", u"", u""},
        {u"CA", u"CA", u"ORVMARKETCA001", u"music.orvane-ca.example", u"", u"", u"", u""},
        {u"AU", u"AU", u"ORVMARKETAU001", u"music.orvane-au.example", u"", u"", u"", u""},
    };
    return table;
}

const Store& store(const Foundation::StringImpl& code)
{
    for (const Store& entry : stores()) {
        if (code == entry.code)
            return entry;
    }
    return stores().front();
}

const char16_t* webStoreDomainLabel()
{
    return u"orvane-store";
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
    for (const char16_t* ending : webStoreEndings())
        endings += (endings.empty() ? "" : "|") + escaped(ending);
    return "https?.*\\." + escaped(webStoreDomainLabel()) + "\\.(" + endings + ")(:[0-9]{1,4})?";
}

const std::vector<std::string>& crossDomainPolicyDomains()
{
    static const std::vector<std::string> domains{
        QString::fromUtf16(imageContentHost()).toStdString(), "orvane-content.example",
        "*.orvane-content.example", "orvane-media-images.example", "*.orvane-media-images.example",
        "*.orvane-store.com.example", "orvane-store.com.example"};
    return domains;
}

const char16_t* defaultStoreHost()
{
    return u"www.orvane-store.example";
}

const char16_t* handlerCompartmentId()
{
    return u"0a1b2c3d4e5f6071";
}

} // namespace Deployment
} // namespace Kelvra
