#include "page_api/secure_access.h"

#include <algorithm>
#include <new>

namespace tarnel::page_api {

namespace {

thread_local SecureReadAccess* t_active = nullptr;
// Allocations whose vectors were destroyed inside the thread's read access.
thread_local std::vector<SecureAllocation> t_pending_drops;
// The page list's storage, kept between accesses so that entering one allocates nothing.
thread_local std::vector<OpenPage> t_spare_pages;
// Allocations dropped while the thread holds a free batch, and how many batches it holds.
thread_local std::vector<SecureAllocation> t_batched_drops;
thread_local int t_batch_depth = 0;

}  // namespace

SecureFreeBatch::SecureFreeBatch() noexcept {
  ++t_batch_depth;
}

SecureFreeBatch::~SecureFreeBatch() {
  if (--t_batch_depth > 0 || t_batched_drops.empty()) return;
  // Inside a read access the thread holds the heap already: the access frees them as it ends.
  if (t_active != nullptr) return;
  HeapLock lock = lock_secure_heap();
  (void)lock->free_many(t_batched_drops);
  t_batched_drops.clear();
}

SecureReadAccess::SecureReadAccess(HeapLock lock)
    : lock_(std::move(lock)), pages_(std::move(t_spare_pages)) {
  pages_.clear();
}

bool SecureReadAccess::is_open(uint64_t arena, uint64_t page) const noexcept {
  return std::any_of(pages_.begin(), pages_.end(),
                     [&](const OpenPage& o) { return o.arena == arena && o.page == page; });
}

PageResult<void> SecureReadAccess::open_windows(std::span<const SecureAllocation> allocations) {
  SecureHeap& heap = lock_.heap();
  std::vector<OpenPage> wanted;
  for (const SecureAllocation& a : allocations) {
    if (auto valid = heap.validate(a); !valid) return valid;
    auto win = heap.window(a);
    if (!win) return std::unexpected(win.error());
    for (uint64_t p = win->first; p < win->end; ++p)
      wanted.push_back(OpenPage{a.arena, p});
  }
  std::sort(wanted.begin(), wanted.end(), [](const OpenPage& x, const OpenPage& y) {
    return x.arena != y.arena ? x.arena < y.arena : x.page < y.page;
  });
  wanted.erase(std::unique(wanted.begin(), wanted.end(),
                           [](const OpenPage& x, const OpenPage& y) {
                             return x.arena == y.arena && x.page == y.page;
                           }),
               wanted.end());
  std::erase_if(wanted, [&](const OpenPage& o) { return is_open(o.arena, o.page); });
  return open_sorted(wanted);
}

PageResult<void> SecureReadAccess::open_sorted(std::span<const OpenPage> pages) {
  SecureHeap& heap = lock_.heap();
  for (size_t i = 0; i < pages.size();) {
    size_t end = i + 1;
    while (end < pages.size() && pages[end].arena == pages[i].arena &&
           pages[end].page == pages[end - 1].page + 1) {
      ++end;
    }
    // Listed before the call: a call that fails part-way may have opened some of its pages.
    pages_.insert(pages_.end(), pages.begin() + static_cast<std::ptrdiff_t>(i),
                  pages.begin() + static_cast<std::ptrdiff_t>(end));
    auto opened =
        heap.arena(pages[i].arena).protect_pages(pages[i].page, pages[end - 1].page + 1, false);
    if (!opened) return opened;
    i = end;
  }
  return {};
}

PageResult<std::span<const uint8_t>> SecureReadAccess::slice(const SecureAllocation& a,
                                                             uint64_t len) {
  SecureHeap& heap = lock_.heap();
  if (auto valid = heap.validate(a); !valid) return std::unexpected(valid.error());
  if (len == 0) return std::span<const uint8_t>();
  if (len > a.size_class) return std::unexpected(Error::CapacityOverflow);
  auto win = heap.window(a);
  if (!win) return std::unexpected(win.error());
  // Each run of pages not open yet is opened by one call.
  for (uint64_t p = win->first; p < win->end;) {
    if (is_open(a.arena, p)) {
      ++p;
      continue;
    }
    uint64_t end = p + 1;
    while (end < win->end && !is_open(a.arena, end))
      ++end;
    // Listed before the call: a call that fails part-way may have opened some of its pages.
    for (uint64_t q = p; q < end; ++q)
      pages_.push_back(OpenPage{a.arena, q});
    if (auto opened = heap.arena(a.arena).protect_pages(p, end, false); !opened) {
      return std::unexpected(opened.error());
    }
    p = end;
  }
  if (auto ok = heap.check_canaries_at(a); !ok) return std::unexpected(ok.error());
  return std::span<const uint8_t>(heap.data_of(a), static_cast<size_t>(len));
}

void SecureReadAccess::finish() noexcept {
  SecureHeap& heap = lock_.heap();
  // Touching pages of an arena are closed by one call each run.
  std::sort(pages_.begin(), pages_.end(), [](const OpenPage& x, const OpenPage& y) {
    return x.arena != y.arena ? x.arena < y.arena : x.page < y.page;
  });
  for (size_t i = 0; i < pages_.size();) {
    size_t end = i + 1;
    while (end < pages_.size() && pages_[end].arena == pages_[i].arena &&
           pages_[end].page <= pages_[end - 1].page + 1) {
      ++end;
    }
    if (pages_[i].arena < heap.arena_count()) {
      Arena& arena = heap.arena(pages_[i].arena);
      if (!arena.close_pages(pages_[i].page, pages_[end - 1].page + 1)) {
        // An access ends whatever happens: page by page, a page that will not close stays as
        // it is and the others still close.
        for (size_t k = i; k < end; ++k)
          (void)arena.close_page(pages_[k].page);
      }
    }
    i = end;
  }
  pages_.clear();
  t_spare_pages = std::move(pages_);
  // Freed only now: views handed out during the access may have pointed into these slots.
  (void)heap.free_many(t_pending_drops);
  t_pending_drops.clear();
  // Left by a batch that ended inside this access.
  if (t_batch_depth == 0 && !t_batched_drops.empty()) {
    (void)heap.free_many(t_batched_drops);
    t_batched_drops.clear();
  }
}

namespace detail {

SecureReadAccess* active_read_access() noexcept {
  return t_active;
}

bool defer_drop_in_read_access(const SecureAllocation& a) noexcept {
  if (t_active == nullptr) return false;
  try {
    t_pending_drops.push_back(a);
  } catch (const std::bad_alloc&) {
    // Left in use until the process ends: freeing it now would close pages whose views this
    // access still hands out.
  }
  return true;
}

bool defer_drop_in_batch(const SecureAllocation& a) noexcept {
  if (t_batch_depth == 0) return false;
  try {
    t_batched_drops.push_back(a);
  } catch (const std::bad_alloc&) {
    return false;  // freed at once instead
  }
  return true;
}

OutermostReadAccess::OutermostReadAccess() : access_(lock_secure_heap()) {
  t_active = &access_;
}

OutermostReadAccess::~OutermostReadAccess() {
  if (ended_) return;
  t_active = nullptr;
  access_.finish();
}

void OutermostReadAccess::end_intact() noexcept {
  t_active = nullptr;
  access_.finish();
  access_.lock_.release_intact();
  ended_ = true;
}

}  // namespace detail

}  // namespace tarnel::page_api
