/*
 * Holds one section's fields and turns them into the JSON object sent to the render side.
 * updateFields is the single path for changes: it stores what differs, puts changed items into the
 * content cache under a key made on first use, and sends the text once if anything changed.
 * Subclasses add their own members through writeSectionFields and seeAllCount, and may replace
 * caching and sending.
 */
#include "bridge/PageSection.h"

#include <boost/locale.hpp>

#include "native/Util/Event/Dispatcher.h"
#include "native/Util/Strings.h"
#include "storage/ContentCache.h"

namespace Kelvra {
namespace ViewModel {

namespace {

const std::uint32_t itemsTimeToLive = 3600;
const std::int32_t itemsCacheGroup = 1;

Foundation::StringImpl lowerCased(const Foundation::StringImpl& text)
{
    // Built once and reused for every call.
    static const std::locale locale = boost::locale::generator()("");
    return Foundation::toWide(boost::locale::to_lower(Foundation::toUtf8(text), locale));
}

void writeText(JS::JSONWriter& writer, const char* key, const Foundation::StringImpl& value)
{
    const std::string utf8 = Foundation::toUtf8(value);
    writer.Key(key);
    writer.String(utf8.data(), static_cast<rapidjson::SizeType>(utf8.size()));
}

// Changes stored to value when they differ; true when it did.
bool assignIfChanged(Foundation::StringImpl& stored, const Foundation::StringImpl& value)
{
    if (stored == value)
        return false;
    stored = value;
    return true;
}

} // namespace

// The type is kept lowercased, so type() and the JSON text never show the caller's casing; the
// category starts as "0".
PageSection::PageSection(const Foundation::StringImpl& id, const Foundation::StringImpl& type,
                         const Foundation::StringImpl& name, bool itemsAreDismissable, bool ownsCacheEntry)
    : BaseObjectMessageInterface(Foundation::toUtf8(id), Event::VIEWMODEL_THREAD)
    , m_id(id)
    , m_type(lowerCased(type))
    , m_name(name)
    , m_categoryId(u"0")
    , m_itemsAreDismissable(itemsAreDismissable)
    , m_ownsCacheEntry(ownsCacheEntry)
{
}

PageSection::~PageSection()
{
    releaseSubscriptions();
    // A cache entry is removed only when the section owns it and its items were cached at least
    // once, since the key is made by the first cacheItems.
    if (m_ownsCacheEntry && !m_cacheKey.empty())
        ContentCache::instance()->remove(Foundation::toUtf8(m_cacheKey));
}

void PageSection::updateFields(const std::string& items, const Foundation::StringImpl& title,
                               const Foundation::StringImpl& subTitle, const Foundation::StringImpl& categoryId,
                               const Foundation::StringImpl& contentSrc, const Foundation::StringImpl& contentInfo)
{
    bool changed = false;
    if (items != m_items) {
        m_items = items;
        changed = true;
        // Only items that differ reach the cache, so repeating the same items inserts nothing.
        cacheItems(m_items);
    }
    // Bitwise or, not ||, so every field is assigned even after an earlier one changed.
    changed |= assignIfChanged(m_title, title);
    changed |= assignIfChanged(m_subTitle, subTitle);
    changed |= assignIfChanged(m_categoryId, categoryId);
    changed |= assignIfChanged(m_contentSrc, contentSrc);
    changed |= assignIfChanged(m_contentInfo, contentInfo);
    if (changed)
        sendSectionUpdate();
}

void PageSection::updateFirstText(const Foundation::StringImpl& title)
{
    updateFields(std::string(m_items), title, m_subTitle, m_categoryId, m_contentSrc, m_contentInfo);
}

void PageSection::updateSecondText(const Foundation::StringImpl& subTitle)
{
    updateFields(std::string(m_items), m_title, subTitle, m_categoryId, m_contentSrc, m_contentInfo);
}

void PageSection::onRefreshObject()
{
    sendSectionUpdate();
}

void PageSection::cacheItems(const std::string& items)
{
    if (m_cacheKey.empty())
        m_cacheKey = Foundation::generateUuid();
    ContentCache::instance()->insert(Foundation::toUtf8(m_cacheKey), items, itemsTimeToLive, itemsCacheGroup);
}

void PageSection::sendSectionUpdate()
{
    sendUpdate(CefString(sectionJSON()));
}

std::string PageSection::sectionJSON()
{
    rapidjson::StringBuffer buffer;
    JS::JSONWriter writer(buffer);
    writer.StartObject();
    // categoryId is not part of the text, although changing it still sends an update.
    writeText(writer, "name", m_name);
    writeText(writer, "title", m_title);
    writeText(writer, "subTitle", m_subTitle);
    writeText(writer, "type", m_type);
    writer.Key("itemsAreDismissable");
    writer.Bool(m_itemsAreDismissable);
    writeSectionFields(writer);
    // Written only when nonzero, so the default seeAllCount of 0 leaves the key out.
    if (const int count = seeAllCount()) {
        writer.Key("seeAllCount");
        writer.Int(count);
    }
    if (!m_items.empty()) {
        // Items that are no JSON value are left out rather than breaking the whole text.
        rapidjson::Document document;
        if (JS::getDocument(m_items, document) == 0) {
            writer.Key("items");
            document.Accept(writer);
        }
    }
    // Both values are needed; with contentSrc "client" the value goes under contentName, with any
    // other source under contentInfoInstId.
    if (!m_contentSrc.empty() && !m_contentInfo.empty()) {
        writer.Key("contentInfo");
        writer.StartObject();
        writeText(writer, "contentSrc", m_contentSrc);
        writeText(writer, m_contentSrc == u"client" ? "contentName" : "contentInfoInstId", m_contentInfo);
        writer.EndObject();
    }
    writer.EndObject();
    return std::string(buffer.GetString(), buffer.GetSize());
}

} // namespace ViewModel
} // namespace Kelvra
