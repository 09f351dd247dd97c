// Chooses the tag parser for a media file by its extension and runs the parsers' entry points for the
// rest of the program. Stateless: every call makes its own parser, so any thread may call at once.
#pragma once

#include <string>

#include "media/parsers/MediaParser.h"

namespace Kelvra {

class MediaParserManager {
public:
    // None for a path without an extension or with one no parser reads.
    static boost::shared_ptr<MediaParser> createParser(const Foundation::StringImpl& path);
    // Without one leading point, in lower case.
    static Foundation::StringImpl normalizeExtension(const Foundation::StringImpl& extension);
    static Foundation::StringImpl stripLeadingPoint(const Foundation::StringImpl& extension);
    // With or without its point; video and booklet extensions answer false.
    static bool isAudioExtension(const Foundation::StringImpl& extension);

    static bool Parse(const Foundation::StringImpl& path, CurrentAlbumInfo* album, const TrackPtr& track,
                      bool& unknown);
    // Works on the track's own file, whatever the path argument says.
    static bool GetDataFromCurrentAlbum(const Foundation::StringImpl& path, CurrentAlbumInfo* album,
                                        const TrackPtr& track, bool& unknown);
    static bool ParseWithUnknownMetaData(const TrackPtr& track);
    static void ProcessMediaFields(const TrackPtr& track, const MediaFieldNames& fields);
    static bool writeFileMetadata(const Foundation::StringImpl& path, const MetadataFields& fields);
};

} // namespace Kelvra
