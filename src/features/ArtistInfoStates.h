// Reader states of the artist-information records for the JSON reading model. Each record state stores
// the scalars of its text keys as text and reads its nested objects and arrays with the states of their
// records; any other key and any value of the wrong kind is skipped. No key is required.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <vector>

#include <rapidjson/fwd.h>

#include "bridge/State.h"
#include "features/ArtistInfo.h"

namespace Kelvra {
namespace JSON {

// A record state with nested objects and arrays under named keys.
template <typename T> class RecordState : public JS::StringMapState<T> {
public:
    using JS::StringMapState<T>::StringMapState;

    std::shared_ptr<JS::State> startObject() override { return nested(m_objects); }
    std::shared_ptr<JS::State> startArray() override { return nested(m_arrays); }

protected:
    using Factory = std::function<std::shared_ptr<JS::State>()>;

    template <typename S, typename M> void addObject(const char16_t* key, M* member)
    {
        m_objects.emplace(key, [member] { return std::make_shared<S>(member); });
    }
    template <typename S, typename M> void addArray(const char16_t* key, M* member)
    {
        m_arrays.emplace(key, [member] { return std::make_shared<S>(member); });
    }

private:
    std::shared_ptr<JS::State> nested(const std::map<Foundation::StringImpl, Factory>& factories)
    {
        const auto found = factories.find(JS::ObjectState<T>::m_currentKey);
        return found == factories.end() ? JS::State::createIgnoringState() : found->second();
    }

    std::map<Foundation::StringImpl, Factory> m_objects;
    std::map<Foundation::StringImpl, Factory> m_arrays;
};

// One new element, read by its record state, per object of the array.
template <typename Element, typename ElementState>
class RecordArrayState : public JS::ArrayState<std::vector<Element>> {
public:
    using JS::ArrayState<std::vector<Element>>::ArrayState;

protected:
    std::shared_ptr<JS::State> elementState(Element* element) override
    {
        return std::make_shared<ElementState>(element);
    }
};

class ImageEntryState : public RecordState<ImageEntry> {
public:
    explicit ImageEntryState(ImageEntry* entry);
};
using ImageEntryArrayState = RecordArrayState<ImageEntry, ImageEntryState>;

class DateEntryState : public RecordState<DateEntry> {
public:
    explicit DateEntryState(DateEntry* entry);
};

class EncodingEntryState : public RecordState<EncodingEntry> {
public:
    explicit EncodingEntryState(EncodingEntry* entry);
};
using EncodingEntryArrayState = RecordArrayState<EncodingEntry, EncodingEntryState>;

class VideoEntryState : public RecordState<VideoEntry> {
public:
    explicit VideoEntryState(VideoEntry* entry);
};
using VideoEntryArrayState = RecordArrayState<VideoEntry, VideoEntryState>;

class ImportantDateEntryState : public RecordState<ImportantDateEntry> {
public:
    explicit ImportantDateEntryState(ImportantDateEntry* entry);
};
using ImportantDateEntryArrayState = RecordArrayState<ImportantDateEntry, ImportantDateEntryState>;

class ArtistMetadataEntryState : public RecordState<ArtistMetadataEntry> {
public:
    explicit ArtistMetadataEntryState(ArtistMetadataEntry* entry);
};

class BiographyEntryState : public RecordState<BiographyEntry> {
public:
    explicit BiographyEntryState(BiographyEntry* entry);
};

class SocialFeedEntryState : public RecordState<SocialFeedEntry> {
public:
    explicit SocialFeedEntryState(SocialFeedEntry* entry);
};
using SocialFeedEntryArrayState = RecordArrayState<SocialFeedEntry, SocialFeedEntryState>;

class WorkEntryState : public RecordState<WorkEntry> {
public:
    explicit WorkEntryState(WorkEntry* entry);
};
using WorkEntryArrayState = RecordArrayState<WorkEntry, WorkEntryState>;

class MembershipAttributesEntryState : public RecordState<MembershipAttributesEntry> {
public:
    explicit MembershipAttributesEntryState(MembershipAttributesEntry* entry);
};

class PartialArtistEntryState : public RecordState<PartialArtistEntry> {
public:
    explicit PartialArtistEntryState(PartialArtistEntry* entry);
};
using PartialArtistEntryArrayState = RecordArrayState<PartialArtistEntry, PartialArtistEntryState>;

class ArtistInfoEntryState : public RecordState<ArtistInfoEntry> {
public:
    explicit ArtistInfoEntryState(ArtistInfoEntry* entry);
};

class GalleryImageResponseState : public RecordState<GalleryImageResponse> {
public:
    explicit GalleryImageResponseState(GalleryImageResponse* response);
};
using GalleryImageResponseArrayState = RecordArrayState<GalleryImageResponse, GalleryImageResponseState>;

class HeroImageResponseState : public RecordState<HeroImageResponse> {
public:
    explicit HeroImageResponseState(HeroImageResponse* response);
};
using HeroImageResponseArrayState = RecordArrayState<HeroImageResponse, HeroImageResponseState>;

class GalleryImageBatchState : public RecordState<GalleryImageBatch> {
public:
    explicit GalleryImageBatchState(GalleryImageBatch* batch);
};

class HeroImageBatchState : public RecordState<HeroImageBatch> {
public:
    explicit HeroImageBatchState(HeroImageBatch* batch);
};

// Walks the parsed document into the entry; true when the whole walk was accepted. The entry keeps
// what was read either way.
bool readArtistInfoEntry(const rapidjson::Document& document, ArtistInfoEntry& entry);

} // namespace JSON
} // namespace Kelvra
