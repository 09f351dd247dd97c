// A byte-bounded least-recently-used map from a byte-string key to a value that knows its size (its
// member `size`, in bytes). Every put stamps the entry with the wall clock in whole seconds; when the
// total exceeds the capacity, the entries put longest ago go first, and of entries put in one second the
// one put first. A get puts its entry again, so reading keeps an entry. Safe for concurrent use: every
// operation holds one recursive lock for its whole duration.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include <boost/multi_index/hashed_index.hpp>
#include <boost/multi_index/member.hpp>
#include <boost/multi_index/ordered_index.hpp>
#include <boost/multi_index/tag.hpp>
#include <boost/multi_index_container.hpp>

#include "native/Util/Lock.h"
#include "native/Util/Time.h"

namespace Kelvra {

template <typename Value> class LRUCache {
public:
    explicit LRUCache(std::uint32_t capacity)
        : m_capacity(capacity)
    {
    }
    virtual ~LRUCache() = default;
    LRUCache(const LRUCache&) = delete;
    LRUCache& operator=(const LRUCache&) = delete;

    void put(const std::string& key, const Value& value)
    {
        Foundation::details::ScopedLock hold(m_lock);
        auto& byKey = m_entries.template get<ByKey>();
        const auto found = byKey.find(key);
        if (found != byKey.end()) {
            m_total = m_total + value.size - found->value.size;
            // Erased and inserted again rather than modified: a modified node whose time did not change
            // would keep its place among the entries of its second instead of becoming the newest.
            byKey.erase(found);
        } else {
            m_total += value.size;
        }
        byKey.insert(Node{key, value, Foundation::Time::nowSinceEpoch()});
        evict();
    }

    // A copy of the key's value (put again, which refreshes it), or a default value when absent.
    Value get(const std::string& key)
    {
        Foundation::details::ScopedLock hold(m_lock);
        auto& byKey = m_entries.template get<ByKey>();
        const auto found = byKey.find(key);
        if (found == byKey.end())
            return Value();
        Value value = found->value;
        put(key, value);
        return value;
    }

    bool contains(const std::string& key)
    {
        Foundation::details::ScopedLock hold(m_lock);
        return m_entries.template get<ByKey>().count(key) > 0;
    }

    bool remove(const std::string& key)
    {
        Foundation::details::ScopedLock hold(m_lock);
        auto& byKey = m_entries.template get<ByKey>();
        const auto found = byKey.find(key);
        if (found == byKey.end())
            return false;
        m_total -= found->value.size;
        byKey.erase(found);
        return true;
    }

    void clear()
    {
        Foundation::details::ScopedLock hold(m_lock);
        Entries().swap(m_entries);
        m_total = 0;
    }

    void evict()
    {
        Foundation::details::ScopedLock hold(m_lock);
        auto& byTime = m_entries.template get<ByTime>();
        while (!byTime.empty() && m_total > m_capacity) {
            m_total -= byTime.begin()->value.size;
            byTime.erase(byTime.begin());
        }
    }

    std::uint32_t capacity() const { return m_capacity; }

    // The sum of the sizes of the values held.
    std::uint32_t total()
    {
        Foundation::details::ScopedLock hold(m_lock);
        return m_total;
    }

    std::size_t count()
    {
        Foundation::details::ScopedLock hold(m_lock);
        return m_entries.size();
    }

private:
    struct Node {
        std::string key;
        Value value;
        std::int64_t time;
    };
    struct ByKey { };
    struct ByTime { };
    // Equal times keep the order of insertion: a new node goes after those of its second.
    using Entries = boost::multi_index_container<Node,
        boost::multi_index::indexed_by<boost::multi_index::hashed_unique<boost::multi_index::tag<ByKey>,
                                           boost::multi_index::member<Node, std::string, &Node::key>>,
            boost::multi_index::ordered_non_unique<boost::multi_index::tag<ByTime>,
                boost::multi_index::member<Node, std::int64_t, &Node::time>>>>;

    Foundation::details::BaseLock<boost::recursive_mutex> m_lock;
    Entries m_entries;
    const std::uint32_t m_capacity;
    std::uint32_t m_total = 0;
};

} // namespace Kelvra
