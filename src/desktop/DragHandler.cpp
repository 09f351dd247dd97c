/*
 * Keeps the dragged-file list and mirrors it through the cross-process base. Each local change
 * replaces the list and calls sendValue, and the other side's value arrives through readState as
 * an archived path vector.
 */
#include "desktop/DragHandler.h"

#include <boost/serialization/vector.hpp>

#include "app/Ipc/WideTextArchive.h"
#include "native/Util/Event/Dispatcher.h"
#include "native/Util/Logging.h"
#include "native/Util/PathSerialization.h"

namespace Kelvra {

namespace {

const char* const dragHandlerCategory = "DragHandler";

// The archived object: the path list alone, unversioned.
struct DraggedFiles {
    // Holds a reference, so writeState archives the member directly, while readState fills a local
    // list first.
    DragHandler::Paths& paths;

    template <class Archive> void serialize(Archive& archive, const unsigned int) { archive& paths; }
};

} // namespace

DragHandler& DragHandler::instance()
{
    // A function-local static, built once even when the first calls race.
    static DragHandler handler;
    return handler;
}

DragHandler::DragHandler()
    : CrossProcessObject("DragHandler", Event::Dispatcher::threadForProcess(Event::UI_THREAD), false)
{
    subscribe();
}

DragHandler::~DragHandler()
{
    releaseSubscriptions();
}

void DragHandler::setFilesDraggedToBrowser(const Paths& files)
{
    if (m_filesDraggedInToBrowser.empty() && files.empty()) {
        // Both logged sizes are always zero here, and nothing is sent.
        KELVRA_LOG(Logging::INFO, dragHandlerCategory, "dragFailed")
            .field("mFilesDraggedInToBrowser", static_cast<int>(m_filesDraggedInToBrowser.size()))
            .field("files", static_cast<int>(files.size()));
        return;
    }
    m_filesDraggedInToBrowser = files;
    sendValue();
}

void DragHandler::clearFilesDraggedToBrowser()
{
    // Sends the empty list so the other process empties its copy too.
    m_filesDraggedInToBrowser.clear();
    sendValue();
}

void DragHandler::readState(const Foundation::StringImpl& text)
{
    Paths read;
    DraggedFiles files{read};
    if (WideText::readObject(text, files) == WideText::ReadResult::Whole)
        m_filesDraggedInToBrowser = std::move(read);
}

Foundation::StringImpl DragHandler::writeState()
{
    const DraggedFiles files{m_filesDraggedInToBrowser};
    return WideText::write(files);
}

} // namespace Kelvra
