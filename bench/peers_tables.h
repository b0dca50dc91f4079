// The hash tables compared, each behind the same small adapter:
//   kName                 label in the benchmark names
//   Table                 the table type (a map from 32-bit keys to 64-bit values)
//   make(counter)         a new empty table whose allocations are counted in *counter
//   insert(t, key, value) insert or assign; false when the table reports a failure
//   build(t, keys)        insert every key in its order with value_of(key), the table's own
//                         way of inserting a known sequence of keys; false when one failed
//   value_or_zero(t, key) the value stored with key, 0 when key is absent
//   size(t)               number of entries
//   bytes(t, counter)     bytes the table holds for its entries
// Each table uses its default hash function and growth policy.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <new>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include <absl/container/flat_hash_map.h>
#include <tsl/robin_map.h>
#include <boost/unordered/unordered_flat_map.hpp>
#include <boost/version.hpp>

#include "search/dpa_alloc.h"
#include "search/dpa_find_inline.h"
#include "search/dpa_hash.h"

#include "peers_keys.h"
#include "peers_pages.h"

#if BOOST_VERSION < 108100
#error "boost::unordered_flat_map needs Boost 1.81 or later"
#endif

namespace seekbench::peers {

// Bytes currently held through one or more CountingAllocator instances.
// The large blocks among them are kept one by one, so that their pages can be looked up.
struct AllocCounter {
    size_t live = 0;
    std::vector<Block> large;
};

// Where every table's blocks of 2 MiB and more come from: DpaHash's own default allocation
// (search/dpa_alloc.cpp), which starts them on a 2 MiB boundary and advises them as huge-page
// memory, so that the large arrays of every table are placed alike. Smaller blocks come from
// malloc, as they do for DpaHash.
inline constexpr size_t kAlignedBlock = size_t{2} << 20;
inline const DpaAllocator& plain_dpa_allocator() {
    static const DpaAllocator plain = dpa_default_allocator();
    return plain;
}

// A std::allocator that adds what it hands out to a counter and subtracts what comes back;
// blocks of kAlignedBlock bytes and more are placed as DpaHash places its arrays.
template <class T>
class CountingAllocator {
  public:
    using value_type = T;

    explicit CountingAllocator(AllocCounter* counter) noexcept : counter_(counter) {}
    template <class U>
    CountingAllocator(const CountingAllocator<U>& other) noexcept  // NOLINT: rebinding
        : counter_(other.counter()) {}

    T* allocate(size_t n) {
        T* p = nullptr;
        if (n * sizeof(T) >= kAlignedBlock && n <= SIZE_MAX / sizeof(T)) {
            p = static_cast<T*>(plain_dpa_allocator().obtain(n * sizeof(T)));
            if (p == nullptr) {
                throw std::bad_alloc();
            }
        } else {
            p = std::allocator<T>{}.allocate(n);
        }
        counter_->live += n * sizeof(T);
        if (n * sizeof(T) >= kLargeBlock) {
            counter_->large.push_back(Block{p, n * sizeof(T)});
        }
        return p;
    }
    void deallocate(T* p, size_t n) noexcept {
        counter_->live -= n * sizeof(T);
        if (n * sizeof(T) >= kLargeBlock) {
            forget_block(&counter_->large, p);
        }
        if (n * sizeof(T) >= kAlignedBlock) {
            plain_dpa_allocator().release(p, n * sizeof(T));
        } else {
            std::allocator<T>{}.deallocate(p, n);
        }
    }

    AllocCounter* counter() const noexcept { return counter_; }

    template <class U>
    bool operator==(const CountingAllocator<U>& other) const noexcept {
        return counter_ == other.counter();
    }

  private:
    AllocCounter* counter_;
};

template <class K, class V>
using CountedPairs = CountingAllocator<std::pair<const K, V>>;

// Adapter shared by the tables with a standard map interface.
template <class TableType>
struct StdInterface {
    using Table = TableType;

    static std::unique_ptr<Table> make(AllocCounter* counter) {
        return std::make_unique<Table>(typename Table::allocator_type(counter));
    }
    static bool insert(Table& t, uint32_t key, uint64_t value) {
        t.insert_or_assign(key, value);
        return true;
    }
    // Key by key, through the table's insertion call.
    static bool build(Table& t, const std::vector<uint32_t>& keys) {
        for (const uint32_t key : keys) {
            t.insert_or_assign(key, value_of(key));
        }
        return true;
    }
    static uint64_t value_or_zero(const Table& t, uint32_t key) {
        const auto it = t.find(key);
        return it != t.end() ? it->second : 0;
    }
    static size_t size(const Table& t) { return t.size(); }
    static size_t bytes(const Table&, const AllocCounter& counter) { return counter.live; }
};

struct StdUnorderedPeer
    : StdInterface<std::unordered_map<uint32_t, uint64_t, std::hash<uint32_t>,
                                      std::equal_to<uint32_t>, CountedPairs<uint32_t, uint64_t>>> {
    static constexpr const char* kName = "std_unordered";
};

struct AbslFlatPeer
    : StdInterface<absl::flat_hash_map<uint32_t, uint64_t, absl::Hash<uint32_t>,
                                       std::equal_to<uint32_t>, CountedPairs<uint32_t, uint64_t>>> {
    static constexpr const char* kName = "absl_flat";
};

struct BoostFlatPeer
    : StdInterface<
          boost::unordered_flat_map<uint32_t, uint64_t, boost::hash<uint32_t>,
                                    std::equal_to<uint32_t>, CountedPairs<uint32_t, uint64_t>>> {
    static constexpr const char* kName = "boost_flat";
};

// tsl::robin_map stores std::pair<K, V> (not pair<const K, V>) and rebinds the allocator.
struct TslRobinPeer
    : StdInterface<tsl::robin_map<uint32_t, uint64_t, std::hash<uint32_t>, std::equal_to<uint32_t>,
                                  CountingAllocator<std::pair<uint32_t, uint64_t>>>> {
    static constexpr const char* kName = "tsl_robin";
};

// DpaHash owns two plain arrays; this wrapper releases them.
struct DpaTable {
    DpaHash hash{};

