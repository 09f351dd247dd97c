// A titled block of items on a page, browser side: its fields, the JSON text that describes it, and the
// caching of its items. Its render-side twin asks for that text by the section id.
#pragma once

#include <string>

#include "bridge/BaseObjectMessageInterface.h"
#include "bridge/JSONUtils.h"
#include "native/Util/StringImpl.h"

namespace Kelvra {
namespace ViewModel {

class PageSection : private JS::BaseObjectMessageInterface {
public:
    PageSection(const Foundation::StringImpl& id, const Foundation::StringImpl& type, const Foundation::StringImpl& name,
                bool itemsAreDismissable, bool ownsCacheEntry);
    ~PageSection() override;

    // Answers a refresh request with the current JSON text.
    void onRefreshObject() override;

    // Sends the section's JSON text once when any value differs from the stored one.
    void updateFields(const std::string& items, const Foundation::StringImpl& title, const Foundation::StringImpl& subTitle,
                      const Foundation::StringImpl& categoryId, const Foundation::StringImpl& contentSrc,
                      const Foundation::StringImpl& contentInfo);
    void updateFirstText(const Foundation::StringImpl& title);
    void updateSecondText(const Foundation::StringImpl& subTitle);

    const Foundation::StringImpl& id() const { return m_id; }
    const Foundation::StringImpl& type() const { return m_type; }
    const Foundation::StringImpl& name() const { return m_name; }
    const Foundation::StringImpl& title() const { return m_title; }
    const Foundation::StringImpl& subTitle() const { return m_subTitle; }
    const Foundation::StringImpl& categoryId() const { return m_categoryId; }
    const Foundation::StringImpl& contentSrc() const { return m_contentSrc; }
    const Foundation::StringImpl& contentInfo() const { return m_contentInfo; }
    const std::string& items() const { return m_items; }
    const Foundation::StringImpl& cacheKey() const { return m_cacheKey; }

    // The section's JSON text as sendSectionUpdate sends it.
    std::string sectionJSON();

protected:
    // The concrete section's own members, written into the open object; it may write nothing.
    virtual void writeSectionFields(JS::JSONWriter& writer) = 0;
    virtual int seeAllCount() { return 0; }
    // Gives the section a cache key on first use and puts the text into the content cache under it.
    virtual void cacheItems(const std::string& items);
    virtual void sendSectionUpdate();

private:
    Foundation::StringImpl m_id;
    Foundation::StringImpl m_type;
    Foundation::StringImpl m_name;
    Foundation::StringImpl m_title;
    Foundation::StringImpl m_subTitle;
    Foundation::StringImpl m_categoryId;
    Foundation::StringImpl m_contentSrc;
    Foundation::StringImpl m_contentInfo;
    bool m_itemsAreDismissable;
    bool m_ownsCacheEntry;
    std::string m_items;
    Foundation::StringImpl m_cacheKey;
};

} // namespace ViewModel
} // namespace Kelvra
