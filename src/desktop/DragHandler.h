// The files the user dragged onto the main window, carried from the browser process, where the drag
// arrives, to the render process, where the page fetches them. One instance in each process, kept
// equal by messages; the page's fetch empties both copies.
#pragma once

#include <vector>

#include <boost/filesystem/path.hpp>

#include "app/Ipc/CrossProcessObject.h"

namespace Kelvra {

class DragHandler : public CrossProcessObject {
public:
    using Paths = std::vector<boost::filesystem::path>;

    // Made on the first call; it receives its messages on the UI thread, in a render process on the
    // render thread, and is used from that thread only.
    static DragHandler& instance();

    // Browser process, when a drag enters the window. A drag without files onto an empty list is only
    // logged; otherwise the list becomes the drag's (possibly empty) files and is sent across.
    void setFilesDraggedToBrowser(const Paths& files);
    const Paths& filesDraggedToBrowser() const { return m_filesDraggedInToBrowser; }
    // Render process, once the page has the list: empties it here and there.
    void clearFilesDraggedToBrowser();

    ~DragHandler() override;

protected:
    void onUpdate() override { }
    // A value that cannot be read whole leaves the list as it was.
    void readState(const Foundation::StringImpl& text) override;
    Foundation::StringImpl writeState() override;

private:
    DragHandler();

    Paths m_filesDraggedInToBrowser;
};

} // namespace Kelvra