    DpaTable() = default;
    DpaTable(const DpaTable&) = delete;
    DpaTable& operator=(const DpaTable&) = delete;
    ~DpaTable() { dpa_release(&hash); }
};

// Bytes of a DpaHash's arrays as its layout gives them: 2^bits slot words of 4 bytes and 2^bits
// values of 8 bytes, or the presence bitmap and the value array of direct mode.
inline size_t dpa_bytes(const DpaHash& h) {
    if (h.bits == 0) {
        return 0;
    }
    if (h.bits >= 32) {
        return (size_t{1} << 27) * sizeof(uint32_t) + (size_t{1} << 32) * sizeof(uint64_t);
    }
    return (size_t{1} << h.bits) * (sizeof(uint32_t) + sizeof(uint64_t));
}

// DpaHash takes its arrays through its allocation seam, shared by all tables; with the counting
// seam installed, dpa_seam_live() is what all DpaHash tables hold together.
inline size_t& dpa_seam_live_bytes() {
    static size_t live = 0;
    return live;
}
inline size_t dpa_seam_live() {
    return dpa_seam_live_bytes();
}
// The large blocks that all DpaHash tables hold together.
inline std::vector<Block>& dpa_seam_large() {
    static std::vector<Block> large;
    return large;
}

inline void install_counting_dpa_allocator() {
    static const DpaAllocator plain = plain_dpa_allocator();
    DpaAllocator counting{};
    counting.obtain = [](size_t bytes) {
        void* block = plain.obtain(bytes);
        if (block != nullptr) {
            dpa_seam_live_bytes() += bytes;
            if (bytes >= kLargeBlock) {
                dpa_seam_large().push_back(Block{block, bytes});
            }
        }
        return block;
    };
    counting.obtain_zeroed = [](size_t bytes) {
        void* block = plain.obtain_zeroed(bytes);
        if (block != nullptr) {
            dpa_seam_live_bytes() += bytes;
            if (bytes >= kLargeBlock) {
                dpa_seam_large().push_back(Block{block, bytes});
            }
        }
        return block;
    };
    counting.release = [](void* block, size_t bytes) {
        dpa_seam_live_bytes() -= bytes;
        if (bytes >= kLargeBlock) {
            forget_block(&dpa_seam_large(), block);
        }
        plain.release(block, bytes);
    };
    dpa_set_allocator(counting);
}

// kCall false: the lookup inlined, as the other tables' template lookups are: dpa_find_inline is
// the body of the program's out-of-line dpa_find. kCall true: the real call, as seekbench makes
// it (peers_bench --dpa_lookup=call). A miss gives the value 0, so the value is the answer
// without a test of the flag.
template <bool kCall>
struct DpaPeerOf {
    static constexpr const char* kName = kCall ? "DpaHash_call" : "DpaHash";
    using Table = DpaTable;

    static std::unique_ptr<Table> make(AllocCounter*) { return std::make_unique<Table>(); }
    static bool insert(Table& t, uint32_t key, uint64_t value) {
        return dpa_insert(&t.hash, key, value) >= 0;
    }
    // dpa_insert_each, which asks for the home slots of the keys a few insertions ahead.
    static bool build(Table& t, const std::vector<uint32_t>& keys) {
        return dpa_insert_each(
                   &t.hash, keys.size(), [&keys](uint64_t i) { return keys[i]; },
                   [&keys](uint64_t i) { return value_of(keys[i]); }) == 0;
    }
    static uint64_t value_or_zero(const Table& t, uint32_t key) {
        const DpaFindResult r = kCall ? dpa_find(&t.hash, key) : dpa_find_inline(&t.hash, key);
        return r.value;  // 0 when the key is absent
    }
    static size_t size(const Table& t) { return static_cast<size_t>(t.hash.count); }
    static size_t bytes(const Table& t, const AllocCounter&) { return dpa_bytes(t.hash); }
};
using DpaPeer = DpaPeerOf<false>;
using DpaCallPeer = DpaPeerOf<true>;
// The real call in a run that measures it alone, under DpaHash's own name.
struct DpaCallOnlyPeer : DpaCallPeer {
    static constexpr const char* kName = "DpaHash";
};

template <class P>
inline constexpr bool kIsDpa = std::is_same_v<P, DpaPeer> || std::is_same_v<P, DpaCallPeer> ||
                               std::is_same_v<P, DpaCallOnlyPeer>;

}  // namespace seekbench::peers
