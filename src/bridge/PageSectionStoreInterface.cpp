/*
 * Keeps a page's sections in an id-ordered map and mirrors each change to the other process as a
 * named message: add carries id, type, index and content type, remove carries id, index and
 * content type, and clear carries nothing. The same three names, built from the page name, are
 * subscribed here, and incoming messages go to the onAddSection, onRemoveSection and
 * onClearSections hooks, which do nothing in this class and leave the map unchanged. Updates to a
 * section's fields go to the section itself, which sends its own JSON text.
 */
#include "bridge/PageSectionStoreInterface.h"

#include "app/Ipc/ProcessMessageRouter.h"
#include "bridge/PageSection.h"
#include "native/Util/Event/Broker.h"
#include "native/Util/Logging.h"
#include "native/Util/Strings.h"

namespace Kelvra {
namespace ViewModel {

namespace {

const char* const pageSectionStoreInterfaceCategory = "ViewModel_PageSectionStoreInterface";

// Fields for the section id and title are added only when their pointers are non-null; the line
// number is given by the caller.
void logStoreFault(std::int32_t level, const char* function, const char* event,
                   const Foundation::StringImpl* sectionId, const Foundation::StringImpl* title, std::int32_t line)
{
    Logging::LogRecord record(0);
    record.setEvent(event).setLevel(level).setCategory(pageSectionStoreInterfaceCategory).setLine(line).addField("function", function);
    if (sectionId)
        record.addField("sectionId", QString::fromStdU16String(*sectionId));
    if (title)
        record.addField("title", QString::fromStdU16String(*title));
    Logging::instance().write(record);
}

} // namespace

// The page name ends each message name, so stores for different pages do not hear each other.
PageSectionStoreInterface::PageSectionStoreInterface(const std::string& pageName, int threadId)
    : BaseObjectMessageInterface(pageName, threadId)
    , m_addName("PageSectionStoreInterface_AddSection_" + pageName)
    , m_removeName("PageSectionStoreInterface_RemoveSection_" + pageName)
    , m_clearName("PageSectionStoreInterface_ClearSections_" + pageName)
{
    // One handler serves all three names and tells them apart by the message name; it runs on
    // threadId.
    const Event::Slot handler = [this](const std::vector<boost::any>& arguments) { onStoreMessage(arguments); };
    for (const CefString* name : {&m_addName, &m_removeName, &m_clearName})
        m_storeSubscriptions.push_back(Event::subscribeOnThread(name->ToString(), handler, threadId));
}

PageSectionStoreInterface::~PageSectionStoreInterface()
{
    m_storeSubscriptions.clear();
    releaseSubscriptions();
}

bool PageSectionStoreInterface::addSection(std::int32_t index, const std::shared_ptr<PageSection>& section,
                                           const std::string& contentType)
{
    const Foundation::StringImpl& id = section->id();
    // A second add for the same id keeps the first entry, logs a warning and sends nothing.
    if (m_sections.count(id)) {
        logStoreFault(Logging::WARNING, "Kelvra::ViewModel::PageSectionStoreInterface::addSection",
                      "addSectionCalledForAlreadyAddedSection", &id, nullptr, 50);
        return false;
    }
    const SectionEntry& entry = m_sections[id] = SectionEntry{index, contentType, section};
    sendAdd(id, entry);
    return true;
}

void PageSectionStoreInterface::sendAdd(const Foundation::StringImpl& id, const SectionEntry& entry)
{
    CefRefPtr<CefDictionaryValue> body = CefDictionaryValue::Create();
    body->SetString("id", CefString(id));
    body->SetString("type", CefString(entry.section->type()));
    body->SetInt("index", entry.index);
    body->SetString("contentType", entry.contentType);
    Ipc::sendMessageToOtherProcess(body, m_addName);
}

bool PageSectionStoreInterface::removeSection(const Foundation::StringImpl& id)
{
    const auto found = m_sections.find(id);
    if (found == m_sections.end()) {
        logStoreFault(Logging::ERROR, "Kelvra::ViewModel::PageSectionStoreInterface::removeSection",
                      "removeSectionCalledForNonExistentSection", &id, nullptr, 75);
        return false;
    }
    CefRefPtr<CefDictionaryValue> body = CefDictionaryValue::Create();
    body->SetString("id", CefString(id));
    body->SetInt("index", found->second.index);
    body->SetString("contentType", found->second.contentType);
    // Sent before the erase, which would invalidate found.
    Ipc::sendMessageToOtherProcess(body, m_removeName);
    m_sections.erase(found);
    return true;
}

void PageSectionStoreInterface::updateSection(const Foundation::StringImpl& id, const std::string& items,
                                              const Foundation::StringImpl& title, const Foundation::StringImpl& subTitle,
                                              const Foundation::StringImpl& categoryId,
                                              const Foundation::StringImpl& contentSrc,
                                              const Foundation::StringImpl& contentInfo)
{
    const auto found = m_sections.find(id);
    if (found == m_sections.end()) {
        logStoreFault(Logging::ERROR, "Kelvra::ViewModel::PageSectionStoreInterface::updateSection",
                      "updateSectionCalledForNonExistentSectionId", &id, &title, 97);
        return;
    }
    // No store message here: the section compares the values and sends its text only when one
    // differs.
    found->second.section->updateFields(items, title, subTitle, categoryId, contentSrc, contentInfo);
}

bool PageSectionStoreInterface::clearSections()
{
    // Clearing an empty store is logged as an error and sends no message.
    if (m_sections.empty()) {
        logStoreFault(Logging::ERROR, "Kelvra::ViewModel::PageSectionStoreInterface::clearSections",
                      "clearSectionsCalledForEmptySectionList", nullptr, nullptr, 107);
        return false;
    }
    Ipc::sendMessageToOtherProcess(CefDictionaryValue::Create(), m_clearName);
    m_sections.clear();
    return true;
}

bool PageSectionStoreInterface::hasSection(const Foundation::StringImpl& id) const
{
    return m_sections.count(id) != 0;
}

std::shared_ptr<PageSection> PageSectionStoreInterface::getSection(const Foundation::StringImpl& id) const
{
    const auto found = m_sections.find(id);
    return found == m_sections.end() ? nullptr : found->second.section;
}

int PageSectionStoreInterface::countSectionsOfContentType(const std::string& contentType) const
{
    int count = 0;
    for (const auto& [id, entry] : m_sections)
        count += entry.contentType == contentType ? 1 : 0;
    return count;
}

void PageSectionStoreInterface::addAllSections()
{
    for (const auto& [id, entry] : m_sections) {
        sendAdd(id, entry);
        // Each add message is followed by the section's current JSON text, so the other side can
        // fill a section it has just been told of.
        entry.section->onRefreshObject();
    }
}

void PageSectionStoreInterface::onStoreMessage(const std::vector<boost::any>& arguments)
{
    const CefRefPtr<CefProcessMessage> message = Ipc::getMessage(arguments);
    // Arguments that hold no process message are ignored.
    if (!message)
        return;
    const CefString name = message->GetName();
    // Clear is handled before reading a body, since its message has none.
    if (name == m_clearName) {
        onClearSections();
        return;
    }
    CefRefPtr<CefDictionaryValue> body = Ipc::getArgumentDictionary(message->GetArgumentList());
    // A missing body becomes an empty dictionary, so the reads below give empty strings and index
    // 0 rather than failing.
    if (!body)
        body = CefDictionaryValue::Create();
    const std::string contentType = body->GetString("contentType").ToString();
    const std::string id = body->GetString("id").ToString();
    const std::int32_t index = body->GetInt("index");
    // Names other than add and remove fall through and are ignored.
    if (name == m_addName)
        onAddSection(index, id, body->GetString("type").ToString(), contentType);
    else if (name == m_removeName)
        onRemoveSection(index, id, contentType);
}

} // namespace ViewModel
} // namespace Kelvra
