// Large anonymous memory regions, mapped directly so that they go back to the system
// the moment they are released, and can be faulted in with one call.
#pragma once

#include <sys/mman.h>

#include <cstddef>
#include <cstdint>
#include <utility>

namespace pelmora {

class MappedRegion {
 public:
  MappedRegion() = default;
  // Maps `size` bytes of zeroed, private, read-write memory; check with ok().
  explicit MappedRegion(std::size_t size) {
    void* p = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p != MAP_FAILED) {
      data_ = p;
      size_ = size;
    }
  }
  // The same, starting on a 2 MiB boundary and marked for transparent huge pages
  // (MADV_HUGEPAGE), so that the system backs it with huge pages when they are enabled
  // for programs that ask ("madvise") or for all ("always"); with "never" it gets small
  // pages as any other mapping.
  static MappedRegion hugePaged(std::size_t size) {
    constexpr std::size_t kHuge = 2u << 20, kPage = 4096;
    MappedRegion r;
    const std::size_t mapped = size + kHuge;
    void* p = ::mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return r;
    const auto base = reinterpret_cast<std::uintptr_t>(p);
    const std::uintptr_t start = (base + kHuge - 1) / kHuge * kHuge;
    const std::uintptr_t end = start + (size + kPage - 1) / kPage * kPage;
    if (start > base) ::munmap(p, start - base);
    if (base + mapped > end) ::munmap(reinterpret_cast<void*>(end), base + mapped - end);
    r.data_ = reinterpret_cast<void*>(start);
    r.size_ = size;
#ifdef MADV_HUGEPAGE
    ::madvise(r.data_, size, MADV_HUGEPAGE);  // without huge page support: small pages
#endif
    return r;
  }
  MappedRegion(MappedRegion&& o) noexcept : data_(std::exchange(o.data_, nullptr)), size_(std::exchange(o.size_, 0)) {}
  MappedRegion& operator=(MappedRegion&& o) noexcept {
    if (this != &o) {
      reset();
      data_ = std::exchange(o.data_, nullptr);
      size_ = std::exchange(o.size_, 0);
    }
    return *this;
  }
  MappedRegion(const MappedRegion&) = delete;
  MappedRegion& operator=(const MappedRegion&) = delete;
  ~MappedRegion() { reset(); }

  bool ok() const { return data_ != nullptr; }
  std::size_t size() const { return size_; }
  template <class T = unsigned char>
  T* as() const {
    return static_cast<T*>(data_);
  }

  // Faults in every page for writing. One call instead of one trap per page matters on
  // virtual machines, where each page fault is expensive. Pages the kernel could not
  // populate (a kernel without MADV_POPULATE_WRITE) are touched one by one instead.
  void populate() {
    if (!data_) return;
#ifdef MADV_POPULATE_WRITE
    if (::madvise(data_, size_, MADV_POPULATE_WRITE) == 0) return;
#endif
    auto* p = static_cast<volatile unsigned char*>(data_);
    for (std::size_t off = 0; off < size_; off += 4096) p[off] = p[off];
  }

  void reset() {
    if (data_) ::munmap(data_, size_);
    data_ = nullptr;
    size_ = 0;
  }

 private:
  void* data_ = nullptr;
  std::size_t size_ = 0;
};

}  // namespace pelmora
