// Sequence word for a block that one writer rewrites in place while readers, in this
// or another process, copy it without a lock: the word is odd while a write is under
// way and raised to even when it is done, and a reader keeps a copy only when the word
// was even before and unchanged after. Data words are copied as relaxed atomics, so
// the race a retry covers is no data race.
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <thread>

// Starts a write and returns the odd value it stored. A word a dead writer left odd
// counts as finished.
inline uint32_t SeqWriteBegin(uint32_t* seq)
{
    std::atomic_ref<uint32_t> w(*seq);
    uint32_t v = w.load(std::memory_order_relaxed);
    uint32_t odd = (v & 1) ? v + 2 : v + 1;
    w.store(odd, std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_release);
    return odd;
}

inline void SeqWriteEnd(uint32_t* seq, uint32_t begun)
{
    std::atomic_ref<uint32_t>(*seq).store(begun + 1, std::memory_order_release);
}

// Copies whole 32-bit words (bytes a multiple of 4, both sides aligned to 4).
inline void SeqStoreWords(void* dst, const void* src, size_t bytes)
{
    uint32_t* d = (uint32_t*)dst;
    const uint32_t* s = (const uint32_t*)src;
    for (size_t i = 0; i < bytes / 4; ++i)
        std::atomic_ref<uint32_t>(d[i]).store(s[i], std::memory_order_relaxed);
}

inline void SeqLoadWords(void* dst, const void* src, size_t bytes)
{
    uint32_t* d = (uint32_t*)dst;
    uint32_t* s = (uint32_t*)const_cast<void*>(src);
    for (size_t i = 0; i < bytes / 4; ++i)
        d[i] = std::atomic_ref<uint32_t>(s[i]).load(std::memory_order_relaxed);
}

// The word before a read; odd: a write is under way.
inline uint32_t SeqReadBegin(const uint32_t* seq)
{
    return std::atomic_ref<uint32_t>(*const_cast<uint32_t*>(seq)).load(std::memory_order_acquire);
}

// 1 when what was read since SeqReadBegin gave begun is one whole write.
inline int SeqReadValid(const uint32_t* seq, uint32_t begun)
{
    std::atomic_thread_fence(std::memory_order_acquire);
    uint32_t now = std::atomic_ref<uint32_t>(*const_cast<uint32_t*>(seq)).load(std::memory_order_relaxed);
    return !(begun & 1) && now == begun;
}

// Copies a block guarded by seq; 1 with a whole copy, 0 when every one of tries was torn.
inline int SeqCopy(void* dst, const void* src, size_t bytes, const uint32_t* seq, int tries)
{
    for (int t = 0; t < tries; ++t) {
        uint32_t begun = SeqReadBegin(seq);
        if (!(begun & 1)) {
            SeqLoadWords(dst, src, bytes);
            if (SeqReadValid(seq, begun))
                return 1;
        }
        std::this_thread::yield();
    }
    return 0;
}
