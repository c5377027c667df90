// Replaced allocation functions for a test binary of its own: every
// operator new and (outside the sanitizer builds, whose runtimes own malloc)
// every malloc, calloc, realloc and aligned allocation calls
// CountAllocation(), which the including file defines; it must allocate
// nothing.  The allocations forward to glibc's own entry points.  Include
// this in exactly one file of the binary.
#pragma once

#include <malloc.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <new>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define COUNTED_ALLOC_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define COUNTED_ALLOC_SANITIZED 1
#endif
#endif
#ifndef COUNTED_ALLOC_SANITIZED
#define COUNTED_ALLOC_SANITIZED 0
#endif

void CountAllocation() noexcept;

// ---- The replaced allocation functions -----------------------------------------

#if !COUNTED_ALLOC_SANITIZED
extern "C" {
void* __libc_malloc(size_t);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);
void* __libc_memalign(size_t, size_t);
void __libc_free(void*);

void* malloc(size_t n) {
    CountAllocation();
    return __libc_malloc(n);
}
void* calloc(size_t n, size_t size) {
    CountAllocation();
    return __libc_calloc(n, size);
}
void* realloc(void* p, size_t n) {
    CountAllocation();
    return __libc_realloc(p, n);
}
void free(void* p) {
    __libc_free(p);
}
void* memalign(size_t align, size_t n) {
    CountAllocation();
    return __libc_memalign(align, n);
}
void* aligned_alloc(size_t align, size_t n) {
    CountAllocation();
    return __libc_memalign(align, n);
}
int posix_memalign(void** out, size_t align, size_t n) {
    CountAllocation();
    void* p = __libc_memalign(align, n);
    if (!p) return ENOMEM;
    *out = p;
    return 0;
}
}
#endif

namespace {
void* CountedNew(size_t n) {
    CountAllocation();
    if (void* p = std::malloc(n ? n : 1)) return p;
    throw std::bad_alloc();
}
void* CountedNew(size_t n, std::align_val_t a) {
    CountAllocation();
    const size_t align = static_cast<size_t>(a);
    if (void* p = std::aligned_alloc(align, (n + align - 1) / align * align)) return p;
    throw std::bad_alloc();
}
}  // namespace

void* operator new(size_t n) {
    return CountedNew(n);
}
void* operator new[](size_t n) {
    return CountedNew(n);
}
void* operator new(size_t n, const std::nothrow_t&) noexcept {
    CountAllocation();
    return std::malloc(n ? n : 1);
}
void* operator new[](size_t n, const std::nothrow_t&) noexcept {
    CountAllocation();
    return std::malloc(n ? n : 1);
}
void* operator new(size_t n, std::align_val_t a) {
    return CountedNew(n, a);
}
void* operator new[](size_t n, std::align_val_t a) {
    return CountedNew(n, a);
}
void operator delete(void* p) noexcept {
    std::free(p);
}
void operator delete[](void* p) noexcept {
    std::free(p);
}
void operator delete(void* p, size_t) noexcept {
    std::free(p);
}
void operator delete[](void* p, size_t) noexcept {
    std::free(p);
}
void operator delete(void* p, std::align_val_t) noexcept {
    std::free(p);
}
void operator delete[](void* p, std::align_val_t) noexcept {
    std::free(p);
}
void operator delete(void* p, size_t, std::align_val_t) noexcept {
    std::free(p);
}
void operator delete[](void* p, size_t, std::align_val_t) noexcept {
    std::free(p);
}
