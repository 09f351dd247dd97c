// The sections of one page. The browser-side page keeps its sections here and announces each added,
// removed or cleared one; the render-side page derives from the same class and hears them in its hooks.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include <boost/shared_ptr.hpp>

#include "bridge/BaseObjectMessageInterface.h"
#include "native/Util/StringImpl.h"

namespace Kelvra {
namespace ViewModel {

class PageSection;

class PageSectionStoreInterface : public JS::BaseObjectMessageInterface {
public:
    struct SectionEntry {
        std::int32_t index;
        std::string contentType;
        std::shared_ptr<PageSection> section;
    };

    PageSectionStoreInterface(const std::string& pageName, int threadId);
    ~PageSectionStoreInterface() override;

    virtual void onAddSection(std::int32_t, const std::string&, const std::string&, const std::string&) { }
    virtual void onRemoveSection(std::int32_t, const std::string&, const std::string&) { }
    virtual void onClearSections() { }

    // False, sending nothing, when the id is held already.
    bool addSection(std::int32_t index, const std::shared_ptr<PageSection>& section, const std::string& contentType);
    bool removeSection(const Foundation::StringImpl& id);
    void updateSection(const Foundation::StringImpl& id, const std::string& items, const Foundation::StringImpl& title,
                       const Foundation::StringImpl& subTitle, const Foundation::StringImpl& categoryId,
                       const Foundation::StringImpl& contentSrc, const Foundation::StringImpl& contentInfo);
    bool clearSections();
    bool hasSection(const Foundation::StringImpl& id) const;
    std::shared_ptr<PageSection> getSection(const Foundation::StringImpl& id) const;
    int countSectionsOfContentType(const std::string& contentType) const;
    // Announces every held section again, in id order, each followed by its JSON text.
    void addAllSections();

private:
    void sendAdd(const Foundation::StringImpl& id, const SectionEntry& entry);
    void onStoreMessage(const std::vector<boost::any>& arguments);

    CefString m_addName;
    CefString m_removeName;
    CefString m_clearName;
    std::vector<boost::shared_ptr<Event::Connection>> m_storeSubscriptions;
    std::map<Foundation::StringImpl, SectionEntry> m_sections;
};

} // namespace ViewModel
} // namespace Kelvra
